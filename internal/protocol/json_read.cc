#include "internal/protocol/json_read.h"

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"

namespace ferrylink::protocol {

namespace {

using Json = nlohmann::json;

// Standard decoders refuse deeper nesting; the limit also bounds our state.
constexpr int kMaxDepth = 10000;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where the parser has read up to, so that a member's raw text can be cut
// out of the input in the same pass.
struct Cursor {
  const char* begin = nullptr;
  const char* at = nullptr;  // just after the last character handed out

  std::size_t pos() const { return static_cast<std::size_t>(at - begin); }
};

// An input iterator that reports every step to a Cursor.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, Cursor* cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    cursor_->at = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  Cursor* cursor_;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

bool OverflowsDouble(std::string_view number) {
  if (!IsJsonNumber(number)) return false;
  std::string copy(number);
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at `at`, or -1.
int EscapedUnit(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    int h = HexDigit(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The parser refuses some text that a standard decoder reads: invalid UTF-8
// and \u escapes of lone surrogates inside strings (both read as U+FFFD),
// and numbers beyond the range of a double (fine wherever nothing converts
// them). Rewrites exactly those spots, leaving all else as it is; nullopt
// when there is none, so a failed parse stays failed.
std::optional<std::string> Repair(std::string_view in) {
  std::string out;
  std::size_t copied = 0;  // in[0, copied) is already in `out`
  bool changed = false;
  auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    out.append(in, copied, from - copied);
    out.append(with);
    copied = to;
    changed = true;
  };
  bool in_string = false;
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (!in_string) {
      if (c == '-' || IsDigit(c)) {
        std::size_t j = i + 1;
        while (j < in.size() && (IsDigit(in[j]) || std::string_view("+-.eE").find(in[j]) != std::string_view::npos)) {
          ++j;
        }
        // A float literal still, so that an integer field refuses it as it
        // would refuse the original.
        if (OverflowsDouble(in.substr(i, j - i))) replace(i, j, "0e0");
        i = j;
        continue;
      }
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      int unit = EscapedUnit(in, i);
      if (unit < 0xD800 || unit > 0xDFFF) {
        i += unit < 0 ? 2 : 6;  // a broken escape fails the parse anyway
        continue;
      }
      int next = EscapedUnit(in, i + 6);
      if (unit < 0xDC00 && next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
      replace(i, i + 6, "\\ufffd");  // the next escape is read on its own
      i += 6;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      base::DecodedRune d = base::DecodeRune(in.substr(i));
      if (!d.valid) replace(i, i + 1, "\xEF\xBF\xBD");
      i += d.size;
    } else {
      ++i;
    }
  }
  if (!changed) return std::nullopt;
  out.append(in, copied);
  return out;
}

template <class Sax>
bool RunSax(std::string_view text, Sax& sax) {
  sax.Reset();
  sax.cursor.begin = sax.cursor.at = text.data();
  TrackingIterator first(text.data(), &sax.cursor);
  TrackingIterator last(text.data() + text.size(), &sax.cursor);
  return Json::sax_parse(first, last, &sax);
}

template <class Sax>
bool Parse(std::string_view json, Sax& sax) {
  // The parser skips a leading byte-order mark; a standard decoder does not.
  if (json.starts_with(kByteOrderMark)) return false;
  if (RunSax(json, sax)) return true;
  std::optional<std::string> repaired = Repair(json);
  return repaired && RunSax(*repaired, sax);
}

// Case-insensitive name match under Unicode simple case folding. `name` is
// ASCII, and the only non-ASCII characters that fold to ASCII letters are
// U+017F (s) and U+212A (k).
bool EqualFold(std::string_view name, std::string_view key) {
  auto lower = [](char32_t r) { return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r; };
  std::size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    base::DecodedRune d = base::DecodeRune(key.substr(i));
    i += d.size;
    char32_t r = d.rune == 0x17F ? U's' : d.rune == 0x212A ? U'k' : d.rune;
    if (lower(r) != lower(static_cast<unsigned char>(n))) return false;
  }
  return i == key.size();
}

// Fills the fields of one object from the parser's events.
class FieldSax {
 public:
  explicit FieldSax(std::span<const JsonField> fields) : fields_(fields) {}

  Cursor cursor;

  void Reset() {
    for (const JsonField& f : fields_) {
      std::visit(
          [](auto target) {
            if constexpr (std::is_same_v<decltype(target), RawField>) {
              target.text->clear();
            } else {
              *target = {};
            }
          },
          f.target);
    }
    depth_ = 0;
    field_ = nullptr;
    list_ = nullptr;
    raw_ = nullptr;
  }

  bool null() {
    if (InList()) {
      list_->emplace_back();
      return true;
    }
    if (!AtField()) return true;  // also a null document
    if (auto* p = Target<std::optional<bool>>()) p->reset();
    if (auto* p = Target<std::optional<double>>()) p->reset();
    if (auto* p = Target<std::vector<std::string>>()) p->clear();
    KeepRaw(false);
    return true;  // plain fields keep their value
  }

  bool boolean(bool v) {
    if (!ScalarAllowed()) return false;
    if (!AtField()) return true;
    if (auto* p = Target<bool>()) {
      *p = v;
      return true;
    }
    if (auto* p = Target<std::optional<bool>>()) {
      *p = v;
      return true;
    }
    return KeepRaw(false);
  }

  bool number_integer(Json::number_integer_t v) {
    if (Number(static_cast<double>(v))) return true;
    return Integer(v, true);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (Number(static_cast<double>(v))) return true;
    return Integer(static_cast<std::int64_t>(v), v <= std::numeric_limits<std::int64_t>::max());
  }

  bool number_float(Json::number_float_t v, const Json::string_t&) {
    if (!ScalarAllowed()) return false;
    if (Number(v)) return true;
    return !AtField() || KeepRaw(true);
  }

  bool string(Json::string_t& s) {
    if (InList()) {
      list_->push_back(std::move(s));
      return true;
    }
    if (!ScalarAllowed()) return false;
    if (!AtField()) return true;
    if (auto* p = Target<std::string>()) {
      *p = std::move(s);
      return true;
    }
    return KeepRaw(false);
  }

  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (depth_ > 0 && !ContainerAllowed(false)) return false;
    return Enter();
  }

  bool start_array(std::size_t) {
    if (depth_ == 0 || !ContainerAllowed(true)) return false;
    return Enter();
  }

  bool end_object() { return Leave(); }
  bool end_array() { return Leave(); }

  bool key(Json::string_t& k) {
    if (depth_ == 1) {
      field_ = Match(k);
      key_end_ = cursor.pos();
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // The value being read belongs to a field (not to an ignored member).
  bool AtField() const { return depth_ == 1 && field_ != nullptr; }
  // The value being read is an element of a string list field.
  bool InList() const { return list_ != nullptr && depth_ == 2; }
  // Only objects and null may stand at the top; lists take strings and null.
  bool ScalarAllowed() const { return depth_ > 0 && !InList(); }

  bool ContainerAllowed(bool array) {
    if (InList()) return false;
    if (!AtField()) return true;
    if (auto* raw = std::get_if<RawField>(&field_->target)) {
      raw_ = raw->text;
      return true;
    }
    auto* list = std::get_if<std::vector<std::string>*>(&field_->target);
    if (!array || list == nullptr) return false;
    list_ = *list;
    list_->clear();  // a repeated member replaces the whole list
    return true;
  }

  bool Enter() { return ++depth_ <= kMaxDepth; }

  bool Leave() {
    if (--depth_ == 1) {
      list_ = nullptr;
      if (raw_ != nullptr) {
        *raw_ = Slice(cursor.pos(), false);
        raw_ = nullptr;
      }
    }
    return true;
  }

  // Stores a number in the current field when that takes any number.
  bool Number(double v) {
    if (!ScalarAllowed() || !AtField()) return false;
    auto* p = Target<std::optional<double>>();
    if (p == nullptr) return false;
    *p = v;
    return true;
  }

  bool Integer(std::int64_t v, bool in_range) {
    if (!ScalarAllowed()) return false;
    if (!AtField()) return true;
    if (auto* p = Target<std::int64_t>()) {
      *p = v;
      return in_range;
    }
    return KeepRaw(true);
  }

  // The current field's target when it is of type T, else null.
  template <class T>
  T* Target() const {
    T* const* p = std::get_if<T*>(&field_->target);
    return p != nullptr ? *p : nullptr;
  }

  // Keeps the value just read as the current field's text if the field is a
  // raw one; false (the value does not fit) otherwise.
  bool KeepRaw(bool number) {
    auto* raw = std::get_if<RawField>(&field_->target);
    if (raw == nullptr) return false;
    *raw->text = Slice(cursor.pos(), number);
    return true;
  }

  // The current member's value: the text between its name and `end`, less
  // the separator; a number also less the character read past its end.
  std::string Slice(std::size_t end, bool number) const {
    std::string_view v(cursor.begin + key_end_, end - key_end_);
    v.remove_prefix(std::min(v.find_first_not_of(" \t\r\n:"), v.size()));
    while (number && !v.empty() && !IsDigit(v.back())) v.remove_suffix(1);
    return std::string(v);
  }

  const JsonField* Match(std::string_view k) const {
    for (const JsonField& f : fields_) {
      if (f.name == k) return &f;
    }
    for (const JsonField& f : fields_) {
      if (EqualFold(f.name, k)) return &f;
    }
    return nullptr;
  }

  std::span<const JsonField> fields_;
  int depth_ = 0;                             // open objects and arrays
  const JsonField* field_ = nullptr;          // field of the current top-level member, if any
  std::size_t key_end_ = 0;                   // input position after that member's name
  std::vector<std::string>* list_ = nullptr;  // list being filled
  std::string* raw_ = nullptr;                // raw field whose object or array is open
};

// Writes the parser's events back out as compact JSON.
class CompactSax {
 public:
  Cursor cursor;

  void Reset() {
    out_ = base::JsonWriter(base::JsonWriter::Html::kSafe);
    depth_ = 0;
  }
  std::string Take() { return out_.Take(); }

  bool null() { return out_.Null(), true; }
  bool boolean(bool v) { return out_.Bool(v), true; }
  bool number_integer(Json::number_integer_t v) { return out_.Int(v), true; }
  bool number_unsigned(Json::number_unsigned_t v) { return out_.Uint(v), true; }
  bool number_float(Json::number_float_t, const Json::string_t& literal) {
    // The parser swaps in the locale's decimal point; the wire wants '.'.
    std::string s = literal;
    for (char& c : s) {
      if (!IsDigit(c) && c != 'e' && c != 'E' && c != '+' && c != '-') c = '.';
    }
    return out_.Raw(s), true;
  }
  bool string(Json::string_t& s) { return out_.String(s), true; }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return out_.BeginObject(), ++depth_ <= kMaxDepth; }
  bool start_array(std::size_t) { return out_.BeginArray(), ++depth_ <= kMaxDepth; }
  bool end_object() { return out_.EndObject(), --depth_, true; }
  bool end_array() { return out_.EndArray(), --depth_, true; }
  bool key(Json::string_t& k) { return out_.Key(k), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  base::JsonWriter out_;
  int depth_ = 0;
};

}  // namespace

bool DecodeJsonObject(std::string_view json, std::span<const JsonField> fields) {
  FieldSax sax(fields);
  return Parse(json, sax);
}

base::Result<std::string> CompactJson(std::string_view json) {
  CompactSax sax;
  if (!Parse(json, sax)) return base::Fail(base::Error::New("invalid JSON text"));
  return sax.Take();
}

}  // namespace ferrylink::protocol
