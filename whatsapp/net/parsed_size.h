// What parsing a frame would allocate, counted before it is parsed, so that
// a frame that is small on the wire but huge once parsed (a long run of
// empty repeated messages: two bytes on the wire each, a whole message
// object once parsed) is refused instead of taking the memory.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message_lite.h>

#include "internal/base/error.h"

namespace ferrylink::whatsapp::net {

// The most a received frame may take once parsed (an upper estimate, see
// EstimateParsedSize). A history chunk of wa-sim's default size takes a few
// megabytes; one message of the largest frame allowed takes a little more
// than its size on the wire.
inline constexpr std::size_t kMaxParsedSize = 64u << 20;

// An upper estimate of the memory that parsing `bytes` as a `type` message
// allocates: every message object at the size of its type, every string at
// its length plus its header, every repeated element at its slot, unknown
// fields at their length plus a record. One pass over the wire format,
// allocating nothing per element. Counting stops once the estimate passes
// `limit` (the result is then above `limit`, not the full figure). nullopt
// when the bytes are not a well-formed message (parsing would fail too).
std::optional<std::size_t> EstimateParsedSize(std::string_view bytes, const google::protobuf::Descriptor& type,
                                              std::size_t limit);

// Refuses `bytes` to be parsed into `msg` when the estimate passes `limit`:
// "frame too large once parsed: more than N bytes". Lite messages, which
// carry no descriptor, are not checked.
base::Error CheckParsedSize(std::string_view bytes, const google::protobuf::MessageLite& msg,
                            std::size_t limit = kMaxParsedSize);

}  // namespace ferrylink::whatsapp::net
