// Turns the host's input stream into envelopes, one JSON object per line.
//
// Lines end with a line feed; a carriage return right before it is removed;
// the last line may lack the line feed. Lines that hold nothing but blanks,
// tabs and carriage returns are skipped. The line buffer starts at 64 KiB
// and grows to at most 1 MiB (kMaxLine): a line, with its line end, must fit
// in it, and a last line without a line feed must be shorter than that.
//
// Thread safety: a Reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/protocol/records.h"

namespace ferrylink::protocol {

// The plain error that ends reading when a line does not fit the buffer.
const base::Error& ErrLineTooLong();  // "line too long"

// What Next returns: an envelope and the error that came with it, if any.
struct ReadResult {
  Envelope env;
  base::Error err;
};

class Reader {
 public:
  static constexpr std::size_t kInitialBuffer = 64 * 1024;
  static constexpr std::size_t kMaxLine = 1024 * 1024;

  // Does not own `in`, which must outlive the Reader.
  explicit Reader(base::Reader& in);

  // The next envelope. The error, when there is one, is either
  //   - a protocol Error (find it with base::FindCoded) about this line only,
  //     and the caller may read on: bad_request "invalid JSON envelope" (the
  //     line is not a JSON object or null fitting the envelope; the envelope
  //     is then empty), bad_request "missing type" ("type" absent, null or
  //     empty) or unsupported_version (V is not 1), checked in that order,
  //     with the envelope as read; or
  //   - base::EndOfInput() at a clean end of input, the read failure, or
  //     ErrLineTooLong(). These end the input: every later call returns the
  //     same error. A partial line before a read failure is dropped.
  // A payload that was absent or null is returned as "{}".
  ReadResult Next();

 private:
  // The next line without its line end, or the error that ends the input.
  base::Result<std::string_view> ReadLine();
  ReadResult Parse(std::string_view line) const;

  base::Reader* in_;
  std::string buf_;           // holds bytes read but not yet returned
  std::size_t start_ = 0;     // first byte of buf_ not yet returned
  std::size_t end_ = 0;       // end of the bytes read into buf_
  std::size_t searched_ = 0;  // bytes from start_ known to hold no line feed
  bool at_end_ = false;       // the input reported its end
  base::Error err_;           // the error that ended reading, once seen
};

// A Reader over `in` (not owned).
inline Reader NewReader(base::Reader& in) { return Reader(in); }

}  // namespace ferrylink::protocol
