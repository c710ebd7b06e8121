// Frames a hostile service may send, built byte by byte where building the
// message itself would take what the test is about.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstddef>
#include <string>

#include "whatsapp/proto/wire.pb.h"

namespace ferrylink::whatsapp::testing {

// Field `number` of wire type "length-delimited" holding `payload`.
inline std::string LengthDelimited(int number, const std::string& payload) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.WriteTag(static_cast<std::uint32_t>(number << 3 | 2));
    coded.WriteVarint32(static_cast<std::uint32_t>(payload.size()));
    coded.WriteRaw(payload.data(), static_cast<int>(payload.size()));
  }
  return out;
}

// A whole frame (length first) with event seq 1: a history chunk of
// `count` empty conversations, two bytes each on the wire.
inline std::string EmptyConversationsFrame(std::size_t count) {
  std::string chunk;
  chunk.reserve(2 * count);
  const std::string empty = LengthDelimited(waproto::HistorySync::kConversationsFieldNumber, "");
  for (std::size_t i = 0; i < count; ++i) chunk += empty;
  std::string body = std::string("\x08\x01", 2);  // field 1, seq: 1
  body += LengthDelimited(waproto::ServerFrame::kEventFieldNumber,
                          LengthDelimited(waproto::Event::kHistorySyncFieldNumber,
                                          LengthDelimited(waproto::HistorySyncEvent::kDataFieldNumber, chunk)));
  std::size_t len = body.size();
  return std::string{static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                     static_cast<char>(len)} +
         body;
}

}  // namespace ferrylink::whatsapp::testing
