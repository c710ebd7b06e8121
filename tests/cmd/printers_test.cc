/*
 * Checks what the terminal commands print about chats and how events reach the output stream.
 * SampleChats supplies the same four chats to the table, JSON and write error tests, and kNow
 * stands in for the clock so that ages come out the same on each run. The event test joins a
 * protocol writer and a logger through a sink, then breaks the output to see the failure move to
 * the log.
 */
#include "cmd/ferrylink/printers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cmd/ferrylink/events.h"
#include "internal/protocol/writer.h"

namespace ferrylink::cmd {
namespace {

using namespace std::chrono;

// Ages are cut down to whole units, not rounded: 59m59s is still "59m ago". Hours run on to 47,
// and days begin at 48 hours. The two extreme durations guard the arithmetic: the smallest cannot
// be negated without overflow, and the largest, about 9.22e18 nanoseconds, is 106751 full days.
TEST(HumanAgoTest, Table) {
  struct Case {
    base::Duration d;
    const char* want;
  } cases[] = {
      {seconds(-5), "just now"},  // clock skew
      {base::Duration::min(), "just now"},
      {base::Duration(0), "just now"},
      {seconds(59), "just now"},
      {minutes(1), "1m ago"},
      {minutes(59) + seconds(59), "59m ago"},
      {hours(1), "1h ago"},
      {hours(47) + minutes(59), "47h ago"},
      {hours(48), "2d ago"},
      {hours(71) + minutes(59), "2d ago"},
      {hours(72), "3d ago"},
      {base::Duration::max(), "106751d ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanAgo(c.d), c.want) << c.d.count();
}

// The last message times are set relative to this instant and it is also passed to printChats, so
// 5 minutes before it prints as "5m ago" and 50 hours before it as "2d ago".
const base::Instant kNow = base::TimeZone::Utc().FromCivil(base::CivilTime{2024, 5, 10, 12, 0, 0, 0, 0});

model::Chat MakeChat(std::string id, std::string name) {
  return model::Chat{.Network = "whatsapp", .ChatID = std::move(id), .Name = std::move(name), .PendingMessages = {{}}};
}

// Each chat brings its own edge cases: characters that JSON output escapes, a name with multi-byte
// characters and the three flags set, an empty name with a time in the future, and a name holding
// control characters with no last message.
std::vector<model::Chat> SampleChats() {
  model::Chat alice = MakeChat("15550001111@s.whatsapp.net", "Alice & <Bob>");
  alice.UnreadCount = 2;
  alice.LastMessageAt = kNow - minutes(5);
  alice.PendingMessages = std::vector<model::PendingMessage>{{"text", "see you\u2028soon"}};
  model::Chat team = MakeChat("120363000000000001@g.us", "T\u00e9am \u65e5\u672c");
  team.IsGroup = team.Archived = team.Muted = true;
  team.LastMessageAt = kNow - hours(50);
  team.LastMessageFromMe = team.UserHasSent = true;
  model::Chat nameless = MakeChat("15550002222@s.whatsapp.net", "");
  nameless.LastMessageAt = kNow + seconds(30);  // a clock ahead of ours
  model::Chat silent = MakeChat("15550003333@s.whatsapp.net", "Tab\there\x1b[31m");
  return {alice, team, nameless, silent};
}

// The longest names have 13 characters, so with two spaces of padding the first column takes 15.
// The tab and the escape byte in the last name must come out as "?": a raw tab would start a new
// cell and a raw escape would reach the terminal. A chat without a last message shows "-" for both
// the time and the sender.
TEST(PrintChatsTest, TableAlignsByCharactersAndLeavesTheLastColumnUnpadded) {
  base::BufferWriter out;
  ASSERT_EQ(printChats(out, SampleChats(), false, kNow), base::Error());
  EXPECT_EQ(out.str(),
            "NAME           LAST MESSAGE  FROM  UNREAD  FLAGS                 CHAT ID\n"
            "Alice & <Bob>  5m ago        them  2                             15550001111@s.whatsapp.net\n"
            "T\u00e9am \u65e5\u672c        2d ago        me    0       group,archived,muted  120363000000000001@g.us\n"
            "(unknown)      just now      them  0                             15550002222@s.whatsapp.net\n"
            "Tab?here?[31m  -             -     0                             15550003333@s.whatsapp.net\n");
}

TEST(PrintChatsTest, JsonIsTheProtocolsFormIndented) {
  base::BufferWriter out;
  std::vector<model::Chat> chats = SampleChats();
  // Keeps only the first chat, whose name and pending text hold the characters that must be
  // escaped: "&", "<", ">" and U+2028.
  chats.resize(1);
  ASSERT_EQ(printChats(out, chats, true, kNow), base::Error());
  EXPECT_EQ(out.str(),
            "[\n"
            "  {\n"
            "    \"network\": \"whatsapp\",\n"
            "    \"chat_id\": \"15550001111@s.whatsapp.net\",\n"
            "    \"name\": \"Alice \\u0026 \\u003cBob\\u003e\",\n"
            "    \"is_group\": false,\n"
            "    \"archived\": false,\n"
            "    \"muted\": false,\n"
            "    \"unread_count\": 2,\n"
            "    \"last_message_at\": \"2024-05-10T11:55:00Z\",\n"
            "    \"last_message_from_me\": false,\n"
            "    \"user_has_sent\": false,\n"
            "    \"pending_messages\": [\n"
            "      {\n"
            "        \"kind\": \"text\",\n"
            "        \"text\": \"see you\\u2028soon\"\n"
            "      }\n"
            "    ],\n"
            "    \"is_self\": false\n"
            "  }\n"
            "]\n");
}

TEST(PrintChatsTest, EmptyLists) {
  for (bool json : {false, true}) {
    base::BufferWriter out;
    ASSERT_EQ(printChats(out, {}, json, kNow), base::Error());
    EXPECT_EQ(out.str(), json ? "[]\n" : "No chats.\n");
  }
}

TEST(PrintChatsTest, WriteErrorsAreReturned) {
  for (bool json : {false, true}) {
    // Zero chats and one chat take different paths in the table form, the "No chats." line and the
    // table itself, and the write error must come back from both.
    for (std::size_t n : {0, 1}) {
      base::BufferWriter out;
      out.FailWith(base::Error::New("write: No space left on device"));
      std::vector<model::Chat> chats = SampleChats();
      chats.resize(n);
      EXPECT_EQ(printChats(out, chats, json, kNow).message(), "write: No space left on device") << json << n;
    }
  }
}

TEST(EventSinkTest, SendsEnvelopesAndLogsWhatCannotBeWritten) {
  base::BufferWriter out, logs;
  auto log = std::make_shared<logging::Logger>();  // filled in after the sink is made, as serve does
  core::Sink sink = eventSink(std::make_shared<protocol::Writer>(out), log);
  *log = logging::NewTo(
      logs, logging::kInfo, [] { return kNow; }, base::TimeZone::Utc());

  // An empty payload still has to be written as an object, "{}", not left out.
  sink("connected", {});
  sink("logged_out", protocol::LoggedOutEvent{"user"});
  out.FailWith(base::Error::New("write: Broken pipe"));
  // The sink gives its caller no result, so the log is the only place where this failure can show.
  // The two envelopes written before it stay as they were.
  sink("disconnected", {});
  EXPECT_EQ(out.str(),
            "{\"v\":1,\"type\":\"connected\",\"payload\":{}}\n"
            "{\"v\":1,\"type\":\"logged_out\",\"payload\":{\"reason\":\"user\"}}\n");
  EXPECT_EQ(logs.str(), "time=2024-05-10T12:00:00.000Z level=ERROR msg=\"write event\" err=\"write: Broken pipe\"\n");
}

}  // namespace
}  // namespace ferrylink::cmd
