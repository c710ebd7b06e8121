#include "internal/base/flags.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "internal/base/quote.h"
#include "internal/base/utf8.h"

namespace ferrylink::base {

namespace {

enum class NumError { kSyntax, kRange };

// Underscores may only stand between digits, or between a base prefix and a
// digit, as in the language's numeric literals.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (AsciiLower(s[1]) == 'b' || AsciiLower(s[1]) == 'o' || AsciiLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = AsciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = AsciiLower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::expected<std::int64_t, NumError> ParseInt(std::string_view s0) {
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(NumError::kSyntax);
  unsigned base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? AsciiLower(s[1]) : '\0';
    base = p == 'b' ? 2 : p == 'x' ? 16 : 8;
    s.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    char l = AsciiLower(c);
    unsigned d = (l >= '0' && l <= '9') ? unsigned(l - '0') : (l >= 'a' && l <= 'z') ? unsigned(l - 'a' + 10) : 99;
    if (d >= base) return std::unexpected(NumError::kSyntax);
    // Anything beyond 2^63 is out of range for either sign.
    if (n > (kCutoff - d) / base) return std::unexpected(NumError::kRange);
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return std::unexpected(NumError::kSyntax);
  if (!neg && n == kCutoff) return std::unexpected(NumError::kRange);
  return neg ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

// Checks the whole text against the floating-point literal syntax first, so
// that strtod's own leniency (leading blanks, a partial parse) never shows.
// strtod reads the "C" locale's decimal point; the program never changes it.
std::expected<double, NumError> ParseFloat(std::string_view s0) {
  std::string_view s = s0;
  double sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  if (EqualFoldAscii(s, "inf") || EqualFoldAscii(s, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (EqualFoldAscii(s0, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  bool hex = s.size() >= 2 && s[0] == '0' && AsciiLower(s[1]) == 'x';
  if (hex) i = 2;
  bool digits = false, dot = false, underscores = false;
  for (; i < s.size(); ++i) {
    char c = AsciiLower(s[i]);
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return std::unexpected(NumError::kSyntax);
  if (i < s.size() && AsciiLower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        expDigits = true;
      }
    }
    if (!expDigits) return std::unexpected(NumError::kSyntax);
  } else if (hex) {
    return std::unexpected(NumError::kSyntax);  // a hexadecimal mantissa needs its p exponent
  }
  if (i != s.size()) return std::unexpected(NumError::kSyntax);
  if (underscores && !UnderscoreOK(s0)) return std::unexpected(NumError::kSyntax);

  std::string text;
  for (char c : s) {
    if (c != '_') text += c;
  }
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  // Underflow rounds towards zero without complaint; only overflow fails.
  if (errno == ERANGE && std::isinf(v)) return std::unexpected(NumError::kRange);
  return sign * v;
}

const char* NumErrorText(NumError e) { return e == NumError::kSyntax ? "parse error" : "value out of range"; }

// The shortest text that reads back as `v`, in plain form for exponents from
// -4 to 5 and in exponent form otherwise.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);  // "-1.25e+03"
  std::size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  std::string out;
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] == '-') {
      out += '-';
    } else if (sci[i] != '.') {
      digits += sci[i];
    }
  }
  int dp = exp + 1;  // digits before the decimal point
  int nd = static_cast<int>(digits.size());
  if (dp <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
  } else if (dp >= nd) {
    out += digits + std::string(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(dp)) + "." + digits.substr(static_cast<std::size_t>(dp));
  }
  return out;
}

}  // namespace

const Error& ErrHelp() {
  static const Error e = Error::Sentinel("flag: help requested");
  return e;
}

FlagSet::FlagSet(std::string name, Writer& output) : name_(std::move(name)), output_(output) {}

void FlagSet::Add(std::string name, Flag flag) {
  if (flags_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  flags_.emplace(std::move(name), std::move(flag));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  std::string def = value.empty() ? "" : Quote(value);
  *p = std::move(value);
  Add(std::move(name), Flag{p, std::move(usage), std::move(def)});
}

void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  Add(std::move(name), Flag{p, std::move(usage), value ? "true" : ""});
}

void FlagSet::IntVar(std::int64_t* p, std::string name, std::int64_t value, std::string usage) {
  *p = value;
  Add(std::move(name), Flag{p, std::move(usage), value == 0 ? "" : std::to_string(value)});
}

void FlagSet::FloatVar(double* p, std::string name, double value, std::string usage) {
  *p = value;
  std::string def = FormatFloat(value);
  Add(std::move(name), Flag{p, std::move(usage), def == "0" ? "" : def});
}

void FlagSet::DurationVar(Duration* p, std::string name, Duration value, std::string usage) {
  *p = value;
  Add(std::move(name), Flag{p, std::move(usage), value == Duration(0) ? "" : FormatDuration(value)});
}

void FlagSet::PrintUsage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    static constexpr const char* kKinds[] = {"string", "", "int", "float", "duration"};
    std::string_view kind = kKinds[flag.target.index()];
    if (!kind.empty()) line.append(" ").append(kind);
    // A one-letter boolean is short enough to keep its help on its line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!flag.defaultText.empty()) line += " (default " + flag.defaultText + ")";
    out += line + "\n";
  }
  (void)output_.Write(out);
}

Error FlagSet::Report(std::string message) const {
  (void)output_.Write(message + "\n");
  PrintUsage();
  return Error::New(std::move(message));
}

Error FlagSet::Parse(std::span<const std::string> args) {
  args_.assign(args.begin(), args.end());
  for (;;) {
    Result<bool> seen = ParseOne();
    if (!seen) return seen.error();
    if (!*seen) return Error();
  }
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail(Report("bad flag syntax: " + s));
  args_.erase(args_.begin());

  std::optional<std::string> value;
  if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      PrintUsage();
      return base::Fail(ErrHelp());
    }
    return base::Fail(Report("flag provided but not defined: -" + name));
  }
  Flag& flag = it->second;

  if (bool** b = std::get_if<bool*>(&flag.target)) {
    if (!value) {
      **b = true;
      return true;
    }
    std::optional<bool> v = ParseBool(*value);
    if (!v) return base::Fail(Report("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error"));
    **b = *v;
    return true;
  }

  if (!value) {
    if (args_.empty()) return base::Fail(Report("flag needs an argument: -" + name));
    value = args_.front();
    args_.erase(args_.begin());
  }
  auto invalid = [&](const char* why) {
    return base::Fail(Report("invalid value " + Quote(*value) + " for flag -" + name + ": " + why));
  };
  struct Setter {
    const std::string& text;
    const char* operator()(std::string* p) const {
      *p = text;
      return nullptr;
    }
    const char* operator()(bool*) const { return nullptr; }  // handled above
    const char* operator()(std::int64_t* p) const {
      auto v = ParseInt(text);
      if (!v) return NumErrorText(v.error());
      *p = *v;
      return nullptr;
    }
    const char* operator()(double* p) const {
      auto v = ParseFloat(text);
      if (!v) return NumErrorText(v.error());
      *p = *v;
      return nullptr;
    }
    const char* operator()(Duration* p) const {
      auto v = ParseDuration(text);
      if (!v) return "parse error";
      *p = *v;
      return nullptr;
    }
  };
  if (const char* why = std::visit(Setter{*value}, flag.target)) return invalid(why);
  return true;
}

}  // namespace ferrylink::base
