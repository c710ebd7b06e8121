/*
 * Checks how JID text is parsed and written back, with one table of inputs that must parse and one
 * of inputs that must fail. A good input is parsed, compared with the expected JID, then formatted
 * both with and without its device; a bad one is judged by its whole error message.
 */
#include "whatsapp/jid.h"

#include <gtest/gtest.h>

namespace ferrylink::whatsapp {
namespace {

TEST(JIDTest, ParseAndFormat) {
  struct Case {
    const char* in;
    JID want;
    const char* non_ad;  // String() of ToNonAD()
  } cases[] = {
      {"15551234567@s.whatsapp.net", {"15551234567", 0, "s.whatsapp.net"}, "15551234567@s.whatsapp.net"},
      {"15551234567:12@s.whatsapp.net", {"15551234567", 12, "s.whatsapp.net"}, "15551234567@s.whatsapp.net"},
      {"120363012345678901@g.us", {"120363012345678901", 0, "g.us"}, "120363012345678901@g.us"},
      {"98765432109876:3@lid", {"98765432109876", 3, "lid"}, "98765432109876@lid"},
      {"status@broadcast", {"status", 0, "broadcast"}, "status@broadcast"},
      {"1234567890@newsletter", {"1234567890", 0, "newsletter"}, "1234567890@newsletter"},
      {"@s.whatsapp.net", {"", 0, "s.whatsapp.net"}, "@s.whatsapp.net"},
      {"1:0@s.whatsapp.net", {"1", 0, "s.whatsapp.net"}, "1@s.whatsapp.net"},
  };
  for (const auto& c : cases) {
    auto got = ParseJID(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(got->ToNonAD().String(), c.non_ad) << c.in;
    // Device 0 means "no device", so it is not written back.
    std::string formatted = std::string_view(c.in) == "1:0@s.whatsapp.net" ? "1@s.whatsapp.net" : c.in;
    EXPECT_EQ(got->String(), formatted);
  }
  EXPECT_EQ(StatusBroadcastJID().String(), "status@broadcast");
  // A JID with neither user nor server formats as the empty string, while the table row with a
  // server but no user keeps its "@".
  EXPECT_EQ(JID{}.String(), "");
  EXPECT_TRUE(JID{}.IsEmpty());
}

// Each message quotes the input with escapes, so a quote, a newline and byte 1 come out as \", \n
// and \x01. A colon promises a device: nothing after it, a letter, -1 and 70000 are all refused
// alike, whereas 0 and 12 parse.
TEST(JIDTest, ParseErrors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", R"(parse jid "": missing "@")"},
      {"15551234567", R"(parse jid "15551234567": missing "@")"},
      {"15551234567@", R"(parse jid "15551234567@": empty server)"},
      {"a@b@c", R"(parse jid "a@b@c": more than one "@")"},
      {"1:x@s.whatsapp.net", R"(parse jid "1:x@s.whatsapp.net": invalid device part)"},
      {"1:@s.whatsapp.net", R"(parse jid "1:@s.whatsapp.net": invalid device part)"},
      {"1:70000@s.whatsapp.net", R"(parse jid "1:70000@s.whatsapp.net": invalid device part)"},
      {"1:-1@s.whatsapp.net", R"(parse jid "1:-1@s.whatsapp.net": invalid device part)"},
      {"say \"hi\"\n\x01", R"(parse jid "say \"hi\"\n\x01": missing "@")"},
  };
  for (const auto& c : cases) {
    auto got = ParseJID(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

}  // namespace
}  // namespace ferrylink::whatsapp
