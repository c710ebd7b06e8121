/*
 * Turns a byte stream into envelopes: Next pulls lines from ReadLine, skips blank ones and hands
 * the first other to Parse. Unread bytes sit in buf_ between start_ and end_. A bad envelope costs
 * only its own line, while a failed read, an overlong line or end of input stays in err_ and ends
 * reading.
 */
#include "internal/protocol/reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "internal/protocol/json_read.h"

namespace ferrylink::protocol {

namespace {

bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

const base::Error& ErrLineTooLong() {
  // Never destroyed: a reader thread may outlive main.
  static const base::Error& e = *new base::Error(base::Error::Sentinel("line too long"));
  return e;
}

Reader::Reader(base::Reader& in) : in_(&in), buf_(kInitialBuffer, '\0') {}

// The returned view points into buf_, so it holds only until the next call, which may move or
// resize the buffer.
base::Result<std::string_view> Reader::ReadLine() {
  for (;;) {
    const char* data = buf_.data();
    if (const void* lf = std::memchr(data + start_ + searched_, '\n', end_ - start_ - searched_)) {
      std::size_t len = static_cast<const char*>(lf) - (data + start_);
      std::string_view line(data + start_, len);
      start_ += len + 1;
      searched_ = 0;
      if (line.ends_with('\r')) line.remove_suffix(1);
      return line;
    }
    // Counted from start_, so it survives the move below: after 100 bytes without a newline, the
    // next pass scans from byte 100.
    searched_ = end_ - start_;
    if (err_) return base::Fail(err_);
    if (at_end_) {
      // Set before the last, unterminated line goes out, so the call after it reports the end.
      err_ = base::EndOfInput();
      if (start_ == end_) return base::Fail(err_);
      std::string_view line(data + start_, end_ - start_);
      start_ = end_;
      searched_ = 0;
      return line;
    }
    // Need more input: make room at the back, growing the buffer if it is
    // full of one unfinished line.
    if (start_ > 0) {
      std::memmove(buf_.data(), data + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxLine) {
        err_ = ErrLineTooLong();
        return base::Fail(err_);
      }
      buf_.resize(std::min(buf_.size() * 2, kMaxLine));
    }
    base::Result<std::size_t> n = in_->Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) {
      err_ = n.error();
      return base::Fail(err_);
    }
    if (*n == 0) at_end_ = true;
    end_ += *n;
  }
}

ReadResult Reader::Parse(std::string_view line) const {
  Envelope env;
  const std::array<JsonField, 4> fields{{
      {"v", &env.V},
      {"type", &env.Type},
      {"id", &env.ID},
      {"payload", RawField{&env.Payload}},
  }};
  // A failed decode leaves the fields unspecified, hence the fresh Envelope; later failures keep
  // env with its ID.
  if (!DecodeJsonObject(line, fields)) return {Envelope{}, Errorf(kCodeBadRequest, kMsgInvalidEnvelope)};
  if (env.Type.empty()) return {std::move(env), Errorf(kCodeBadRequest, kMsgMissingType)};
  if (env.V != kVersion) {
    base::Error err = UnsupportedVersionError(env.V);
    return {std::move(env), std::move(err)};
  }
  // Absent and null payloads both become an empty object.
  if (env.Payload.empty() || env.Payload == "null") env.Payload = "{}";
  return {std::move(env), base::Error()};
}

ReadResult Reader::Next() {
  for (;;) {
    base::Result<std::string_view> line = ReadLine();
    if (!line) return {Envelope{}, line.error()};
    if (!IsBlank(*line)) return Parse(*line);
  }
}

}  // namespace ferrylink::protocol
