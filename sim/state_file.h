// The JSON form of wa-sim's State: the scenario file a test or a person
// writes, and the state file wa-sim saves so that a restarted simulator
// resumes with the same account, linked devices and undelivered events.
// docs/wa-sim.md documents the format with an example.
//
// Message content uses the protobuf JSON form of waproto::Message with the
// schema's field names: {"image_message": {"caption": "look"}}; a plain
// text may be written {"text": "hi"} beside the other message members.
//
// Functions are pure apart from the two file operations; no locks.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "sim/account.h"
#include "whatsapp/proto/content.pb.h"

namespace ferrylink::sim {

// Reads a protobuf message from its JSON form (schema field names or their
// lowerCamelCase form); unknown fields fail. `where` prefixes the error.
base::Error ProtoFromJson(const nlohmann::ordered_json& v, google::protobuf::Message& out, std::string_view where);
// The JSON form with the schema's field names; 64-bit integers are strings.
nlohmann::ordered_json ProtoToJson(const google::protobuf::Message& m);

// One history message in the scenario form; `chat` is the chat it belongs
// to (its id goes into the message key).
base::Result<waproto::WebMessageInfo> ParseMessage(const nlohmann::ordered_json& v, const std::string& chat,
                                                   const std::string& where);
nlohmann::ordered_json FormatMessage(const waproto::WebMessageInfo& m);

// The whole state. Parsing checks ids and types and names the offending
// member ("chats[2].messages[0]: \"from_me\": want true or false").
base::Result<State> ParseState(std::string_view text);
std::string FormatState(const State& state);

// Reads and parses a file ("read state file <path>: ..." on failure).
base::Result<State> LoadState(const std::string& path);
// Writes `text` to a new temporary file beside `path`, created exclusively
// under an unpredictable name with mode 0600 (it holds device secrets),
// syncs it and renames it over `path` (a symbolic link there is replaced,
// not followed), so a reader never sees half a file.
base::Error WriteFileAtomically(const std::string& path, std::string_view text);

}  // namespace ferrylink::sim
