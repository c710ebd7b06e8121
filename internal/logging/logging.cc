/*
 * Builds each log record as one line of text and sends it through a digit mask to the output. Log
 * first drops a record below the handler's level, then joins time, level, message, bound text and
 * call attributes into a string that goes to RedactWriter in a single write. Copies of a logger,
 * and loggers derived from it by With, share one Handler and therefore one lock, level, clock and
 * zone. Masking runs on the finished line, so it reaches keys and integers as well as text.
 */
#include "internal/logging/logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "internal/base/quote.h"
#include "internal/base/utf8.h"

namespace ferrylink::logging {

// Measures from the nearest named level at or below `level`, or from DEBUG when there is none: -1
// gives "DEBUG+3", 5 gives "WARN+1" and -5 gives "DEBUG-1".
std::string LevelName(int level) {
  auto str = [](const char* base, int off) { return off == 0 ? std::string(base) : fmt::format("{}{:+d}", base, off); };
  if (level < kInfo) return str("DEBUG", level - kDebug);
  if (level < kWarn) return str("INFO", level - kInfo);
  if (level < kError) return str("WARN", level - kWarn);
  return str("ERROR", level - kError);
}

int ParseLevel(std::string_view word) {
  // Without a sign this is npos, so `name` is the whole word and the offset stays 0; "error+1"
  // splits into "error" and 1, giving level 9.
  std::size_t sign = word.find_first_of("+-");
  std::string_view name = word.substr(0, sign);
  int offset = 0;
  if (sign != std::string_view::npos) {
    std::string_view num = word.substr(sign);
    // A leading "+" is allowed by the decimal syntax; from_chars does not take it.
    std::string_view digits = num[0] == '+' ? num.substr(1) : num;
    // A bare sign is no offset. "+-3" must be caught here, because with the plus stripped
    // from_chars would accept "-3".
    if (digits.empty() || (num[0] == '+' && (digits[0] == '-' || digits[0] == '+'))) return kInfo;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    // Trailing characters or an offset too large for int discard the name too: "error+2x" gives
    // info, not error.
    if (ec != std::errc() || p != digits.data() + digits.size()) return kInfo;
  }
  int base;
  if (base::EqualFoldAscii(name, "debug")) {
    base = kDebug;
  } else if (base::EqualFoldAscii(name, "info")) {
    base = kInfo;
  } else if (base::EqualFoldAscii(name, "warn")) {
    base = kWarn;
  } else if (base::EqualFoldAscii(name, "error")) {
    base = kError;
  } else {
    return kInfo;
  }
  // A level beyond the range of levels saturates: it still drops (or keeps)
  // every record, where a wrapped sum would turn it round.
  std::int64_t level = std::int64_t{base} + offset;
  return static_cast<int>(
      std::clamp<std::int64_t>(level, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::string Redact(std::string_view s) {
  constexpr std::string_view kMask = "<redacted>";
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    // A match would begin at `start`; `j` is its first digit and `k` ends up one past its last, so
    // a plus never counts towards the six.
    std::size_t j = s[i] == '+' ? i + 1 : i;
    std::size_t k = j;
    while (k < s.size() && is_digit(s[k])) ++k;
    if (k - j >= 6) {
      out.append(kMask);
      i = k;
    } else if (k > j) {
      // A short run (with its "+", if any) stays; no match can start inside it.
      out.append(s.substr(start, k - start));
      i = k;
    } else {
      // Also takes a plus with no digit after it, so "++123456" becomes "+<redacted>".
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

// Each buffer is masked on its own, so a digit run must not be split across two calls; Log keeps
// to this by passing whole lines.
base::Result<std::size_t> RedactWriter::Write(std::string_view data) {
  base::MutexLock lock(mu_);
  std::string masked = Redact(data);
  auto r = out_->Write(masked);
  if (!r) return base::Fail(r.error());
  return data.size();
}

namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || !base::IsPrint(b)) return true;
      ++i;
      continue;
    }
    // Decoding starts only at a non-ASCII byte, and `i` moves by whole sequences, so continuation
    // bytes are not tested alone.
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    if (!d.valid || !base::IsPrint(d.rune)) return true;
    i += d.size;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out.append(s);
  }
}

// Appends " key=value" in the record syntax (bound and call attributes).
void AppendAttr(std::string& out, const Attr& a) {
  out.push_back(' ');
  AppendText(out, a.key());
  out.push_back('=');
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendText(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // Integers need no quotes, but the writer still masks them: 1234567 comes out as
          // "<redacted>".
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, base::Error>) {
          AppendText(out, v.message());
        } else {
          // Only base::Duration is left here; a type added to Attr::Value needs its own branch
          // above unless FormatDuration takes it.
          out += base::FormatDuration(v);
        }
      },
      a.value());
}

}  // namespace

struct Logger::Handler {
  Handler(base::Writer& out, int lvl, std::function<base::Instant()> clk, base::TimeZone z)
      : writer(out), level(lvl), clock(std::move(clk)), zone(z) {}
  RedactWriter writer;  // locks each write itself
  int level;
  // Called outside the writer's lock, so it must bear calls from several threads at once.
  std::function<base::Instant()> clock;
  base::TimeZone zone;
};

bool Logger::Enabled(int level) const { return handler_ && level >= handler_->level; }

void Logger::Log(int level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Also covers a logger without a handler, which the lines below dereference.
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(96 + bound_.size() + msg.size());
  line += "time=";
  line += base::FormatLogTime(handler_->clock(), handler_->zone);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  // Already quoted and led by a blank, so it is appended as it stands.
  line += bound_;
  for (const Attr& a : attrs) AppendAttr(line, a);
  line.push_back('\n');
  // A failed write is ignored: logging never stops the program.
  (void)handler_->writer.Write(line);
}

// Formats the attributes once, here, so later changes to their sources do not show. A key bound
// twice is written twice.
Logger Logger::With(std::initializer_list<Attr> attrs) const {
  if (!handler_) return *this;
  std::string bound = bound_;
  for (const Attr& a : attrs) AppendAttr(bound, a);
  return Logger(handler_, std::move(bound));
}

Logger NewTo(base::Writer& out, int level, std::function<base::Instant()> clock, base::TimeZone zone) {
  // Calling an empty std::function would throw at the first record.
  if (!clock) clock = base::Now;
  return Logger(std::make_shared<Logger::Handler>(out, level, std::move(clock), zone), std::string());
}

}  // namespace ferrylink::logging
