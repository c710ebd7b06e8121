/*
 * Tests string escaping, a document built by nested writer calls, and the indenting of compact
 * JSON. The writer adds commas and colons from the order of the calls, so inside an object a Key
 * comes before its value.
 */
#include "internal/base/json_writer.h"

#include <gtest/gtest.h>

namespace ferrylink::base {
namespace {

std::string Encode(std::string_view s, bool html_safe) {
  std::string out;
  AppendJsonString(out, s, html_safe);
  return out;
}

// The HTML flag governs the angle brackets and the ampersand; U+2028 and U+2029 are escaped even
// without it. Invalid UTF-8 is replaced byte by byte, so the two bytes of a cut-off sequence give
// two replacement characters.
TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    bool html;
    const char* want;
  } cases[] = {
      {"plain", true, "\"plain\""},
      {"<a & b>", true, "\"\\u003ca \\u0026 b\\u003e\""},
      {"<a & b>", false, "\"<a & b>\""},
      {"q\"b\\", true, "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", true, "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x1f\x7f", 3), true, "\"\\u0000\\u001f\x7f\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       false, "\"a\\u2028b\\u2029\""},
      {"bad\xff\xfe!", true, "\"bad\\ufffd\\ufffd!\""},
      {"\xe2\x82", true, "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", true, "\"\\ufffd\\ufffd\\ufffd\""},  // encoded surrogate
      {"\xe2\x80\xa6 \xf0\x9f\x98\x80", true, "\"\xe2\x80\xa6 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in, c.html), c.want) << c.in;
}

TEST(JsonWriterTest, NestedDocumentIsCompact) {
  JsonWriter w;
  w.BeginObject();
  w.Key("v");
  w.Int(1);
  w.Key("list");
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.Null();
  w.Bool(false);
  w.EndArray();
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.Key("raw");
  w.Raw("{\"a\":1}");
  w.Key("n");
  // Written as a subtraction because 9223372036854775808 without its sign does not fit a long
  // long.
  w.Int(-9223372036854775807LL - 1);
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"v":1,"list":[{},null,false],"empty":[],"raw":{"a":1},"n":-9223372036854775808})");
}

TEST(JsonWriterTest, IndentLikeTheStandardEncoder) {
  std::string compact = R"([{"a":"x,y:{}","b":[],"c":{},"d":[1,{"e":null}]}])";
  EXPECT_EQ(IndentJson(compact, "", "  "),
            "[\n"
            "  {\n"
            "    \"a\": \"x,y:{}\",\n"
            "    \"b\": [],\n"
            "    \"c\": {},\n"
            "    \"d\": [\n"
            "      1,\n"
            "      {\n"
            "        \"e\": null\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "]");
  EXPECT_EQ(IndentJson("[]", "", "  "), "[]");
  // The escaped quote does not end the string, so the bracket after it is text and must not close
  // the array.
  EXPECT_EQ(IndentJson(R"(["a\"]"])", "", "  "), "[\n  \"a\\\"]\"\n]");
}

}  // namespace
}  // namespace ferrylink::base
