/*
 * Routes one envelope to the service call that its type names. dispatch looks the type up in
 * kRequests and runs the handler found there, which decodes the payload, calls core::Service and
 * puts the result into the Payload alternative for the reply. The first failing step ends the
 * handler with its error, so the service is not called for a payload that does not decode. Nothing
 * is kept between calls, and sending the reply is left to the caller.
 */
#include "internal/serve/dispatch.h"

#include <string_view>

#include "internal/protocol/error.h"

namespace ferrylink::serve {

namespace {

using protocol::Payload;
using Handler = base::Result<Payload> (*)(const base::Context&, core::Service&, std::string_view payload);

// Each handler decodes the payload it needs (DecodeRequest gives
// bad_request "invalid payload" on a mismatch) and makes one service call.

base::Result<Payload> login(const base::Context& ctx, core::Service& svc, std::string_view) {
  // login, logout and status leave their payload parameter unnamed and never decode it, so its
  // content cannot make them fail.
  auto already = svc.Login(ctx);
  if (!already) return base::Fail(already.error());
  return protocol::LoginResponse{.AlreadyLoggedIn = *already};
}

base::Result<Payload> logout(const base::Context& ctx, core::Service& svc, std::string_view) {
  // An Error tests true when it holds a failure, so the body runs only when logout did not
  // succeed.
  if (base::Error err = svc.Logout(ctx)) return base::Fail(err);
  // A default Payload holds std::monostate, which is encoded as {}.
  return Payload{};
}

base::Result<Payload> status(const base::Context& ctx, core::Service& svc, std::string_view) {
  auto st = svc.Status(ctx);
  if (!st) return base::Fail(st.error());
  return std::move(*st);
}

// A payload of {} decodes without error, so both strings may reach the service empty.
base::Result<Payload> sendText(const base::Context& ctx, core::Service& svc, std::string_view payload) {
  auto req = protocol::DecodeRequest<protocol::SendTextRequest>(payload);
  if (!req) return base::Fail(req.error());
  auto sent = svc.SendText(ctx, req->ChatID, req->Text);
  if (!sent) return base::Fail(sent.error());
  return protocol::SendTextResponse{.Message = std::move(*sent)};
}

base::Result<Payload> listChats(const base::Context& ctx, core::Service& svc, std::string_view payload) {
  auto req = protocol::DecodeRequest<protocol::ListChatsRequest>(payload);
  if (!req) return base::Fail(req.error());
  auto chats = svc.ListChats(ctx, req->IncludeArchived, req->Limit);
  if (!chats) return base::Fail(chats.error());
  return protocol::ListChatsResponse{.Chats = std::move(*chats)};
}

base::Result<Payload> archiveChat(const base::Context& ctx, core::Service& svc, std::string_view payload) {
  auto req = protocol::DecodeRequest<protocol::ArchiveChatRequest>(payload);
  if (!req) return base::Fail(req.error());
  // Passes the optional on unresolved, so the service can tell a missing value from false.
  auto chat = svc.ArchiveChat(ctx, req->ChatID, req->Archived);
  if (!chat) return base::Fail(chat.error());
  return protocol::ArchiveChatResponse{.Chat = std::move(*chat)};
}

base::Result<Payload> getActivity(const base::Context& ctx, core::Service& svc, std::string_view payload) {
  auto req = protocol::DecodeRequest<protocol::GetActivityRequest>(payload);
  if (!req) return base::Fail(req.error());
  auto activity = svc.GetActivity(ctx, req->ChatIDs, req->Since);
  if (!activity) return base::Fail(activity.error());
  return protocol::GetActivityResponse{.Activity = std::move(*activity)};
}

base::Result<Payload> getMessages(const base::Context& ctx, core::Service& svc, std::string_view payload) {
  auto req = protocol::DecodeRequest<protocol::GetMessagesRequest>(payload);
  if (!req) return base::Fail(req.error());
  auto messages = svc.GetMessages(ctx, req->ChatID, req->Limit, req->Before, req->BeforeID);
  if (!messages) return base::Fail(messages.error());
  return protocol::GetMessagesResponse{.Messages = std::move(*messages)};
}

// Unlike the other handlers, this one works out values between decoding and the service call: the
// day counts become a minimum and a maximum age, and a failure there also stops the request.
base::Result<Payload> unanswered(const base::Context& ctx, core::Service& svc, std::string_view payload) {
  auto req = protocol::DecodeRequest<protocol::UnansweredRequest>(payload);
  if (!req) return base::Fail(req.error());
  // The same counts, checks and defaults as the terminal's command.
  auto ages = core::UnansweredAgesFromDays(req->Days.value_or(core::kUnansweredDays),
                                           req->MaxDays.value_or(core::kUnansweredMaxDays), "days", "max_days");
  // Rebuilds the error as a bad_request that keeps its message. Passing the text as an argument to
  // "{}" stops braces in it from being read as format fields.
  if (!ages) return base::Fail(protocol::Errorf(protocol::kCodeBadRequest, "{}", ages.error().message()));
  auto chats = svc.Unanswered(ctx, ages->minAge, ages->maxAge, req->Groups, req->Muted);
  if (!chats) return base::Fail(chats.error());
  // Replies with the same record as list_chats, so the host reads both replies alike.
  return protocol::ListChatsResponse{.Chats = std::move(*chats)};
}

base::Result<Payload> getChat(const base::Context& ctx, core::Service& svc, std::string_view payload) {
  auto req = protocol::DecodeRequest<protocol::GetChatRequest>(payload);
  if (!req) return base::Fail(req.error());
  auto chat = svc.GetChat(ctx, req->ChatID);
  if (!chat) return base::Fail(chat.error());
  return protocol::GetChatResponse{.Chat = std::move(*chat)};
}

base::Result<Payload> searchMessages(const base::Context& ctx, core::Service& svc, std::string_view payload) {
  auto req = protocol::DecodeRequest<protocol::SearchMessagesRequest>(payload);
  if (!req) return base::Fail(req.error());
  // Takes the whole decoded request instead of separate members, so a field added to
  // SearchMessagesRequest reaches the service without a change here.
  auto found = svc.SearchMessages(ctx, *req);
  if (!found) return base::Fail(found.error());
  return std::move(*found);
}

// One row of the lookup table: the type as the host spells it and the function to run. The views
// refer to string literals and so stay valid for the whole program. Handlers share one signature
// to fit in the table, even those that need no payload; a new request takes a handler and a row.
struct Request {
  std::string_view type;
  Handler run;
};

// clang-format off
constexpr Request kRequests[] = {
    {"login", login},
    {"logout", logout},
    {"status", status},
    {"send_text", sendText},
    {"list_chats", listChats},
    {"archive_chat", archiveChat},
    {"get_activity", getActivity},
    {"get_messages", getMessages},
    {"unanswered", unanswered},
    {"get_chat", getChat},
    {"search_messages", searchMessages},
};
// clang-format on

}  // namespace

// Compares the types exactly, case included, and runs the first match: "status" is compared with
// "login" and "logout" before its own row runs. The handler gets a view into env.Payload, so `env`
// must stay unchanged until the call returns.
base::Result<Payload> dispatch(const base::Context& ctx, core::Service& svc, const protocol::Envelope& env) {
  for (const Request& r : kRequests) {
    if (r.type == env.Type) return r.run(ctx, svc, env.Payload);
  }
  // Reached when no row matches, which includes an empty type; no service call has been made by
  // then.
  return base::Fail(protocol::UnknownCommandError(env.Type));
}

}  // namespace ferrylink::serve
