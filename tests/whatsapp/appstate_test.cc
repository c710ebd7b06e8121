/*
 * Checks both directions of app state translation: BuildArchive's outgoing patch, and
 * AppStateEventFromWire's typed event or error for an incoming one. Inputs and expected patches
 * are protobuf text that Parse turns into messages, so each case reads as the wire content.
 * Outgoing patches are compared whole, after the send time, which changes on every run, has been
 * checked and removed.
 */
#include "whatsapp/appstate.h"

#include <gtest/gtest.h>

#include "tests/whatsapp/proto_text.h"

namespace ferrylink::whatsapp {
namespace {

using testing::Parse;

// The patch with its send time checked and then cleared, for whole comparison.
std::string WithoutSendTime(waproto::AppStatePatch patch, base::Instant before, base::Instant after) {
  auto* value = patch.mutable_mutations(0)->mutable_value();
  // Both bounds are cut to milliseconds like the stamp itself, so a patch built within the same
  // millisecond passes. A missing stamp reads as 0 and fails here.
  EXPECT_GE(value->timestamp(), base::UnixMillis(before));
  EXPECT_LE(value->timestamp(), base::UnixMillis(after));
  // Works on the by-value copy, so the caller's patch keeps its time. The expected texts carry no
  // send time, so leaving it in would make every comparison fail.
  value->clear_timestamp();
  return patch.ShortDebugString();
}

TEST(BuildArchiveTest, Patches) {
  const JID group{"120363000000000001", 0, "g.us"};
  waproto::MessageKey key = Parse<waproto::MessageKey>(
      R"(remote_jid: "120363000000000001@g.us" id: "ABC" participant: "15550000002@s.whatsapp.net")");
  // In the first case 1700000000500 ms must become 1700000000 in both timestamp fields: whole
  // seconds, with the half second dropped rather than rounded up. With neither time nor key, the
  // action must have no message_range at all.
  struct Case {
    const char* name;
    bool archived;
    std::optional<base::Instant> time;
    std::optional<waproto::MessageKey> key;
    const char* want;
  } cases[] = {
      {"archive with last message", true, base::FromUnixMillis(1700000000500), key,
       R"(type: "regular_low" mutations { index: "archive" index: "120363000000000001@g.us" version: 3
          value { archive_chat_action { archived: true message_range { last_message_timestamp: 1700000000
          messages { key { remote_jid: "120363000000000001@g.us" id: "ABC"
          participant: "15550000002@s.whatsapp.net" } timestamp: 1700000000 } } } } })"},
      {"unarchive without last message", false, std::nullopt, std::nullopt,
       R"(type: "regular_low" mutations { index: "archive" index: "120363000000000001@g.us" version: 3
          value { archive_chat_action { } } })"},
  };
  for (const auto& c : cases) {
    // BuildArchive is given no send time, so the clock is read on either side of the call to bound
    // the one it writes.
    base::Instant before = base::Now();
    waproto::AppStatePatch got = BuildArchive(group, c.archived, c.time, c.key);
    base::Instant after = base::Now();
    // The expected text is parsed and printed again, so its line breaks and spacing don't matter.
    EXPECT_EQ(WithoutSendTime(got, before, after), Parse<waproto::AppStatePatch>(c.want).ShortDebugString()) << c.name;
  }
}

TEST(AppStateEventFromWireTest, TypedEvents) {
  const JID chat{"15550000002", 0, "s.whatsapp.net"};
  const auto t = base::FromUnixMillis(1700000000123);

  auto ev = [](const char* text) { return AppStateEventFromWire(Parse<waproto::AppStateEvent>(text)); };

  auto archive = ev(R"(index: "archive" index: "15550000002@s.whatsapp.net"
                       value { timestamp: 1700000000123 archive_chat_action { archived: true } })");
  ASSERT_TRUE(archive);
  // std::get throws when the variant holds another type, so it also checks which event was made.
  // The reference points into `archive`, which must outlive it.
  auto& a = std::get<events::Archive>(*archive);
  EXPECT_EQ(a.jid, chat);
  EXPECT_EQ(a.timestamp, t);
  ASSERT_TRUE(a.action);
  EXPECT_TRUE(a.action->archived());

  // Absent action and absent time stay absent.
  auto mute = ev(R"(index: "mute" index: "15550000002@s.whatsapp.net")");
  ASSERT_TRUE(mute);
  EXPECT_FALSE(std::get<events::Mute>(*mute).action);
  EXPECT_FALSE(std::get<events::Mute>(*mute).timestamp);

  auto read = ev(R"(index: "markChatAsRead" index: "1@g.us" value { mark_chat_as_read_action { read: true } })");
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::get<events::MarkChatAsRead>(*read).action->read());

  auto del = ev(R"(index: "deleteChat" index: "2@lid" index: "1" value { delete_chat_action {
                   message_range { last_message_timestamp: 1700000000 } } })");
  ASSERT_TRUE(del);
  EXPECT_EQ(std::get<events::DeleteChat>(*del).jid, (JID{"2", 0, "lid"}));
  EXPECT_EQ(std::get<events::DeleteChat>(*del).action->message_range().last_message_timestamp(), 1700000000);

  // The value holds a time but no action, so each must be carried over independently of the other.
  auto clear = ev(R"(index: "clearChat" index: "15550000002@s.whatsapp.net" index: "1" index: "0"
                     value { timestamp: 5 })");
  ASSERT_TRUE(clear);
  EXPECT_EQ(std::get<events::ClearChat>(*clear).timestamp, base::FromUnixMillis(5));
  EXPECT_FALSE(std::get<events::ClearChat>(*clear).action);

  auto contact = ev(R"(index: "contact" index: "15550000002@s.whatsapp.net"
                       value { contact_action { full_name: "Bob Stone" first_name: "Bob" lid_jid: "9@lid" } })");
  ASSERT_TRUE(contact);
  EXPECT_EQ(std::get<events::Contact>(*contact).action->full_name(), "Bob Stone");

  // After the action name the index holds chat, message id, from-me flag and sender, in that
  // order.
  auto forme = ev(R"(index: "deleteMessageForMe" index: "1@g.us" index: "MSG1" index: "0"
                     index: "15550000002@s.whatsapp.net" value { delete_message_for_me_action { } })");
  ASSERT_TRUE(forme);
  auto& d = std::get<events::DeleteForMe>(*forme);
  EXPECT_EQ(d.jid, (JID{"1", 0, "g.us"}));
  EXPECT_EQ(d.message_id, "MSG1");
  EXPECT_FALSE(d.is_from_me);
  EXPECT_EQ(d.sender, chat);
  ASSERT_TRUE(d.action);

  // For an own message the sender slot is "0", which must give an empty JID rather than a parse
  // error.
  auto mine = ev(R"(index: "deleteMessageForMe" index: "15550000002@s.whatsapp.net" index: "MSG2" index: "1"
                    index: "0")");
  ASSERT_TRUE(mine);
  EXPECT_TRUE(std::get<events::DeleteForMe>(*mine).is_from_me);
  EXPECT_TRUE(std::get<events::DeleteForMe>(*mine).sender.IsEmpty());
}

TEST(AppStateEventFromWireTest, Errors) {
  // Each message quotes the whole index, with quotes and newlines escaped so that it stays on one
  // line. The last case has a valid chat, so it gets past the checks that stop the two "archive"
  // cases and fails on the message id.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"(index: "pin" index: "1@g.us")", R"(app state ["pin","1@g.us"]: unknown action)"},
      {R"(index: "pin\"\n" index: "1@g.us")", R"(app state ["pin\"\n","1@g.us"]: unknown action)"},
      {R"(index: "archive")", R"(app state ["archive"]: index too short)"},
      {R"(index: "archive" index: "nobody")", R"(app state ["archive","nobody"]: parse jid "nobody": missing "@")"},
      {R"(index: "deleteMessageForMe" index: "1@g.us")", R"(app state ["deleteMessageForMe","1@g.us"]: no message id)"},
  };
  for (const auto& c : cases) {
    auto got = AppStateEventFromWire(Parse<waproto::AppStateEvent>(c.in));
    // Stops the test on an unexpected success, since there would be no error to read below.
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

}  // namespace
}  // namespace ferrylink::whatsapp
