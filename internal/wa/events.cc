// Live events: what each library event becomes for the receiver.
#include <any>
#include <string>
#include <variant>

#include "internal/protocol/error.h"
#include "internal/wa/client.h"
#include "internal/wa/client_internal.h"
#include "internal/wa/convert.h"
#include "internal/wa/ids.h"

namespace ferrylink::wa {

namespace events = whatsapp::events;

// One overload per library event the adapter acts on; every other event
// (receipts, presence, typing, push names) falls to the template and is
// ignored. Each branch ends with its receiver call: nothing of the adapter
// is touched after it, so a receiver that blocks holds no adapter state. A
// branch returns the receiver's refusal (what it could not store), so that
// the event comes again.
struct EventHandling::EventVisitor {
  Client& c;

  base::Error operator()(const events::Connected&) const {
    c.awaitPairingReport();
    c.u_.OnConnected();
    return {};
  }
  base::Error operator()(const events::Disconnected&) const {
    c.u_.OnDisconnected();
    return {};
  }

  base::Error operator()(const events::LoggedOut& e) const {
    std::string reason = e.on_connect ? LoggedOutReason(e.reason) : "logged_out";
    if (e.on_connect) {
      // The service refused the stored session (a damaged secret gives the
      // same): the local session goes, but the phone may still list the
      // device.
      c.log_.Warn(
          "the session was refused; if the phone still lists this device, remove it there "
          "(Settings \u2192 Linked devices)",
          {{"reason", reason}});
    }
    // Replacing the client removes its handlers, which waits for this very
    // handler: it must happen on a thread of its own. The task holds the
    // adapter only to replace the device and lets go of it before the
    // receiver call, so that the adapter may go while the receiver blocks
    // (and is never destroyed by the task's own thread machinery).
    c.tasks_.Start([self = c.shared_from_this(), u = c.receiver_, reason = std::move(reason)]() mutable {
      self->resetDevice();
      self.reset();
      u->OnLoggedOut(reason);
    });
    return {};
  }

  base::Error operator()(const events::ConnectFailure& e) const {
    c.log_.Error("connect failure", {{"reason", e.reason}});
    return {};
  }
  base::Error operator()(const events::ClientOutdated&) const {
    c.u_.OnFatal(protocol::kCodeClientOutdated, protocol::kMsgClientOutdated);
    return {};
  }
  base::Error operator()(const events::TemporaryBan& e) const {
    std::optional<base::Instant> until;
    if (e.expire.count() > 0) until = base::Now() + e.expire;
    c.u_.OnBanned(BanText(e.code, e.expire), until);
    return {};
  }
  base::Error operator()(const events::StreamReplaced&) const {
    c.u_.OnFatal(protocol::kCodeStreamReplaced, protocol::kMsgStreamReplaced);
    return {};
  }

  base::Error operator()(const events::Message& e) const { return handleMessage(c, base::Background(), e); }
  base::Error operator()(const events::HistorySync& e) const {
    // Converted ahead while the chunk before it was stored, or now.
    if (const auto* batch = std::any_cast<model::HistoryBatch>(&e.prepared)) return c.u_.OnHistorySync(*batch);
    return c.u_.OnHistorySync(convertHistory(c, base::Background(), &e.data));
  }

  base::Error operator()(const events::Contact& e) const {
    auto chat = chatScoped(e.jid);
    if (!chat || !e.action || e.action->full_name().empty()) return {};
    return c.u_.OnChatRenamed(chat->String(), e.action->full_name());
  }
  base::Error operator()(const events::GroupInfo& e) const {
    // The group as the event names it: group ids have no other form.
    if (!e.name || e.name->empty()) return {};
    return c.u_.OnChatRenamed(e.jid.String(), *e.name);
  }
  base::Error operator()(const events::JoinedGroup& e) const {
    return c.u_.OnChatUpdate(model::ChatUpdate{.ChatID = e.jid.String(), .IsGroup = true, .Name = e.name});
  }
  base::Error operator()(const events::Archive& e) const {
    auto chat = chatScoped(e.jid);
    if (!chat) return {};
    model::ChatUpdate u = updateOf(*chat);
    u.Archived = e.action && e.action->archived();
    return c.u_.OnChatUpdate(u);
  }
  base::Error operator()(const events::Mute& e) const {
    auto chat = chatScoped(e.jid);
    if (!chat) return {};
    model::ChatUpdate u = updateOf(*chat);
    u.MutedUntil = e.action ? MuteUntil(e.action->muted(), e.action->mute_end_timestamp()) : MuteUntil(false, 0);
    return c.u_.OnChatUpdate(u);
  }
  base::Error operator()(const events::MarkChatAsRead& e) const {
    if (!e.action) return {};
    auto chat = chatScoped(e.jid);
    if (!chat) return {};
    if (!e.action->read()) return c.u_.OnChatMarkedUnread(chat->String());
    model::ChatUpdate u = updateOf(*chat);
    u.UnreadCount = 0;
    return c.u_.OnChatUpdate(u);
  }
  base::Error operator()(const events::DeleteChat& e) const {
    auto chat = chatScoped(e.jid);
    if (!chat) return {};
    const waproto::MessageRange* range =
        e.action && e.action->has_message_range() ? &e.action->message_range() : nullptr;
    return c.u_.OnChatDeleted(chat->String(), ActionCutoff(range, e.timestamp, base::Now()));
  }
  base::Error operator()(const events::ClearChat& e) const {
    auto chat = chatScoped(e.jid);
    if (!chat) return {};
    const waproto::MessageRange* range =
        e.action && e.action->has_message_range() ? &e.action->message_range() : nullptr;
    return c.u_.OnChatCleared(chat->String(), ActionCutoff(range, e.timestamp, base::Now()));
  }
  base::Error operator()(const events::DeleteForMe& e) const {
    auto chat = chatScoped(e.jid);
    if (!chat) return {};
    return c.u_.OnMessageDeleted(chat->String(), e.message_id);
  }

  template <class Other>
  base::Error operator()(const Other&) const {
    return {};
  }

  // The canonical chat of a chat-scoped event, or nothing for a chat on a
  // server the program does not keep.
  std::optional<whatsapp::JID> chatScoped(const whatsapp::JID& jid) const {
    whatsapp::JID chat = c.canonical(base::Background(), jid);
    if (!SupportedChat(chat)) return std::nullopt;
    return chat;
  }
  static model::ChatUpdate updateOf(const whatsapp::JID& chat) {
    return model::ChatUpdate{.ChatID = chat.String(), .IsGroup = chat.server == whatsapp::kGroupServer};
  }
};

base::Error EventHandling::handleEvent(Client& c, const whatsapp::Event& ev) { return std::visit(EventVisitor{c}, ev); }

Normalized normalizeMessage(IdResolver& ids, const events::Message& ev) {
  Normalized n;
  whatsapp::JID chat = ids.Canonical(ev.info.chat);
  if (!SupportedChat(chat)) return n;
  const waproto::Message* content = ev.content ? &*ev.content : nullptr;
  n.cls = Classify(content);
  if (n.cls.Skip) return n;
  n.update.ChatID = chat.String();
  n.update.IsGroup = chat.server == whatsapp::kGroupServer;
  n.message = model::Message{
      .Network = std::string(model::kNetwork),
      .ChatID = n.update.ChatID,
      .MessageID = ev.info.id,
      .SenderID = ids.Canonical(ev.info.sender).String(),
      .FromMe = ev.info.is_from_me,
      .Timestamp = ev.info.timestamp,
      .Kind = n.cls.Kind,
      // Moved, not copied: history conversion runs this for every message.
      // The classification's text is read from the message from here on.
      .Text = std::move(n.cls.Text),
  };
  if (n.cls.Kind == model::kKindReaction && !n.cls.IsEdit) n.message.TargetMessageID = n.cls.TargetID;
  n.ok = true;
  return n;
}

base::Error EventHandling::handleMessage(Client& c, const base::Context& ctx, const events::Message& ev) {
  Normalized n;
  {
    // The client is held only while its stores are read, never across the
    // receiver call below.
    auto cli = c.client();
    IdResolver ids(cli->Store(), ctx);
    n = normalizeMessage(ids, ev);
    if (!n.ok) return {};
    if (!n.update.IsGroup && !n.message.FromMe) {
      if (auto chat = whatsapp::ParseJID(n.update.ChatID)) n.update.Name = ids.ContactName(*chat);
      if (n.update.Name.empty()) n.update.Name = ev.info.push_name;
    }
  }
  if (n.cls.IsRevoke) return c.u_.OnMessageDeleted(n.message.ChatID, n.cls.TargetID);
  if (n.cls.IsEdit) return c.u_.OnMessageEdited(n.message.ChatID, n.cls.TargetID, n.message.Text);
  return c.u_.OnMessage(n.update, n.message);
}

}  // namespace ferrylink::wa
