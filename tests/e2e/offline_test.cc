// The offline commands of the built program: status, chats and unanswered
// on a fresh data directory and on a store.db written by the test.
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/unanswered_values.h"
#include "tests/e2e/helper.h"

namespace ferrylink::e2e {
namespace {

namespace fs = std::filesystem;
using ferrylink::testing::TempDir;
using namespace std::chrono;

// Unix milliseconds `ago` before now, on a whole second.
std::int64_t MillisAgo(seconds ago) {
  return (duration_cast<seconds>(system_clock::now().time_since_epoch()) - ago).count() * 1000;
}

TEST(StatusTest, FreshDataDirectory) {
  TempDir tmp;
  std::string dir = tmp.File("fresh");
  Outcome got = RunToEnd({"status", "--data-dir", dir});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "data dir:   " + dir +
                         "\n"
                         "logged in:  false\n"
                         "connected:  false\n"
                         "chats:      0\n"
                         "messages:   0\n");
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(fs::is_regular_file(dir + "/store.db"));
  EXPECT_TRUE(fs::is_regular_file(dir + "/session.db"));
}

// The WhatsApp library's own records (here its schema upgrade of a new
// session.db, at info) pass only at --log-level debug; at any other level
// the library is held to warn and above.
TEST(StatusTest, LibraryRecordsPassOnlyAtDebug) {
  struct Case {
    const char* level;
    std::vector<std::string> records;
  } cases[] = {
      {"debug",
       {"level=INFO msg=\"upgrading session db from version 0 to 1\" module=Database",
        "level=INFO msg=\"upgrading session db from version 1 to 2\" module=Database"}},
      {"info", {}},
      {"warn", {}},
      {"error", {}},
      {"verbose", {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    Helper h({"status", "--log-level", c.level, "--data-dir", tmp.File("d")});
    h.CloseInput();
    EXPECT_EQ(h.Wait(), 0) << c.level;
    EXPECT_EQ(h.Records(), c.records) << c.level;
  }
}

// Four chats: Zoë (wide characters, waiting for a reply), a nameless one
// whose last turn is the user's, Quiet with only messages that do not count,
// and Team, an archived and muted group.
std::string ChatsFixture() {
  return fmt::format(
      "INSERT INTO chats VALUES ('15550001111@s.whatsapp.net', 'Zo\u00eb \u65e5\u672c', 0, 0, 0, 3);"
      "INSERT INTO chats VALUES ('15550002222@s.whatsapp.net', '', 0, 0, 0, 0);"
      "INSERT INTO chats VALUES ('15550003333@s.whatsapp.net', 'Quiet', 0, 0, 0, 0);"
      "INSERT INTO chats VALUES ('120363000000000001@g.us', 'Team & co', 1, 1, -1, 7);"
      "INSERT INTO messages VALUES ('15550001111@s.whatsapp.net', 'Z1', '15550001111@s.whatsapp.net', 0, {}, "
      "'text', 'are you there?');"
      "INSERT INTO messages VALUES ('15550002222@s.whatsapp.net', 'N1', '15550000001@s.whatsapp.net', 1, {}, "
      "'media', '');"
      "INSERT INTO messages VALUES ('15550003333@s.whatsapp.net', 'Q1', '15550003333@s.whatsapp.net', 0, {}, "
      "'reaction', 'x');"
      "INSERT INTO messages VALUES ('15550003333@s.whatsapp.net', 'Q2', '15550003333@s.whatsapp.net', 0, {}, "
      "'system', '');"
      "INSERT INTO messages VALUES ('120363000000000001@g.us', 'T1', '15550004444@s.whatsapp.net', 0, {}, 'text', "
      "'<standup>');",
      MillisAgo(hours(3) + minutes(30)), MillisAgo(days(5) + hours(1)), MillisAgo(minutes(1)), MillisAgo(minutes(2)),
      MillisAgo(hours(50)));
}

TEST(ChatsTest, TableAlignedByCharacters) {
  TempDir tmp;
  std::string dir = tmp.File("data");
  SeedStore(dir, ChatsFixture());
  Outcome got = RunToEnd({"chats", "--data-dir", dir, "--archived"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out,
            "NAME       LAST MESSAGE  FROM  UNREAD  FLAGS                 CHAT ID\n"
            "Zo\u00eb \u65e5\u672c     3h ago        them  3                             15550001111@s.whatsapp.net\n"
            "Team & co  2d ago        them  7       group,archived,muted  120363000000000001@g.us\n"
            "(unknown)  5d ago        me    0                             15550002222@s.whatsapp.net\n"
            "Quiet      -             -     0                             15550003333@s.whatsapp.net\n");
  EXPECT_EQ(got.err, "");

  // Without --archived the group goes; --limit cuts the list; 0 is all.
  EXPECT_EQ(RunToEnd({"chats", "--data-dir", dir, "--limit", "1"}).out,
            "NAME    LAST MESSAGE  FROM  UNREAD  FLAGS  CHAT ID\n"
            "Zo\u00eb \u65e5\u672c  3h ago        them  3              15550001111@s.whatsapp.net\n");
  EXPECT_EQ(RunToEnd({"chats", "--data-dir", dir, "--limit", "0"}).out.size(),
            RunToEnd({"chats", "--data-dir", dir}).out.size());

  Outcome negative = RunToEnd({"chats", "--data-dir", dir, "--limit", "-1"});
  EXPECT_EQ(negative.status, 1);
  EXPECT_EQ(negative.out, "");
  EXPECT_EQ(negative.err, "ferrylink chats: bad_request: limit must be >= 0\n");
}

TEST(ChatsTest, JsonInTheProtocolsForm) {
  TempDir tmp;
  std::string dir = tmp.File("data");
  SeedStore(dir,
            "INSERT INTO chats VALUES ('120363000000000001@g.us', 'Team & co', 1, 1, -1, 7);"
            "INSERT INTO chats VALUES ('15550003333@s.whatsapp.net', '', 0, 0, 0, 0);"
            "INSERT INTO messages VALUES ('120363000000000001@g.us', 'T1', '15550004444@s.whatsapp.net', 0, "
            "1714555800250, 'text', '<standup>');");
  Outcome got = RunToEnd({"chats", "--json", "--archived", "--data-dir", dir});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out,
            "[\n"
            "  {\n"
            "    \"network\": \"whatsapp\",\n"
            "    \"chat_id\": \"120363000000000001@g.us\",\n"
            "    \"name\": \"Team \\u0026 co\",\n"
            "    \"is_group\": true,\n"
            "    \"archived\": true,\n"
            "    \"muted\": true,\n"
            "    \"unread_count\": 7,\n"
            "    \"last_message_at\": \"2024-05-01T09:30:00.25Z\",\n"
            "    \"last_message_from_me\": false,\n"
            "    \"user_has_sent\": false,\n"
            "    \"pending_messages\": [\n"
            "      {\n"
            "        \"kind\": \"text\",\n"
            "        \"text\": \"\\u003cstandup\\u003e\"\n"
            "      }\n"
            "    ],\n"
            "    \"is_self\": false\n"
            "  },\n"
            "  {\n"
            "    \"network\": \"whatsapp\",\n"
            "    \"chat_id\": \"15550003333@s.whatsapp.net\",\n"
            "    \"name\": \"\",\n"
            "    \"is_group\": false,\n"
            "    \"archived\": false,\n"
            "    \"muted\": false,\n"
            "    \"unread_count\": 0,\n"
            "    \"last_message_at\": null,\n"
            "    \"last_message_from_me\": false,\n"
            "    \"user_has_sent\": false,\n"
            "    \"pending_messages\": [],\n"
            "    \"is_self\": false\n"
            "  }\n"
            "]\n");

  TempDir empty;
  EXPECT_EQ(RunToEnd({"chats", "--json", "--data-dir", empty.File("d")}).out, "[]\n");
  EXPECT_EQ(RunToEnd({"chats", "--data-dir", empty.File("d")}).out, "No chats.\n");
}

TEST(UnansweredTest, ValuesAreCheckedBeforeAnythingIsOpened) {
  TempDir tmp;
  for (const auto& c : testing::UnansweredValueCases()) {
    std::string dir = tmp.File("data");
    std::vector<std::string> args = {"unanswered", "--data-dir", dir};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome got = RunToEnd(args);
    std::string name = fmt::format("{}", fmt::join(c.flags, " "));
    EXPECT_EQ(got.status, c.status) << name;
    EXPECT_EQ(got.err, c.err) << name;
    EXPECT_EQ(got.out, c.status == 0 ? "No chats.\n" : "") << name;
    EXPECT_EQ(fs::exists(dir), c.status == 0) << name;
    fs::remove_all(dir);
  }
}

// Chats waiting for a reply 10 minutes, 11 and 13 hours and 40 days, and
// one where the user wrote last: the day counts become ages as
// --days 0 = any age, 0.5 = 12 hours, --max-days 0 = no upper bound.
TEST(UnansweredTest, DayCountsBecomeAges) {
  TempDir tmp;
  std::string dir = tmp.File("data");
  std::string sql;
  struct Seed {
    const char* id;
    const char* name;
    seconds age;
    bool fromMe;
  } seeds[] = {
      {"15550000010@s.whatsapp.net", "Ten minutes", minutes(10) + seconds(30), false},
      {"15550000011@s.whatsapp.net", "Eleven hours", hours(11) + minutes(30), false},
      {"15550000013@s.whatsapp.net", "Thirteen hours", hours(13) + minutes(30), false},
      {"15550000040@s.whatsapp.net", "Forty days", days(40) + hours(12), false},
      {"15550000099@s.whatsapp.net", "Answered", days(3), true},
  };
  for (const Seed& s : seeds) {
    sql += fmt::format(
        "INSERT INTO chats VALUES ('{0}', '{1}', 0, 0, 0, 1);"
        "INSERT INTO messages VALUES ('{0}', 'M', '{0}', {2}, {3}, 'text', 'hi');",
        s.id, s.name, s.fromMe ? 1 : 0, MillisAgo(s.age));
  }
  SeedStore(dir, sql);
  // Every list below holds "Thirteen hours", the longest name, so the
  // columns have the same widths in all of them.
  const std::string header = "NAME            LAST MESSAGE  FROM  UNREAD  FLAGS  CHAT ID\n";
  const std::string ten = "Ten minutes     10m ago       them  1              15550000010@s.whatsapp.net\n";
  const std::string eleven = "Eleven hours    11h ago       them  1              15550000011@s.whatsapp.net\n";
  const std::string thirteen = "Thirteen hours  13h ago       them  1              15550000013@s.whatsapp.net\n";
  const std::string forty = "Forty days      40d ago       them  1              15550000040@s.whatsapp.net\n";
  struct Case {
    std::vector<std::string> flags;
    std::string want;
  } cases[] = {
      {{}, "No chats.\n"},
      {{"--days", "0"}, header + ten + eleven + thirteen},
      {{"--days", "0.5"}, header + thirteen},
      {{"--days", "0.5", "--max-days", "0"}, header + thirteen + forty},
      {{"--days", "0", "--max-days", "0"}, header + ten + eleven + thirteen + forty},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"unanswered", "--data-dir", dir};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome got = RunToEnd(args);
    std::string name = fmt::format("{}", fmt::join(c.flags, " "));
    EXPECT_EQ(got.status, 0) << name << ": " << got.err;
    EXPECT_EQ(got.out, c.want) << name;
  }
}

}  // namespace
}  // namespace ferrylink::e2e
