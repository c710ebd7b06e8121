/*
 * Converts between the protocol's records and their JSON text. Inbound, DecodeRequest makes an
 * empty record, asks the matching FieldsOf overload for a table that pairs each wire key with a
 * member's address, and lets DecodeJsonObject fill the record through it. Outbound, EncodePayload
 * picks the variant's current alternative and hands it to that type's WriteJson overload, which
 * may pass the same writer on to a nested record's overload. Nothing is shared between calls: each
 * works on its own record or writer.
 */
#include "internal/protocol/records.h"

#include <array>

#include "internal/protocol/json_read.h"

namespace ferrylink::protocol {

namespace {

// Merges several lambdas into one visitor for std::visit. The using-declaration puts the call
// operators of all bases into one overload set; without it a call would be ambiguous between the
// bases.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the bases from the initialisers, since lambda types have no name to spell out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The table holds addresses inside `r`, so it is usable only while `r` stays alive and in place.
// The array size in the return type has to grow with each added entry.
std::array<JsonField, 2> FieldsOf(ListChatsRequest& r) {
  return {{{"include_archived", &r.IncludeArchived}, {"limit", &r.Limit}}};
}

std::array<JsonField, 4> FieldsOf(GetMessagesRequest& r) {
  return {{{"chat_id", &r.ChatID}, {"limit", &r.Limit}, {"before", &r.Before}, {"before_id", &r.BeforeID}}};
}

std::array<JsonField, 2> FieldsOf(GetActivityRequest& r) { return {{{"chat_ids", &r.ChatIDs}, {"since", &r.Since}}}; }

// Hands over the optional itself, not a bool, so that a missing "archived" stays distinct from
// false.
std::array<JsonField, 2> FieldsOf(ArchiveChatRequest& r) {
  return {{{"chat_id", &r.ChatID}, {"archived", &r.Archived}}};
}

std::array<JsonField, 2> FieldsOf(SendTextRequest& r) { return {{{"chat_id", &r.ChatID}, {"text", &r.Text}}}; }

// "days" and "max_days" point at optionals, which lets the caller fill in defaults without
// mistaking an explicit 0 for a missing value.
std::array<JsonField, 4> FieldsOf(UnansweredRequest& r) {
  return {{{"days", &r.Days}, {"max_days", &r.MaxDays}, {"groups", &r.Groups}, {"muted", &r.Muted}}};
}

std::array<JsonField, 1> FieldsOf(GetChatRequest& r) { return {{{"chat_id", &r.ChatID}}}; }

std::array<JsonField, 4> FieldsOf(SearchMessagesRequest& r) {
  return {{{"query", &r.Query}, {"chat_id", &r.ChatID}, {"limit", &r.Limit}, {"cursor", &r.Cursor}}};
}

}  // namespace

// A new request type needs a FieldsOf overload above this template (one in the unnamed namespace
// is not found if declared later), an instantiation below and an extern declaration in the header.
template <class Request>
base::Result<Request> DecodeRequest(std::string_view payload) {
  Request r;
  // Points into `r`, so `r` must not be moved or replaced before decoding ends.
  auto fields = FieldsOf(r);
  // The same message covers malformed JSON and a member of the wrong type; a partly filled record
  // is dropped.
  if (!DecodeJsonObject(payload, fields)) return base::Fail(Errorf(kCodeBadRequest, kMsgInvalidPayload));
  return r;
}

// Other files see only the extern declarations, so a type used there but not instantiated here
// fails at link time.
template base::Result<ListChatsRequest> DecodeRequest(std::string_view);
template base::Result<GetMessagesRequest> DecodeRequest(std::string_view);
template base::Result<GetActivityRequest> DecodeRequest(std::string_view);
template base::Result<ArchiveChatRequest> DecodeRequest(std::string_view);
template base::Result<SendTextRequest> DecodeRequest(std::string_view);
template base::Result<UnansweredRequest> DecodeRequest(std::string_view);
template base::Result<GetChatRequest> DecodeRequest(std::string_view);
template base::Result<SearchMessagesRequest> DecodeRequest(std::string_view);

// In this and the following overloads, the order of the Key calls is the order on the wire, and
// each Key is followed by exactly one value.
void WriteJson(base::JsonWriter& w, const Error& e) {
  w.BeginObject();
  w.Key("code");
  w.String(e.Code);
  w.Key("message");
  w.String(e.Message);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const LoginResponse& r) {
  w.BeginObject();
  w.Key("already_logged_in");
  w.Bool(r.AlreadyLoggedIn);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const StatusResponse& r) {
  w.BeginObject();
  w.Key("network");
  w.String(r.Network);
  w.Key("protocol_version");
  w.Int(r.ProtocolVersion);
  w.Key("helper_version");
  w.String(r.HelperVersion);
  w.Key("logged_in");
  w.Bool(r.LoggedIn);
  w.Key("connected");
  w.Bool(r.Connected);
  w.Key("read_only");
  w.Bool(r.ReadOnly);
  w.Key("chat_count");
  w.Int(r.ChatCount);
  w.Key("message_count");
  w.Int(r.MessageCount);
  w.Key("connection");
  // Writes the nested object as the value of the pending key, so the status reply and the
  // "connection" event have the same shape.
  WriteJson(w, r.Connection);
  w.EndObject();
}

// Also the form of the reply to "unanswered", which returns this record too.
void WriteJson(base::JsonWriter& w, const ListChatsResponse& r) {
  w.BeginObject();
  w.Key("chats");
  model::WriteJson(w, r.Chats);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const GetMessagesResponse& r) {
  w.BeginObject();
  w.Key("messages");
  model::WriteJson(w, r.Messages);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const GetActivityResponse& r) {
  w.BeginObject();
  w.Key("activity");
  model::WriteJson(w, r.Activity);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ArchiveChatResponse& r) {
  w.BeginObject();
  w.Key("chat");
  model::WriteJson(w, r.Chat);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const SendTextResponse& r) {
  w.BeginObject();
  w.Key("message");
  model::WriteJson(w, r.Message);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const GetChatResponse& r) {
  w.BeginObject();
  w.Key("chat");
  model::WriteJson(w, r.Chat);
  w.EndObject();
}

// Starts with the same two members as the plain Error form; keep them in step, since both travel
// as "error" events.
void WriteJson(base::JsonWriter& w, const TemporaryBanEvent& e) {
  w.BeginObject();
  w.Key("code");
  w.String(e.Code);
  w.Key("message");
  w.String(e.Message);
  w.Key("expires_at");
  w.String(base::FormatRFC3339Nano(e.ExpiresAt));
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const MessageDeletedEvent& e) {
  w.BeginObject();
  w.Key("chat_id");
  w.String(e.ChatID);
  w.Key("message_id");
  w.String(e.MessageID);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const QREvent& e) {
  w.BeginObject();
  w.Key("code");
  w.String(e.Code);
  w.Key("expires_in_seconds");
  w.Int(e.ExpiresInSeconds);
  // The key itself is left out here, whereas ConnectionEvent keeps its keys and writes null.
  if (!e.SVG.empty()) {
    w.Key("svg");
    w.String(e.SVG);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const LoggedOutEvent& e) {
  w.BeginObject();
  w.Key("reason");
  w.String(e.Reason);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const HistorySyncProgressEvent& e) {
  w.BeginObject();
  w.Key("sync_type");
  w.String(e.SyncType);
  w.Key("chunk_order");
  w.Int(e.ChunkOrder);
  w.Key("progress");
  w.Int(e.Progress);
  w.Key("chats");
  w.Int(e.Chats);
  w.Key("messages");
  w.Int(e.Messages);
  w.Key("total_chats");
  w.Int(e.TotalChats);
  w.Key("total_messages");
  w.Int(e.TotalMessages);
  w.EndObject();
}

// Writes all three keys every time: online with nothing else known gives
// {"state":"online","reason":null,"retry_at":null}.
void WriteJson(base::JsonWriter& w, const ConnectionEvent& e) {
  w.BeginObject();
  w.Key("state");
  w.String(e.State);
  w.Key("reason");
  if (e.Reason.empty()) {
    w.Null();
  } else {
    w.String(e.Reason);
  }
  w.Key("retry_at");
  if (e.RetryAt) {
    w.String(base::FormatRFC3339Nano(*e.RetryAt));
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const HistorySyncDoneEvent& e) {
  w.BeginObject();
  w.Key("chunks");
  w.Int(e.Chunks);
  w.Key("total_chats");
  w.Int(e.TotalChats);
  w.Key("total_messages");
  w.Int(e.TotalMessages);
  w.EndObject();
}

base::Result<std::string> EncodePayload(const Payload& payload) {
  using Encoded = base::Result<std::string>;
  // The two exact, non-template lambdas win over the generic one, which takes every other
  // alternative. All three name Encoded as their return type because std::visit needs one common
  // type. An alternative added to Payload without a WriteJson overload does not compile.
  return std::visit(Overloaded{[](std::monostate) -> Encoded { return "{}"; },
                               [](const RawJson& raw) -> Encoded { return CompactJson(raw.Text); },
                               [](const auto& record) -> Encoded {
                                 base::JsonWriter w(base::JsonWriter::Html::kSafe);
                                 WriteJson(w, record);
                                 return w.Take();
                               }},
                    payload);
}

void WriteJson(base::JsonWriter& w, const SearchResult& r) {
  // The message's object as the model writes it, with one more member
  // before its end, so that a member the message record gains shows here
  // too.
  base::JsonWriter message;
  model::WriteJson(message, r.Message);
  std::string text = message.Take();
  // Relies on the model's text being an object that ends in its brace and has at least one member,
  // because the next piece starts with a comma: {"a":1} becomes {"a":1,"snippet":"x"}.
  text.pop_back();  // the closing brace
  text += ",\"snippet\":";
  base::AppendJsonString(text, r.Snippet, true);
  // The matches depend on the plain text: without SnippetText neither key is written, whatever
  // SnippetMatches holds.
  if (r.SnippetText) {
    text += ",\"snippet_text\":";
    base::AppendJsonString(text, *r.SnippetText, true);
    text += ",\"snippet_matches\":[";
    // Matches {0,3} and {5,8} come out as [[0,3],[5,8]]; no matches leave an empty array.
    for (std::size_t i = 0; i < r.SnippetMatches.size(); ++i) {
      if (i > 0) text += ',';
      text += '[';
      text += std::to_string(r.SnippetMatches[i][0]);
      text += ',';
      text += std::to_string(r.SnippetMatches[i][1]);
      text += ']';
    }
    text += ']';
  }
  text += '}';
  // The text is finished JSON, so it goes in unquoted as one value.
  w.Raw(text);
}

void WriteJson(base::JsonWriter& w, const SearchMessagesResponse& r) {
  w.BeginObject();
  w.Key("messages");
  w.BeginArray();
  for (const SearchResult& m : r.Messages) WriteJson(w, m);
  w.EndArray();
  w.Key("next_cursor");
  // The key stays present on the last page, with null in place of an empty string.
  if (r.NextCursor.empty()) {
    w.Null();
  } else {
    w.String(r.NextCursor);
  }
  w.EndObject();
}

}  // namespace ferrylink::protocol
