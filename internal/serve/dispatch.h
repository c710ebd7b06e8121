// Request dispatch: one request envelope to one service call. Selected by
// the envelope's type, compared exactly (letter case matters):
//
//   type            payload decoded as     service call   "ok" payload
//   "login"         ignored                Login          LoginResponse
//   "logout"        ignored                Logout         none ({})
//   "status"        ignored                Status         StatusResponse
//   "send_text"     SendTextRequest        SendText       SendTextResponse
//   "list_chats"    ListChatsRequest       ListChats      ListChatsResponse
//   "archive_chat"  ArchiveChatRequest     ArchiveChat    ArchiveChatResponse
//   "get_activity"  GetActivityRequest     GetActivity    GetActivityResponse
//   "get_messages"  GetMessagesRequest     GetMessages    GetMessagesResponse
//   "unanswered"    UnansweredRequest      Unanswered     ListChatsResponse
//   "get_chat"      GetChatRequest         GetChat        GetChatResponse
//
// "shutdown" is the loop's own business and never comes here.
//
// Thread safety: stateless; request workers call it concurrently.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/core/service.h"
#include "internal/protocol/records.h"

namespace ferrylink::serve {

// Runs the request in `env` with `ctx` (the worker's token) and returns its
// "ok" payload (std::monostate for none). Fails with
//   - bad_request "invalid payload" when the payload does not fit the
//     request's record (the service is not called then);
//   - unknown_command "unknown command \"<type>\"" for any other type;
//   - the service's error, unchanged (any partial result is dropped).
base::Result<protocol::Payload> dispatch(const base::Context& ctx, core::Service& svc, const protocol::Envelope& env);

}  // namespace ferrylink::serve
