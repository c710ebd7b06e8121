/*
 * Checks which messages count as a turn in a conversation, how long texts are shortened, how an
 * instant maps to a day number, and the exact JSON written for messages, chats and activity.
 * Instants are built from UTC civil times through one helper, so results do not depend on the
 * machine's zone. The JSON checks go through a second helper that picks the WriteJson overload by
 * the value's type.
 */
#include "internal/model/model.h"

#include <gtest/gtest.h>

namespace ferrylink::model {
namespace {

using base::CivilTime;
using base::Instant;
using base::TimeZone;

Instant Utc(int y, int mo, int d, int h, int mi, int s = 0, std::int64_t ns = 0) {
  return TimeZone::Utc().FromCivil(CivilTime{y, mo, d, h, mi, s, ns, 0});
}

// Text and media count whoever sent them, even with empty text. A reaction counts only if it is
// from the user and its text is not empty. The system and other kinds do not count even when they
// are from the user and carry text.
TEST(CountsAsTurnTest, Table) {
  struct Case {
    const char* kind;
    bool from_me;
    const char* text;
    bool want;
  } cases[] = {
      {"text", false, "", true},     {"text", true, "hi", true},
      {"media", false, "", true},    {"reaction", true, "\xf0\x9f\x91\x8d", true},
      {"reaction", true, "", false}, {"reaction", false, "x", false},
      {"system", true, "x", false},  {"other", true, "x", false},
  };
  for (const auto& c : cases) {
    Message m{.Kind = c.kind, .Text = c.text};
    m.FromMe = c.from_me;
    EXPECT_EQ(CountsAsTurn(m), c.want) << c.kind << " " << c.from_me << " " << c.text;
  }
}

// Here n counts units, not bytes: a four-byte character repeated 200 times gives 800 bytes, which
// Shorten must still treat as 200.
std::string Repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Up to 200 code points pass unchanged. A longer text is cut to 199 and the ellipsis is added, so
// the result is again 200 long.
TEST(ShortenTest, CountsCodePoints) {
  const std::string ell = "\xe2\x80\xa6";
  EXPECT_EQ(Shorten(Repeat("a", 200)), Repeat("a", 200));
  EXPECT_EQ(Shorten(Repeat("a", 201)), Repeat("a", 199) + ell);
  // Characters outside the basic plane count once each.
  const std::string smile = "\xf0\x9f\x98\x80";
  EXPECT_EQ(Shorten(Repeat(smile, 200)), Repeat(smile, 200));
  EXPECT_EQ(Shorten(Repeat(smile, 201)), Repeat(smile, 199) + ell);
  // Invalid bytes count as one each and are replaced only when cut.
  std::string bad = "\xff" + Repeat("b", 199);
  // One invalid byte and 199 letters make exactly 200, so the text comes back untouched, bad byte
  // included.
  EXPECT_EQ(Shorten(bad), bad);
  // The extra letter forces a cut. The invalid byte becomes U+FFFD and takes one of the 199
  // places, which leaves 198 for the letters.
  EXPECT_EQ(Shorten(bad + "c"), "\xef\xbf\xbd" + Repeat("b", 198) + ell);
  EXPECT_EQ(Shorten(""), "");
}

TEST(DayTest, DependsOnZone) {
  // 2024-01-01 00:30 at UTC+01:00 is 2023-12-31 23:30 UTC.
  Instant t = Utc(2023, 12, 31, 23, 30);
  EXPECT_EQ(Day(t, TimeZone::Fixed(3600)), 19723);
  EXPECT_EQ(Day(t, TimeZone::Utc()), 19722);
  // Days before 1970 must round down: both the first and the last moment of 31 December 1969 are
  // day -1. Division that truncates towards zero would put the last one in day 0.
  EXPECT_EQ(Day(Utc(1969, 12, 31, 0, 0), TimeZone::Utc()), -1);
  EXPECT_EQ(Day(Utc(1969, 12, 31, 23, 59, 59, 999999999), TimeZone::Utc()), -1);
  EXPECT_EQ(Day(Utc(1970, 1, 1, 0, 0), TimeZone::Utc()), 0);
  // 1970-01-01 00:30 UTC is still 1969-12-31 at UTC-01:00.
  EXPECT_EQ(Day(Utc(1970, 1, 1, 0, 30), TimeZone::Fixed(-3600)), -1);
}

std::string Json(const auto& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  return w.Take();
}

TEST(ModelJsonTest, MessageAndChat) {
  Message m{.Network = "whatsapp",
            .ChatID = "1@s.whatsapp.net",
            .MessageID = "M1",
            .SenderID = "2@s.whatsapp.net",
            .FromMe = true,
            .Timestamp = Utc(2024, 5, 1, 9, 30, 0, 250000000),
            .Kind = "text",
            .Text = "a<b"};
  EXPECT_EQ(Json(m),
            R"({"network":"whatsapp","chat_id":"1@s.whatsapp.net","message_id":"M1","sender_id":"2@s.whatsapp.net",)"
            R"("from_me":true,"timestamp":"2024-05-01T09:30:00.25Z","kind":"text","text":"a\u003cb"})");

  Chat c{.Network = "whatsapp", .ChatID = "g@g.us", .Name = "G", .IsGroup = true, .UnreadCount = 3};
  // An empty list and an unset one are different values: this one is written as [], while the
  // untouched Chat further down gives null.
  c.PendingMessages = std::vector<PendingMessage>{};
  EXPECT_EQ(Json(c),
            R"({"network":"whatsapp","chat_id":"g@g.us","name":"G","is_group":true,"archived":false,"muted":false,)"
            R"("unread_count":3,"last_message_at":null,"last_message_from_me":false,"user_has_sent":false,)"
            R"("pending_messages":[],"is_self":false})");

  c.LastMessageAt = Utc(2024, 5, 1, 9, 30);
  c.PendingMessages = std::vector<PendingMessage>{{"media", ""}};
  EXPECT_NE(Json(c).find(R"("last_message_at":"2024-05-01T09:30:00Z")"), std::string::npos);
  EXPECT_NE(Json(c).find(R"("pending_messages":[{"kind":"media","text":""}])"), std::string::npos);

  EXPECT_EQ(Json(Chat{}),
            R"({"network":"","chat_id":"","name":"","is_group":false,"archived":false,"muted":false,)"
            R"("unread_count":0,"last_message_at":null,"last_message_from_me":false,"user_has_sent":false,)"
            R"("pending_messages":null,"is_self":false})");

  EXPECT_EQ(Json(ChatActivity{"1@s.whatsapp.net", {19722, 19723}}),
            R"({"chat_id":"1@s.whatsapp.net","days":[19722,19723]})");
  // A list without entries is written as [], not null.
  EXPECT_EQ(Json(std::vector<ChatActivity>{}), "[]");
}

}  // namespace
}  // namespace ferrylink::model
