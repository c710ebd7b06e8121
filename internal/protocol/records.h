// The records of the host protocol: the envelope that frames every line, the
// payloads of requests, replies and events, and the value that carries any
// outgoing payload (`Payload`) so that the service can hand events to the
// writer without knowing JSON.
//
// Records are plain values; copy them freely across threads. Encoding and
// decoding are stateless and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_writer.h"
#include "internal/base/time.h"
#include "internal/model/model.h"
#include "internal/protocol/error.h"

namespace ferrylink::protocol {

// The protocol version: the helper writes it and accepts only it.
inline constexpr std::int64_t kVersion = 1;

// One line in either direction.
struct Envelope {
  std::int64_t V = 0;
  std::string Type;
  std::string ID;
  // The payload as its own JSON text, not yet decoded. Envelopes returned
  // without error by Reader::Next always have one ("{}" when the line had
  // none or null).
  std::string Payload;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Request payloads. Members absent from the payload keep these zero values;
// the service judges them.
struct ListChatsRequest {
  bool IncludeArchived = false;
  std::int64_t Limit = 0;  // 0: no limit
  friend bool operator==(const ListChatsRequest&, const ListChatsRequest&) = default;
};

struct GetMessagesRequest {
  std::string ChatID;
  std::int64_t Limit = 0;  // 0: the default page
  std::string Before;      // RFC 3339; empty: no upper bound
  std::string BeforeID;    // a message of the chat the page ends before; empty: none
  friend bool operator==(const GetMessagesRequest&, const GetMessagesRequest&) = default;
};

struct GetActivityRequest {
  std::vector<std::string> ChatIDs;
  std::string Since;  // RFC 3339; empty: the default window
  friend bool operator==(const GetActivityRequest&, const GetActivityRequest&) = default;
};

struct ArchiveChatRequest {
  std::string ChatID;
  // Absent when the host gave no value or null, which means archive; an
  // explicit false means unarchive.
  std::optional<bool> Archived;
  friend bool operator==(const ArchiveChatRequest&, const ArchiveChatRequest&) = default;
};

struct SendTextRequest {
  std::string ChatID;
  std::string Text;
  friend bool operator==(const SendTextRequest&, const SendTextRequest&) = default;
};

struct UnansweredRequest {
  std::optional<double> Days;     // absent: 2
  std::optional<double> MaxDays;  // absent: 30; 0: no upper bound
  bool Groups = false;
  bool Muted = false;
  friend bool operator==(const UnansweredRequest&, const UnansweredRequest&) = default;
};

struct GetChatRequest {
  std::string ChatID;
  friend bool operator==(const GetChatRequest&, const GetChatRequest&) = default;
};

struct SearchMessagesRequest {
  std::string Query;
  std::string ChatID;      // empty: every chat
  std::int64_t Limit = 0;  // 0: the default page
  std::string Cursor;      // empty: from the newest
  friend bool operator==(const SearchMessagesRequest&, const SearchMessagesRequest&) = default;
};

// Decodes a request payload (JSON text, as Envelope::Payload holds it) into
// a zero-valued record with the JSON reading rules of json_read.h. Fails with
// the Error bad_request "invalid payload" when the payload is not a JSON
// object (null counts as an empty one) or a member does not fit its field.
// Defined for the request records above.
template <class Request>
base::Result<Request> DecodeRequest(std::string_view payload);

extern template base::Result<ListChatsRequest> DecodeRequest(std::string_view);
extern template base::Result<GetMessagesRequest> DecodeRequest(std::string_view);
extern template base::Result<GetActivityRequest> DecodeRequest(std::string_view);
extern template base::Result<ArchiveChatRequest> DecodeRequest(std::string_view);
extern template base::Result<SendTextRequest> DecodeRequest(std::string_view);
extern template base::Result<UnansweredRequest> DecodeRequest(std::string_view);
extern template base::Result<GetChatRequest> DecodeRequest(std::string_view);
extern template base::Result<SearchMessagesRequest> DecodeRequest(std::string_view);

// Reply payloads ("ok").
struct LoginResponse {
  bool AlreadyLoggedIn = false;
};

// The state of the connection to WhatsApp: the "connection" event's payload
// and the member of the same name in the status reply.
struct ConnectionEvent {
  std::string State;                     // kStateOnline, kStateConnecting, kStateOffline, kStateStopped
  std::string Reason;                    // an error code; "" (written as null) when none is known
  std::optional<base::Instant> RetryAt;  // the next attempt, or the end of a ban
  friend bool operator==(const ConnectionEvent&, const ConnectionEvent&) = default;
};
inline constexpr std::string_view kStateOnline = "online";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateOffline = "offline";
inline constexpr std::string_view kStateStopped = "stopped";

struct StatusResponse {
  std::string Network;
  std::int64_t ProtocolVersion = 0;
  std::string HelperVersion;
  bool LoggedIn = false;
  bool Connected = false;
  bool ReadOnly = false;
  std::int64_t ChatCount = 0;
  std::int64_t MessageCount = 0;
  ConnectionEvent Connection;
};

struct ListChatsResponse {
  std::vector<model::Chat> Chats;
};

struct GetMessagesResponse {
  std::vector<model::Message> Messages;  // oldest first
};

struct GetActivityResponse {
  std::vector<model::ChatActivity> Activity;
};

struct ArchiveChatResponse {
  model::Chat Chat;
};

struct SendTextResponse {
  model::Message Message;
};

struct GetChatResponse {
  model::Chat Chat;
};

// One hit of search_messages: the message and a snippet of its text with
// the matches between "[" and "]"; the snippet without the brackets and the
// matched runs in it, [start, end) in code points, unless the store could
// not tell them (SnippetText absent then; store::SearchHit).
struct SearchResult {
  model::Message Message;
  std::string Snippet;
  std::optional<std::string> SnippetText;
  std::vector<std::array<std::int64_t, 2>> SnippetMatches;
};

// Newest first; NextCursor empty (null on the wire) after the last page.
struct SearchMessagesResponse {
  std::vector<SearchResult> Messages;
  std::string NextCursor;
};

// Event payloads. "chat_upsert" carries a model::Chat, "message" a
// model::Message and "error" an Error.
struct QREvent {
  std::string Code;
  std::int64_t ExpiresInSeconds = 0;
  // The code drawn as an SVG document (base::RenderQRSVG); written only
  // when not empty.
  std::string SVG;
};

struct LoggedOutEvent {
  std::string Reason;
};

struct HistorySyncProgressEvent {
  std::string SyncType;
  std::int64_t ChunkOrder = 0;
  std::int64_t Progress = 0;
  std::int64_t Chats = 0;
  std::int64_t Messages = 0;
  std::int64_t TotalChats = 0;
  std::int64_t TotalMessages = 0;
};

// The phone has sent what it will send for this pairing or connection, as
// far as a quiet span tells (see core::Service::EnableHostEvents).
struct HistorySyncDoneEvent {
  std::int64_t Chunks = 0;  // history chunks stored since the connection came up
  std::int64_t TotalChats = 0;
  std::int64_t TotalMessages = 0;
};

// The "error" event of a temporary ban whose end is known: the Error's
// members and the end.
struct TemporaryBanEvent {
  std::string Code;
  std::string Message;
  base::Instant ExpiresAt{};
};

struct MessageDeletedEvent {
  std::string ChatID;
  std::string MessageID;
};

// A payload that is already JSON text. It is checked and re-encoded like
// every other payload, so text that is not one JSON value cannot be sent.
struct RawJson {
  std::string Text;
};

// Any outgoing payload; std::monostate is "no value" and is sent as {}.
using Payload =
    std::variant<std::monostate, Error, LoginResponse, StatusResponse, ListChatsResponse, GetMessagesResponse,
                 GetActivityResponse, ArchiveChatResponse, SendTextResponse, QREvent, LoggedOutEvent,
                 HistorySyncProgressEvent, model::Chat, model::Message, RawJson, ConnectionEvent, HistorySyncDoneEvent,
                 GetChatResponse, TemporaryBanEvent, MessageDeletedEvent, SearchMessagesResponse>;

// The payload as compact JSON with HTML-safe escaping, members in field
// order under their snake_case keys. Fails only for RawJson text that is not
// one JSON value.
base::Result<std::string> EncodePayload(const Payload& payload);

// JSON form of each record (the model's records have theirs in model.h).
void WriteJson(base::JsonWriter& w, const Error& e);
void WriteJson(base::JsonWriter& w, const LoginResponse& r);
void WriteJson(base::JsonWriter& w, const StatusResponse& r);
void WriteJson(base::JsonWriter& w, const ListChatsResponse& r);
void WriteJson(base::JsonWriter& w, const GetMessagesResponse& r);
void WriteJson(base::JsonWriter& w, const GetActivityResponse& r);
void WriteJson(base::JsonWriter& w, const ArchiveChatResponse& r);
void WriteJson(base::JsonWriter& w, const SendTextResponse& r);
void WriteJson(base::JsonWriter& w, const GetChatResponse& r);
void WriteJson(base::JsonWriter& w, const TemporaryBanEvent& e);
void WriteJson(base::JsonWriter& w, const MessageDeletedEvent& e);
void WriteJson(base::JsonWriter& w, const QREvent& e);
void WriteJson(base::JsonWriter& w, const LoggedOutEvent& e);
void WriteJson(base::JsonWriter& w, const HistorySyncProgressEvent& e);
void WriteJson(base::JsonWriter& w, const ConnectionEvent& e);
void WriteJson(base::JsonWriter& w, const HistorySyncDoneEvent& e);
// The message's own members, then "snippet".
void WriteJson(base::JsonWriter& w, const SearchResult& r);
void WriteJson(base::JsonWriter& w, const SearchMessagesResponse& r);

}  // namespace ferrylink::protocol
