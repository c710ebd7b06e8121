/*
 * Turns an account into what a newly linked device is sent: contact, archive and mute changes from
 * one entry point, history chunks from the other. For the history, the chats are sorted by their
 * last message and each message list is cut by age into three adjacent slices. The slices of one
 * age are then packed into chunks near the byte budget, and the chunks are built and handed over
 * one at a time. Slices are only a chat pointer and two indexes, so nothing may add or remove
 * chats or messages during the run.
 */
#include "sim/history.h"

#include <algorithm>

namespace ferrylink::sim {

namespace {

using SyncType = waproto::HistorySync::HistorySyncType;

// A run of one chat's messages, [begin, end) in its oldest-first list.
struct Slice {
  const Chat* chat;
  std::size_t begin;
  std::size_t end;
};

// The chat's own name wins over the group's subject; a one-to-one chat without a name gives an
// empty string.
std::string ConversationName(const Account& a, const Chat& c) {
  if (!c.name.empty()) return c.name;
  if (const Group* g = a.FindGroup(c.id)) return g->name;
  return "";
}

void FillConversation(const Account& a, const Chat& c, waproto::Conversation& conv) {
  conv.set_id(c.id);
  conv.set_pn_jid(c.pn_jid);
  conv.set_lid_jid(c.lid_jid);
  conv.set_name(ConversationName(a, c));
  conv.set_display_name(c.display_name);
  conv.set_archived(c.archived);
  conv.set_mute_end_time(c.mute_end_time);
  conv.set_unread_count(c.unread_count);
  conv.set_read_only(c.read_only);
  if (!c.messages.empty()) conv.set_conversation_timestamp(c.messages.back().message_timestamp());
}

// Groups slices into chunks of about `budget` serialised bytes, splitting a
// slice where it does not fit. `keep_empty` keeps chats without messages
// (the bootstrap carries every chat's settings).
std::vector<std::vector<Slice>> Partition(const std::vector<Slice>& slices, std::size_t budget, bool keep_empty) {
  constexpr std::size_t kConversationOverhead = 96;
  constexpr std::size_t kMessageOverhead = 8;
  // Starts with one open chunk, so a type with nothing to send still yields one empty chunk,
  // numbered 1 with progress 100.
  std::vector<std::vector<Slice>> chunks(1);
  std::size_t used = 0;
  for (const Slice& s : slices) {
    if (s.begin == s.end && !keep_empty) continue;
    std::size_t header = kConversationOverhead + s.chat->id.size() + s.chat->name.size();
    // `used > 0` keeps a header larger than the whole budget from leaving an empty chunk in front
    // of it.
    if (used > 0 && used + header > budget) {
      chunks.emplace_back();
      used = 0;
    }
    Slice cur{s.chat, s.begin, s.begin};
    used += header;
    for (std::size_t i = s.begin; i < s.end; ++i) {
      std::size_t size = s.chat->messages[i].ByteSizeLong() + kMessageOverhead;
      // A message that does not fit closes the chunk, unless the chunk holds only this chat's
      // header; then it goes in whatever its size. With a budget of 1000, a header of 120 and
      // messages of 500, 500 and 2000, the result is three chunks of 620, 620 and 2120.
      if (used + size > budget && (cur.end > cur.begin || used > header)) {
        // When not even the chat's first message fits behind other chats, no empty slice is left
        // in the old chunk.
        if (cur.end > cur.begin) chunks.back().push_back(cur);
        chunks.emplace_back();
        used = header;
        cur = Slice{s.chat, i, i};
      }
      used += size;
      cur.end = i + 1;
    }
    chunks.back().push_back(cur);
  }
  return chunks;
}

void Emit(const Account& a, SyncType type, const std::vector<std::vector<Slice>>& chunks,
          const std::function<void(waproto::HistorySync&)>& emit, bool with_mappings) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    waproto::HistorySync h;
    h.set_sync_type(type);
    h.set_chunk_order(static_cast<std::uint32_t>(i + 1));
    // Integer division: three chunks report 33, 66 and 100.
    h.set_progress(static_cast<std::uint32_t>((i + 1) * 100 / chunks.size()));
    if (with_mappings && i == 0) {
      for (const Contact& c : a.contacts) {
        if (c.jid.empty() || c.lid.empty()) continue;
        auto* m = h.add_phone_number_to_lid_mappings();
        m->set_pn_jid(c.jid);
        m->set_lid_jid(c.lid);
      }
    }
    for (const Slice& s : chunks[i]) {
      auto* conv = h.add_conversations();
      FillConversation(a, *s.chat, *conv);
      for (std::size_t k = s.begin; k < s.end; ++k) {
        auto* hm = conv->add_messages();
        // Lent, not copied: taken back below before `h` is destroyed.
        // Serialising only reads the message (its cached size aside).
        hm->unsafe_arena_set_allocated_message(const_cast<waproto::WebMessageInfo*>(&s.chat->messages[k]));
        // `k` indexes the chat's whole list, so order ids run on across chunks and types, with 1
        // for the oldest message.
        hm->set_msg_order_id(k + 1);
      }
    }
    emit(h);
    for (waproto::Conversation& conv : *h.mutable_conversations()) {
      for (waproto::HistorySyncMsg& hm : *conv.mutable_messages()) (void)hm.unsafe_arena_release_message();
    }
  }
}

}  // namespace

std::vector<waproto::Event> FullSyncAppState(const Account& account, base::Instant now) {
  std::vector<waproto::Event> out;
  auto change = [&](std::vector<std::string> index) -> waproto::SyncActionValue& {
    auto* as = out.emplace_back().mutable_app_state();
    for (auto& i : index) as->add_index(std::move(i));
    as->set_full_sync(true);
    as->mutable_value()->set_timestamp(base::UnixMillis(now));
    return *as->mutable_value();
  };
  for (const Contact& c : account.contacts) {
    if (c.full_name.empty() && c.first_name.empty()) continue;
    auto* ca = change({"contact", c.jid.empty() ? c.lid : c.jid}).mutable_contact_action();
    ca->set_full_name(c.full_name);
    ca->set_first_name(c.first_name);
    // Without a phone-number id the index already is the hidden-user id, so it is not repeated
    // here.
    if (!c.jid.empty()) ca->set_lid_jid(c.lid);
  }
  for (const Chat& c : account.chats) {
    if (c.archived) change({"archive", c.id}).mutable_archive_chat_action()->set_archived(true);
    if (c.mute_end_time != 0) {
      auto* m = change({"mute", c.id}).mutable_mute_action();
      m->set_muted(true);
      // UINT64_MAX, muted for good, reads as -1.
      m->set_mute_end_timestamp(static_cast<std::int64_t>(c.mute_end_time));
    }
  }
  return out;
}

void BuildHistory(const Account& account, const HistoryOptions& opt,
                  const std::function<void(waproto::HistorySync&)>& emit) {
  std::vector<const Chat*> chats;
  for (const Chat& c : account.chats) chats.push_back(&c);
  auto last = [](const Chat* c) { return c->messages.empty() ? 0 : c->messages.back().message_timestamp(); };
  // Chats without messages count as time 0 and go last; the stable sort keeps the account's order
  // among equals.
  std::stable_sort(chats.begin(), chats.end(), [&](const Chat* x, const Chat* y) { return last(x) > last(y); });

  std::vector<Slice> bootstrap, recent, full;
  for (const Chat* c : chats) {
    std::size_t n = c->messages.size();
    // Both subtractions are capped by `std::min`, so the unsigned values cannot wrap. With 250
    // messages and limits of 20 and 200, b is 230 and r is 30: bootstrap takes [230, 250), recent
    // [30, 230) and full [0, 30).
    std::size_t b = n - std::min(n, opt.bootstrap_per_chat);
    std::size_t r = b - std::min(b, opt.recent_per_chat);
    bootstrap.push_back({c, b, n});
    recent.push_back({c, r, b});
    full.push_back({c, 0, r});
  }
  std::size_t budget = std::max<std::size_t>(opt.chunk_bytes, 1);
  Emit(account, waproto::HistorySync::INITIAL_BOOTSTRAP, Partition(bootstrap, budget, true), emit, true);
  Emit(account, waproto::HistorySync::RECENT, Partition(recent, budget, false), emit, false);

  waproto::HistorySync names;
  names.set_sync_type(waproto::HistorySync::PUSH_NAME);
  names.set_chunk_order(1);
  names.set_progress(100);
  for (const Contact& c : account.contacts) {
    if (c.push_name.empty()) continue;
    auto* p = names.add_pushnames();
    p->set_id(c.jid.empty() ? c.lid : c.jid);
    p->set_pushname(c.push_name);
  }
  emit(names);

  if (opt.full) Emit(account, waproto::HistorySync::FULL, Partition(full, budget, false), emit, false);
}

}  // namespace ferrylink::sim
