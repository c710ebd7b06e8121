// History sync: one chunk of the account's history as one batch of chats and
// messages.
#include <string>

#include "internal/wa/client.h"
#include "internal/wa/client_internal.h"
#include "internal/wa/convert.h"
#include "internal/wa/ids.h"

namespace ferrylink::wa {

whatsapp::JID origJID(const waproto::Conversation& conv, const whatsapp::JID& fallback) {
  auto id = whatsapp::ParseJID(conv.id());
  return id ? std::move(*id) : fallback;
}

model::HistoryBatch EventHandling::convertHistory(Client& c, const base::Context& ctx,
                                                  const waproto::HistorySync* chunk) {
  model::HistoryBatch batch;
  // A missing chunk reads as an empty message: the loops below do nothing and the batch holds no
  // chats or messages.
  const waproto::HistorySync& data = chunk != nullptr ? *chunk : waproto::HistorySync::default_instance();
  batch.SyncType = SyncTypeName(data.sync_type());
  batch.ChunkOrder = data.chunk_order();
  batch.Progress = data.progress();

  auto cli = c.client();
  IdResolver ids(cli->Store(), ctx);
  std::optional<whatsapp::JID> ownID = cli->Store().ID();
  // Empty when the store has no id; the user's own reactions then get an empty sender.
  const std::string own = ownID ? ownID->ToNonAD().String() : std::string();
  auto canonicalText = [&ids](std::string_view text) -> std::string {
    auto id = whatsapp::ParseJID(text);
    // Text that does not parse is kept as it stands, so the reaction still has a sender.
    if (!id) return std::string(text);
    return ids.Canonical(*id).String();
  };

  int stubs = 0;
  int unparsable = 0;
  std::string firstErr;
  // Sized once: growing the lists of a large chunk would move every record
  // built so far, several times over.
  std::size_t records = 0;
  // An upper bound, since skipped entries are counted too: two messages with three and no
  // reactions reserve 4 + 1 = 5 places.
  for (const waproto::Conversation& conv : data.conversations()) {
    for (const waproto::HistorySyncMsg& hm : conv.messages()) records += 1 + hm.message().reactions_size();
  }
  batch.Chats.reserve(data.conversations_size());
  batch.Messages.reserve(records);
  for (const waproto::Conversation& conv : data.conversations()) {
    auto parsed = whatsapp::ParseJID(conv.id());
    if (!parsed) {
      ++unparsable;
      continue;
    }
    whatsapp::JID chat = *parsed;
    // The chunk's own second id for a hidden-user chat is preferred; if it does not parse, the
    // hidden id goes on to Canonical. Support is checked only on the result.
    if (chat.server == whatsapp::kHiddenUserServer && !conv.pn_jid().empty()) {
      if (auto pn = whatsapp::ParseJID(conv.pn_jid())) chat = std::move(*pn);
    }
    chat = ids.Canonical(chat);
    if (!SupportedChat(chat)) continue;

    // The reference stays valid for this whole pass, because no other chat is added before the
    // next one.
    model::ChatUpdate& u = batch.Chats.emplace_back();
    u.ChatID = chat.String();
    u.IsGroup = chat.server == whatsapp::kGroupServer;
    if (!conv.name().empty()) {
      u.Name = conv.name();
    } else if (!conv.display_name().empty()) {
      u.Name = conv.display_name();
    } else if (!u.IsGroup) {
      u.Name = ids.ContactName(chat);
    }
    u.Archived = conv.archived();
    u.MutedUntil = HistoryMuteUntil(conv.mute_end_time());
    u.UnreadCount = conv.unread_count();

    // The parser gets the chat as the phone sent it: the sender of a
    // message in a one-to-one chat is that chat.
    const whatsapp::JID orig = origJID(conv, chat);
    for (const waproto::HistorySyncMsg& hm : conv.messages()) {
      if (!hm.has_message()) continue;
      const waproto::WebMessageInfo& record = hm.message();
      auto ev = cli->ParseWebMessage(orig, record);
      if (!ev) {
        // Stubs are counted apart so that they do not raise the warning. firstErr comes from
        // messages only, so it can be empty when just conversation ids failed.
        if (record.message_stub_type() != 0) {
          ++stubs;
        } else {
          ++unparsable;
          if (firstErr.empty()) firstErr = ev.error().message();
        }
        continue;
      }
      Normalized n = normalizeMessage(ids, *ev);
      if (!n.ok || n.cls.IsEdit || n.cls.IsRevoke) continue;
      // Classify makes a message without content "system", so without this test an empty record
      // would be stored as one. Records with a stub type are kept.
      if (!ev->content && record.message_stub_type() == 0) continue;
      // normalizeMessage resolved the chat from the event, which may miss the id chosen above.
      // Overwriting it files the message under the same chat as its update, and has to happen
      // before HistoryReactions copies the ChatID.
      n.message.ChatID = u.ChatID;
      batch.Messages.push_back(std::move(n.message));
      if (record.reactions_size() > 0) {
        // The reactions are built in a list of their own before being appended, so the parent is
        // not read while the batch changes.
        auto reactions = HistoryReactions(batch.Messages.back(), record.reactions(), own, canonicalText);
        for (model::Message& r : reactions) batch.Messages.push_back(std::move(r));
      }
    }
  }

  if (stubs > 0) c.log_.Debug("history sync: skipped system stubs without sender", {{"count", stubs}});
  if (unparsable > 0) {
    c.log_.Warn("history sync: skipped unparsable entries", {{"count", unparsable}, {"first_err", firstErr}});
  }
  return batch;
}

}  // namespace ferrylink::wa
