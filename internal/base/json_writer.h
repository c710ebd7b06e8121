// A small JSON encoder whose output is exact: members in the order they are
// written, compact form (an indented form is made from it by IndentJson),
// strings escaped like the wire expects:
//   - '"', '\\' and control characters escaped (\n \r \t \b \f short, the
//     rest as \u00XX);
//   - with HTML-safe escaping on, '<', '>' and '&' as \u003c \u003e \u0026;
//   - U+2028 and U+2029 always as \u2028 and \u2029;
//   - bytes that are not valid UTF-8 as \ufffd.
//
// Not thread-safe; one writer per encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ferrylink::base {

class JsonWriter {
 public:
  enum class Html { kSafe, kRaw };
  explicit JsonWriter(Html html = Html::kSafe) : html_safe_(html == Html::kSafe) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name; the next call writes its value.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Bool(bool v);
  void Null();
  // An already encoded JSON value, copied unchanged.
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  bool html_safe_;
  bool first_ = true;       // no element written yet in the current container
  bool after_key_ = false;  // a member name was just written
};

// Appends `s` as a JSON string literal (with quotes) using the rules above.
void AppendJsonString(std::string& out, std::string_view s, bool html_safe);

// Re-formats compact, valid JSON with one line per element, `prefix` at the
// start of every new line and `indent` once per nesting level; ": " between
// a name and its value; empty objects and arrays stay "{}" and "[]".
std::string IndentJson(std::string_view compact, std::string_view prefix, std::string_view indent);

}  // namespace ferrylink::base
