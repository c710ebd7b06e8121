// Feeds arbitrary bytes to the envelope reader as an input stream, decodes
// every accepted payload as each request record, and checks what must hold
// for any input:
//   - reading ends with end of input or a line-too-long error, never
//     another plain error, and per-line errors are coded;
//   - an accepted envelope has a type, version 1 and a payload that is one
//     JSON value;
//   - writing the envelope back and reading it again gives the same type, id
//     and payload meaning: every request record decodes the same from both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/protocol/protocol.h"

namespace {

using namespace ferrylink;
using namespace ferrylink::protocol;

void Require(bool ok) {
  if (!ok) std::abort();
}

template <class Request>
void SameDecoding(std::string_view a, std::string_view b) {
  base::Result<Request> x = DecodeRequest<Request>(a);
  base::Result<Request> y = DecodeRequest<Request>(b);
  Require(x.has_value() == y.has_value());
  if (x) Require(*x == *y);
  if (!x) Require(x.error().message() == "bad_request: invalid payload");
}

void CheckRoundTrip(const Envelope& env) {
  base::BufferWriter out;
  Writer w(out);
  Require(!w.Send(env.Type, env.ID, RawJson{env.Payload}));
  base::StringReader in(out.str());
  Reader r = NewReader(in);
  ReadResult back = r.Next();
  Require(!back.err);
  Require(back.env.Type == env.Type && back.env.ID == env.ID);
  Require(base::Is(r.Next().err, base::EndOfInput()));

  SameDecoding<ListChatsRequest>(env.Payload, back.env.Payload);
  SameDecoding<GetMessagesRequest>(env.Payload, back.env.Payload);
  SameDecoding<GetActivityRequest>(env.Payload, back.env.Payload);
  SameDecoding<ArchiveChatRequest>(env.Payload, back.env.Payload);
  SameDecoding<SendTextRequest>(env.Payload, back.env.Payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  Reader r = NewReader(in);
  for (;;) {
    ReadResult res = r.Next();
    if (res.err) {
      if (base::FindCoded(res.err)) continue;
      Require(base::Is(res.err, base::EndOfInput()) || base::Is(res.err, ErrLineTooLong()));
      break;
    }
    Require(!res.env.Type.empty() && res.env.V == kVersion);
    CheckRoundTrip(res.env);
  }
  return 0;
}
