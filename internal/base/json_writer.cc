#include "internal/base/json_writer.h"

#include <fmt/format.h>

#include "internal/base/utf8.h"

namespace ferrylink::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void AppendU4(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHex[(v >> 12) & 0xF]);
  out.push_back(kHex[(v >> 8) & 0xF]);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}
}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool html_safe) {
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool plain = b >= 0x20 && b != '"' && b != '\\' && !(html_safe && (b == '<' || b == '>' || b == '&'));
      if (plain) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          AppendU4(out, b);
      }
      ++i;
      start = i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      i += d.size;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s, start, i - start);
      AppendU4(out, static_cast<unsigned>(d.rune));
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
  } else if (!first_) {
    out_.push_back(',');
  }
  first_ = false;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_ = true;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  first_ = false;
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_ = true;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  first_ = false;
}

void JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJsonString(out_, name, html_safe_);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s, html_safe_);
}

void JsonWriter::Int(std::int64_t v) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::Uint(std::uint64_t v) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

std::string IndentJson(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool need_indent = false;  // an opening bracket was just written
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(prefix);
    for (int k = 0; k < d; ++k) out.append(indent);
  };
  for (std::size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline(depth);
    }
    if (c == '"') {
      // Copy the whole string literal.
      std::size_t j = i + 1;
      while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
      out.append(src, i, j + 1 - i);
      i = j;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        need_indent = true;
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // "{}" or "[]"
        } else {
          --depth;
          newline(depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace ferrylink::base
