// The read and write requests.
#include "internal/base/utf8.h"
#include "internal/core/service.h"
#include "internal/protocol/error.h"

namespace ferrylink::core {

using protocol::Errorf;

namespace {

// Shared by GetMessages and SearchMessages. Both let 0 through to the store and refuse negative
// values.
constexpr std::int64_t kMaxMessagesPage = 1000;
constexpr std::size_t kMaxActivityChats = 100;
constexpr int kDefaultActivityDays = 730;

}  // namespace

base::Result<std::vector<model::Chat>> Service::ListChats(const base::Context& ctx, bool includeArchived,
                                                          std::int64_t limit) {
  if (limit < 0) return base::Fail(Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgLimitNegative));
  auto chats = store_.ListChats(ctx, includeArchived, limit);
  if (!chats) return chats;
  // ListChats, Unanswered and GetChat all pass what the store returned through markSelf before
  // handing it out.
  markSelf(*chats);
  return chats;
}

base::Result<std::vector<model::Chat>> Service::Unanswered(const base::Context& ctx, base::Duration minAge,
                                                           base::Duration maxAge, bool groups, bool muted) {
  // Archived chats are not asked for, and the age, group and mute conditions are applied
  // afterwards to the list in memory.
  auto chats = store_.ListChats(ctx, false, 0);
  if (!chats) return chats;
  markSelf(*chats);
  // The core:: prefix is needed: inside this member the bare name would find Service::Unanswered
  // itself.
  return core::Unanswered(std::move(*chats), now_(), minAge, maxAge, groups, muted);
}

base::Result<model::Chat> Service::GetChat(const base::Context& ctx, std::string_view chatID) {
  if (chatID.empty()) return base::Fail(Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgChatIDRequired));
  auto chat = store_.GetChat(ctx, chatID);
  if (!chat) return base::Fail(mapStoreErr(chat.error()));
  // markSelf works on a sequence of chats, so the single chat is passed as a range of length one.
  markSelf({&*chat, 1});
  return chat;
}

base::Result<std::vector<model::Message>> Service::GetMessages(const base::Context& ctx, std::string_view chatID,
                                                               std::int64_t limit, std::string_view before,
                                                               std::string_view beforeID) {
  if (chatID.empty()) return base::Fail(Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgChatIDRequired));
  if (limit < 0 || limit > kMaxMessagesPage) {
    return base::Fail(Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgLimitRange));
  }
  std::optional<base::Instant> bound;
  if (!before.empty()) {
    // A malformed time is refused even when beforeID is given and the bound ends up unused.
    bound = base::ParseRFC3339(before);
    if (!bound) return base::Fail(Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgBeforeRFC3339));
  }
  // Only the existence of the chat matters here: an unknown id becomes an error and not an empty
  // page.
  if (auto chat = store_.GetChat(ctx, chatID); !chat) return base::Fail(mapStoreErr(chat.error()));
  // beforeID takes precedence over before when both are set.
  if (beforeID.empty()) return store_.GetMessages(ctx, chatID, limit, bound);
  // The message's own place is the bound: a timestamp alone cannot tell
  // apart the messages that share it.
  auto page = store_.GetMessagesBeforeID(ctx, chatID, limit, beforeID);
  // The chat was found above, so "not found" at this point is put down to beforeID and reported as
  // a bad request. Other store errors pass unchanged.
  if (!page && base::Is(page.error(), store::ErrNotFound())) {
    return base::Fail(Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgBeforeIDUnknown));
  }
  return page;
}

base::Result<std::vector<model::ChatActivity>> Service::GetActivity(const base::Context& ctx,
                                                                    std::span<const std::string> chatIDs,
                                                                    std::string_view since) {
  // The count is taken before repeated ids are merged, so repeats use up the allowance too.
  if (chatIDs.empty() || chatIDs.size() > kMaxActivityChats) {
    return base::Fail(Errorf(protocol::kCodeBadRequest, protocol::kFmtChatIDsCount, kMaxActivityChats));
  }
  base::Instant start;
  if (since.empty()) {
    // The same time of day, 730 calendar days back, in the service's zone.
    base::CivilTime c = loc_.Civil(now_());
    // Counting back in calendar days and not in multiples of 24 hours keeps the local time of day
    // across clock changes. From 2024-05-01 this arrives at 2022-05-02, as the span contains a
    // leap day.
    auto day = std::chrono::sys_days(std::chrono::year(c.year) / std::chrono::month(static_cast<unsigned>(c.month)) /
                                     std::chrono::day(static_cast<unsigned>(c.day))) -
               std::chrono::days(kDefaultActivityDays);
    std::chrono::year_month_day ymd(day);
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    // FromCivil works out the offset for the new date; the one Civil stored in c for today is not
    // used.
    start = loc_.FromCivil(c);
  } else {
    auto parsed = base::ParseRFC3339(since);
    if (!parsed) return base::Fail(Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgSinceRFC3339));
    start = *parsed;
  }
  // The store walks from day to day; its day lists are the message times
  // turned into days in loc_, each day once after the other.
  auto days = store_.ActivityDays(ctx, chatIDs, start, loc_);
  if (!days) return base::Fail(days.error());
  std::vector<model::ChatActivity> out;
  // Walking the request, and not the map, gives the answer the caller's order. An id without an
  // entry in the map is left out.
  for (const std::string& id : chatIDs) {
    auto it = days->find(id);
    if (it == days->end()) continue;
    out.push_back(model::ChatActivity{.ChatID = id, .Days = std::move(it->second)});
    days->erase(it);  // a repeated id is answered once, at its first position
  }
  return out;
}

base::Result<model::Chat> Service::ArchiveChat(const base::Context& ctx, std::string_view chatID,
                                               std::optional<bool> archived) {
  if (chatID.empty()) return base::Fail(Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgChatIDRequired));
  // A request that does not say which way means archive.
  bool target = archived.value_or(true);
  // Asked before the store is read, so a service that cannot write answers with that error first.
  auto net = writable();
  if (!net) return base::Fail(net.error());
  auto chat = store_.GetChat(ctx, chatID);
  if (!chat) return base::Fail(mapStoreErr(chat.error()));
  std::optional<model::Message> last;
  if (auto m = store_.LastMessage(ctx, chatID)) {
    last = std::move(*m);
  } else if (!base::Is(m.error(), store::ErrNotFound())) {
    // A chat without messages is fine and leaves last empty; any other failure ends the request
    // before the network is touched.
    return base::Fail(m.error());
  }
  // The network goes first: if it refuses, the store keeps its old state. If the store fails
  // afterwards, the network has already taken the change.
  if (base::Error err = (*net)->Archive(ctx, chatID, target, last)) return base::Fail(err);
  model::ChatUpdate update{.ChatID = std::string(chatID), .IsGroup = chat->IsGroup, .Archived = target};
  if (base::Error err = store_.UpsertChat(ctx, update)) return base::Fail(err);
  log_.Info("chat archive state changed", {{"archived", target}});
  // The chat read above predates the change, so the answer is the one emitChat returns.
  return emitChat(ctx, chatID);
}

base::Result<model::Message> Service::SendText(const base::Context& ctx, std::string_view chatID,
                                               std::string_view text) {
  if (chatID.empty()) return base::Fail(Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgChatIDRequired));
  // The blank test only decides whether to refuse; the text is sent as it came, with its outer
  // white space.
  if (base::IsBlank(text)) return base::Fail(Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgTextRequired));
  auto net = writable();
  if (!net) return base::Fail(net.error());
  auto chat = store_.GetChat(ctx, chatID);
  if (!chat) return base::Fail(mapStoreErr(chat.error()));
  auto sent = (*net)->SendText(ctx, chatID, text);
  if (!sent) return sent;
  log_.Info("sent message", {{"message_id", sent->MessageID}});
  // Reached only after the network returned the sent message, so a failed send records nothing
  // here. The chat's group flag comes from the stored chat.
  OnMessage(model::ChatUpdate{.ChatID = std::string(chatID), .IsGroup = chat->IsGroup}, *sent);
  return sent;
}

base::Result<protocol::SearchMessagesResponse> Service::SearchMessages(const base::Context& ctx,
                                                                       const protocol::SearchMessagesRequest& req) {
  if (base::IsBlank(req.Query)) return base::Fail(Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgQueryRequired));
  if (req.Limit < 0 || req.Limit > kMaxMessagesPage) {
    return base::Fail(Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgLimitRange));
  }
  // An empty ChatID skips the lookup and goes to the store as it is.
  if (!req.ChatID.empty()) {
    if (auto chat = store_.GetChat(ctx, req.ChatID); !chat) return base::Fail(mapStoreErr(chat.error()));
  }
  auto page = store_.SearchMessages(ctx, req.Query, req.ChatID, req.Limit, req.Cursor);
  if (!page) {
    // A bad cursor is the caller's mistake and becomes a bad request. An index still being built
    // has its own code, so the caller can tell it from a real failure.
    if (base::Is(page.error(), store::ErrInvalidCursor())) {
      return base::Fail(Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgInvalidCursor));
    }
    if (base::Is(page.error(), store::ErrSearchIndexBuilding())) {
      return base::Fail(Errorf(protocol::kCodeSearchIndexBuilding, "{}", protocol::kMsgSearchIndexBuilding));
    }
    return base::Fail(page.error());
  }
  protocol::SearchMessagesResponse out;
  // Reserved up front, as the number of results is known and each hit adds exactly one.
  out.Messages.reserve(page->hits.size());
  for (store::SearchHit& h : page->hits) {
    // The page is local and not needed again, so texts are moved out of it. The reference r is
    // used only until the next emplace_back.
    protocol::SearchResult& r = out.Messages.emplace_back(
        protocol::SearchResult{.Message = std::move(h.message), .Snippet = std::move(h.snippet)});
    r.SnippetText = std::move(h.snippet_text);
    r.SnippetMatches.reserve(h.matches.size());
    for (const store::SnippetMatch& m : h.matches) r.SnippetMatches.push_back({m.start, m.end});
  }
  // Handed back so that the caller can send it as Cursor in the next request.
  out.NextCursor = std::move(page->next_cursor);
  return out;
}

}  // namespace ferrylink::core
