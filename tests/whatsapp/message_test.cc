/*
 * Checks the removal of envelopes around a message and the building of an event from a
 * WebMessageInfo record. Inputs are written as protobuf text and turned into messages by Parse,
 * then the results are compared with table rows. The tests for records cover who the sender is,
 * how timestamps are converted and limited, and which records are refused. ParseWebMessage also
 * returns its content already unwrapped.
 */
#include "whatsapp/message.h"

#include <gtest/gtest.h>

#include "tests/whatsapp/proto_text.h"

namespace ferrylink::whatsapp {
namespace {

using testing::Parse;

// Unwrapping goes on until no envelope is left, as the nested row shows with three layers. Two
// things must survive it: a protocol_message of type MESSAGE_EDIT, which keeps its own
// edited_message, and an envelope without an inner message, which is returned unchanged rather
// than as an empty message.
TEST(UnwrapMessageTest, RemovesEveryEnvelope) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", R"(conversation: "hi")", R"(conversation: "hi")"},
      {"device sent", R"(device_sent_message { destination_jid: "1@s.whatsapp.net" message { conversation: "hi" } })",
       R"(conversation: "hi")"},
      {"ephemeral", R"(ephemeral_message { message { image_message { caption: "c" } } })",
       R"(image_message { caption: "c" })"},
      {"view once", R"(view_once_message { message { video_message { caption: "v" } } })",
       R"(video_message { caption: "v" })"},
      {"view once v2", R"(view_once_message_v2 { message { image_message { caption: "i" } } })",
       R"(image_message { caption: "i" })"},
      {"edit envelope",
       R"(edited_message { message { protocol_message { key { id: "A1" } type: MESSAGE_EDIT
            edited_message { conversation: "new" } } } })",
       R"(protocol_message { key { id: "A1" } type: MESSAGE_EDIT edited_message { conversation: "new" } })"},
      {"nested",
       R"(device_sent_message { message { ephemeral_message { message { view_once_message_v2 {
            message { image_message { caption: "deep" } } } } } } })",
       R"(image_message { caption: "deep" })"},
      {"inner context info kept",
       R"(ephemeral_message { message { conversation: "x" message_context_info { message_secret: "s" } } })",
       R"(conversation: "x" message_context_info { message_secret: "s" })"},
      {"empty envelope stays", R"(ephemeral_message { })", R"(ephemeral_message { })"},
  };
  for (const auto& c : cases) {
    waproto::Message got = UnwrapMessage(Parse<waproto::Message>(c.in));
    // Comparing the debug text avoids needing an equality operator, which protobuf messages lack,
    // and prints both sides on failure.
    EXPECT_EQ(got.ShortDebugString(), Parse<waproto::Message>(c.want).ShortDebugString()) << c.name;
  }
}

TEST(ParseWebMessageTest, BuildsTheLiveEvent) {
  // The own id carries device 7, yet the sender expected for the user's own message has device 0,
  // as for group participants.
  const JID own{"15550000001", 7, "s.whatsapp.net"};
  const JID group{"120363000000000001", 0, "g.us"};
  const JID person{"15550000002", 0, "s.whatsapp.net"};
  struct Case {
    const char* name;
    // The chat is passed in apart from the record, whose key may leave out remote_jid, as M2 does.
    JID chat;
    const char* record;
    JID sender;
    bool from_me;
    // False for the rows whose record has no message, only a stub type; these still parse, with
    // the content left unset.
    bool has_content;
  } cases[] = {
      {"incoming one-to-one", person,
       R"(key { remote_jid: "15550000002@s.whatsapp.net" id: "M1" } message { conversation: "hi" }
          message_timestamp: 1700000000 push_name: "Bob")",
       person, false, true},
      {"own message uses own id without device", person,
       R"(key { from_me: true id: "M2" } message { conversation: "yo" } message_timestamp: 1700000000)",
       JID{"15550000001", 0, "s.whatsapp.net"}, true, true},
      {"group participant from key, without device", group,
       R"(key { id: "M3" participant: "15550000003:2@s.whatsapp.net" } message { conversation: "g" }
          message_timestamp: 1700000000)",
       JID{"15550000003", 0, "s.whatsapp.net"}, false, true},
      {"group participant from record", group,
       R"(key { id: "M4" } participant: "1234@lid" message_timestamp: 1700000000 message_stub_type: 20)",
       JID{"1234", 0, "lid"}, false, false},
      {"group participant from record, without device", group,
       R"(key { id: "M7" } participant: "1234:3@lid" message { conversation: "g" } message_timestamp: 1700000000)",
       JID{"1234", 0, "lid"}, false, true},
      {"stub in one-to-one without content", person,
       R"(key { id: "M5" } message_timestamp: 1700000000 message_stub_type: 2)", person, false, false},
  };
  for (const auto& c : cases) {
    auto got = ParseWebMessage(c.chat, Parse<waproto::WebMessageInfo>(c.record), own);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->info.chat, c.chat) << c.name;
    EXPECT_EQ(got->info.sender, c.sender) << c.name;
    EXPECT_EQ(got->info.is_from_me, c.from_me) << c.name;
    EXPECT_EQ(got->info.is_group, c.chat.server == "g.us") << c.name;
    // The record gives seconds: 1700000000 becomes 1700000000000 milliseconds.
    EXPECT_EQ(got->info.timestamp, base::FromUnixMillis(1700000000000)) << c.name;
    EXPECT_EQ(got->content.has_value(), c.has_content) << c.name;
  }

  // This record has no timestamp and no remote_jid and still parses; the text comes back without
  // its ephemeral envelope.
  auto wrapped = ParseWebMessage(person, Parse<waproto::WebMessageInfo>(R"(key { id: "M6" } push_name: "Bob"
          message { ephemeral_message { message { extended_text_message { text: "t" } } } })"),
                                 own);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->info.id, "M6");
  EXPECT_EQ(wrapped->info.push_name, "Bob");
  EXPECT_EQ(wrapped->content->ShortDebugString(), R"(extended_text_message { text: "t" })");
}

// Counted in nanoseconds, 9223372036 seconds make 9223372036000000000, just under the int64 limit
// of 9223372036854775807, while one second more would pass it. Larger values give Instant::max()
// and not an error, so a record with an absurd time still parses.
TEST(ParseWebMessageTest, FarOffTimestampsSaturate) {
  const JID person{"15550000002", 0, "s.whatsapp.net"};
  struct Case {
    const char* record;
    base::Instant want;
  } cases[] = {
      // 9999-12-31T23:59:59Z, beyond the last instant that can be held.
      {R"(key { id: "F1" } message_timestamp: 253402300799)", base::Instant::max()},
      // The largest value the field holds, far beyond every int64 product.
      {R"(key { id: "F2" } message_timestamp: 18446744073709551615)", base::Instant::max()},
      // Milliseconds sent where seconds belong.
      {R"(key { id: "F3" } message_timestamp: 1700000000000)", base::Instant::max()},
      // The last whole second that still fits.
      {R"(key { id: "F4" } message_timestamp: 9223372036)", base::FromUnixMillis(9223372036000)},
  };
  for (const auto& c : cases) {
    // No own id is needed here, because none of these records is marked as sent by the user.
    auto got = ParseWebMessage(person, Parse<waproto::WebMessageInfo>(c.record), std::nullopt);
    ASSERT_TRUE(got) << c.record << ": " << got.error().message();
    EXPECT_EQ(got->info.timestamp, c.want) << c.record;
  }
}

// The key is checked before the id and the id before the participant, and the error names the
// record only once an id is known, as in "parse web message G1". In a group the sender of someone
// else's message comes from the participant, so a missing or unreadable one is an error.
TEST(ParseWebMessageTest, Errors) {
  const JID group{"120363000000000001", 0, "g.us"};
  struct Case {
    const char* record;
    const char* err;
  } cases[] = {
      {R"(message { conversation: "x" })", "parse web message: record has no message key"},
      {R"(key { remote_jid: "120363000000000001@g.us" })", "parse web message: record has no message id"},
      {R"(key { id: "G1" } message { conversation: "x" })", "parse web message G1: group message without participant"},
      {R"(key { id: "G2" participant: "nobody" })", R"(parse web message G2: parse jid "nobody": missing "@")"},
  };
  for (const auto& c : cases) {
    auto got = ParseWebMessage(group, Parse<waproto::WebMessageInfo>(c.record), std::nullopt);
    ASSERT_FALSE(got) << c.record;
    EXPECT_EQ(got.error().message(), c.err);
  }
  // The user's own group message needs no participant.
  EXPECT_TRUE(ParseWebMessage(group, Parse<waproto::WebMessageInfo>(R"(key { id: "G3" from_me: true })"),
                              JID{"1", 0, "s.whatsapp.net"}));
}

}  // namespace
}  // namespace ferrylink::whatsapp
