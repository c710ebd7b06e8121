/*
 * Checks how request payloads are decoded into typed records. The tests list payloads with the
 * record expected, or with none where decoding must fail, and a shared template runs them through
 * DecodeRequest for the record type. Across the record types the same rules are tried: member
 * names match in any letter case, unknown members are ignored, the last of repeated members wins,
 * and a wrong type refuses the whole payload. What null does depends on the type of the field.
 */
#include "internal/protocol/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ferrylink::protocol {
namespace {

// Each case: a payload and the record it decodes to, or nullopt for the
// "invalid payload" error.
template <class Request>
struct Case {
  std::string payload;
  std::optional<Request> want;
};

// Whole records are compared, so members absent from the payload must have their default values
// too.
template <class Request>
void Check(const std::vector<Case<Request>>& cases) {
  for (const auto& c : cases) {
    base::Result<Request> got = DecodeRequest<Request>(c.payload);
    if (c.want) {
      // A failed ASSERT returns from Check, so the dereference below is reached only with a value;
      // the remaining cases of that table are then not run.
      ASSERT_TRUE(got.has_value()) << c.payload << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.payload;
    } else {
      ASSERT_FALSE(got.has_value()) << c.payload;
      // The message is the same for a syntax error, a wrong type and a number out of range.
      EXPECT_EQ(got.error().message(), "bad_request: invalid payload") << c.payload;
      EXPECT_EQ(base::FindCoded(got.error()).code(), "bad_request");
    }
  }
}

TEST(DecodeRequestTest, ListChats) {
  using R = ListChatsRequest;
  // The whole payload may be null and then gives the defaults. Decoding does not judge the limit's
  // size or sign, so -3 is accepted; only the 64-bit range is enforced. The smallest value is
  // written as a subtraction because 9223372036854775808 does not fit a long long before the minus
  // is applied.
  Check<R>({
      {"{}", R{}},
      {"null", R{}},
      {" { } ", R{}},
      {R"({"include_archived":true,"limit":20})", R{true, 20}},
      {R"({"Include_Archived":true,"LIMIT":3})", R{true, 3}},
      {R"({"limit":-3,"extra":[1,{"a":"b"}],"big":1e999})", R{false, -3}},
      // Repeated members: the last wins, across letter case; null keeps.
      {R"({"limit":1,"Limit":2,"limit":3})", R{false, 3}},
      {R"({"LIMIT":1,"limit":2,"Limit":3})", R{false, 3}},
      {R"({"limit":5,"limit":null})", R{false, 5}},
      {R"({"include_archived":null,"limit":null})", R{}},
      // Integers: literals only, within 64 bits.
      {R"({"limit":9223372036854775807})", R{false, 9223372036854775807LL}},
      {R"({"limit":-9223372036854775808})", R{false, -9223372036854775807LL - 1}},
      {R"({"limit":-0})", R{}},
      {R"({"limit":9223372036854775808})", std::nullopt},
      {R"({"limit":-9223372036854775809})", std::nullopt},
      {R"({"limit":1.0})", std::nullopt},
      {R"({"limit":1e0})", std::nullopt},
      {R"({"limit":1.5})", std::nullopt},
      {R"({"limit":1e400})", std::nullopt},
      {R"({"limit":"5"})", std::nullopt},
      {R"({"limit":[5]})", std::nullopt},
      {R"({"include_archived":"true"})", std::nullopt},
      {R"({"include_archived":1})", std::nullopt},
      // Not an object, or more than one value.
      {"[]", std::nullopt},
      {R"("x")", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
      {"{} x", std::nullopt},
      {"{}{}", std::nullopt},
      {R"({"limit":1,})", std::nullopt},
  });
}

TEST(DecodeRequestTest, GetMessages) {
  using R = GetMessagesRequest;
  // "before" is taken as plain text: "b" decodes although it is no timestamp. A later null leaves
  // the chat id "c" in place, and a missing limit is 0.
  Check<R>({
      {R"({"chat_id":"1@s.whatsapp.net","limit":50,"before":"2024-05-01T09:30:00Z"})",
       R{"1@s.whatsapp.net", 50, "2024-05-01T09:30:00Z"}},
      {R"({"CHAT_ID":"c","Before":"b"})", R{"c", 0, "b"}},
      {R"({"chat_id":"c","chat_id":null})", R{"c", 0, ""}},
      {R"({"chat_id":5})", std::nullopt},
      {R"({"before":false})", std::nullopt},
      {R"({"chat_id":{}})", std::nullopt},
  });
}

TEST(DecodeRequestTest, GetActivity) {
  using R = GetActivityRequest;
  using V = std::vector<std::string>;
  // A repeated list replaces the earlier one instead of adding to it, so ["a","b"] followed by
  // ["c"] gives just "c". Null empties the list, unlike a string field, which keeps its value, and
  // a null element becomes an empty string. The long s matches "s", but the sharp s (bytes C3 9F)
  // does not, so that member is unknown and ignored.
  Check<R>({
      {R"({"chat_ids":["a","b"],"since":"t"})", R{V{"a", "b"}, "t"}},
      {R"({"chat_ids":[]})", R{}},
      {R"({"chat_ids":[null,"a",null]})", R{V{"", "a", ""}, ""}},
      {R"({"chat_ids":["a","b"],"Chat_IDs":["c"]})", R{V{"c"}, ""}},
      {R"({"chat_ids":["a"],"chat_ids":null})", R{}},
      // Letter case as Unicode folds it: U+017F is a long s.
      {"{\"chat_id\xC5\xBF\":[\"a\"],\"\xC5\xBFince\":\"t\"}", R{V{"a"}, "t"}},
      {"{\"chat_id\xC3\x9F\":[\"a\"]}", R{}},
      {R"({"chat_ids":["a",1]})", std::nullopt},
      {R"({"chat_ids":"a"})", std::nullopt},
      {R"({"chat_ids":[["a"]]})", std::nullopt},
      {R"({"chat_ids":[{}]})", std::nullopt},
      {R"({"chat_ids":[true]})", std::nullopt},
  });
}

TEST(DecodeRequestTest, ArchiveChatKeepsWhetherArchivedWasGiven) {
  using R = ArchiveChatRequest;
  // A missing "archived" and an explicit false must stay distinguishable, so the field is
  // optional. Here null does not keep the earlier value but clears it: true followed by null ends
  // as not given.
  Check<R>({
      {R"({"chat_id":"c"})", R{"c", std::nullopt}},
      {R"({"chat_id":"c","archived":false})", R{"c", false}},
      {R"({"archived":true})", R{"", true}},
      {R"({"archived":null})", R{"", std::nullopt}},
      {R"({"archived":true,"ARCHIVED":null})", R{"", std::nullopt}},
      {R"({"archived":null,"archived":false})", R{"", false}},
      {R"({"archived":"false"})", std::nullopt},
      {R"({"archived":0})", std::nullopt},
  });
}

TEST(DecodeRequestTest, SendTextStrings) {
  using R = SendTextRequest;
  const std::string fffd = "\xEF\xBF\xBD";
  Check<R>({
      {R"({"chat_id":"c","text":"hi <b> & \"q\" \u00e9\n"})", R{"c", "hi <b> & \"q\" \xC3\xA9\n"}},
      {R"({"text":"a\u0000b"})", R{"", std::string("a\0b", 3)}},
      {R"({"text":"\u2028"})", R{"", "\xE2\x80\xA8"}},
      // Invalid UTF-8 and lone surrogates read as U+FFFD, byte by byte.
      {R"({"text":"a)" + std::string("\xFF") + R"(b"})", R{"", "a" + fffd + "b"}},
      {"{\"text\":\"\xED\xA0\x80\"}", R{"", fffd + fffd + fffd}},
      {"{\"text\":\"\xC3\"}", R{"", fffd}},
      {R"({"text":"\ud800"})", R{"", fffd}},
      {R"({"text":"\udc00\ud800"})", R{"", fffd + fffd}},
      {R"({"text":"\ud800\u0041"})", R{"", fffd + "A"}},
      {R"({"text":"\uD83D\uDE00"})", R{"", "\xF0\x9F\x98\x80"}},
      // Still refused: raw control characters, broken escapes, bytes
      // outside strings.
      {"{\"text\":\"a\tb\"}", std::nullopt},
      {R"({"text":"\x41"})", std::nullopt},
      {R"({"text":"\ud800\u12"})", std::nullopt},
      {"{\"text\":\"a\"\xFF}", std::nullopt},
      {"{\"text\":\"a\xFF\",\"chat_id\":3}", std::nullopt},
      {R"({"text":123})", std::nullopt},
  });
}

}  // namespace
}  // namespace ferrylink::protocol
