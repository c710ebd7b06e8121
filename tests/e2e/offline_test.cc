// The offline commands of the built program: status, chats and unanswered
// on a fresh data directory and on a store.db written by the test.
#include <fmt/chrono.h>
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
  // The cast drops the fraction of the current second, so a time made here is at least `ago` old
  // when the program reads it: minutes(2) cannot show as "1m ago". At 1714555800.250 s, minutes(1)
  // gives 1714555740000.
  return (duration_cast<seconds>(system_clock::now().time_since_epoch()) - ago).count() * 1000;
}

TEST(StatusTest, FreshDataDirectory) {
  TempDir tmp;
  std::string dir = tmp.File("fresh");
  // The directory does not exist yet. The program has to create it, and the two databases checked
  // at the end, even for a command that just reports.
  Outcome got = RunToEnd({"status", "--data-dir", dir});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "data dir:   " + dir +
                         "\n"
                         "logged in:  false\n"
                         "connected:  false\n"
                         "chats:      0\n"
                         "messages:   0\n");
  // An empty standard error also shows that creating both databases is not reported at the default
  // log level.
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(fs::is_regular_file(dir + "/store.db"));
  EXPECT_TRUE(fs::is_regular_file(dir + "/session.db"));
}

// The WhatsApp library's own records (here its schema upgrade of a new
// session.db, at info) pass only at --log-level debug; at any other level
// the library is held to warn and above.
TEST(StatusTest, LibraryRecordsPassOnlyAtDebug) {
  // The last level, "verbose", is expected to behave like the quieter ones: the program still
  // exits with 0 and lets none of the library's records through.
  struct Case {
    const char* level;
    std::vector<std::string> records;
  } cases[] = {
      {"debug",
       {"level=INFO msg=\"upgrading session db from version 0 to 1\" module=Database",
        "level=INFO msg=\"upgrading session db from version 1 to 2\" module=Database",
        "level=INFO msg=\"upgrading session db from version 2 to 3\" module=Database"}},
      {"info", {}},
      {"warn", {}},
      {"error", {}},
      {"verbose", {}},
  };
  for (const auto& c : cases) {
    // Each level needs a directory of its own. The upgrade records come from a new session.db, so
    // with a shared directory the first case would use them up and the later ones would pass
    // whatever their level did.
    TempDir tmp;
    // This uses Helper rather than RunToEnd because Records() is needed. It cuts each log line
    // down to the part from "level=" on, so the changing time field does not enter the comparison.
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
  // The five placeholders take the times at the end in the order of the messages: Z1, N1, Q1, Q2,
  // T1. Z1 is 3 h 30 min old rather than 3 h, which leaves room for a slow run before "3h ago"
  // would change; 50 hours shows as "2d ago". Q1 and Q2 are the newest messages of the store, so
  // if a reaction or a system message counted, Quiet would move to the top of the list.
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
  // Rows go from the newest counted message to the oldest, with the chat that has none last.
  // Padding counts characters, not bytes or screen columns: the first name has 6 characters, so it
  // gets 3 spaces to reach the 9 of "Team & co" and then the gap of 2. In UTF-8 it takes 11 bytes,
  // and counting those would shift the row. A muted_until of -1 shows as muted, and an empty name
  // as "(unknown)".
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
  // Both runs should list the three chats that are not archived. If 0 were taken as "no rows", the
  // first output would be shorter.
  EXPECT_EQ(RunToEnd({"chats", "--data-dir", dir, "--limit", "0"}).out.size(),
            RunToEnd({"chats", "--data-dir", dir}).out.size());

  // A negative limit is refused rather than read as "all". The message goes to standard error and
  // standard output stays empty, so a caller that parses the output gets no partial table.
  Outcome negative = RunToEnd({"chats", "--data-dir", dir, "--limit", "-1"});
  EXPECT_EQ(negative.status, 1);
  EXPECT_EQ(negative.out, "");
  EXPECT_EQ(negative.err, "ferrylink chats: bad_request: limit must be >= 0\n");
}

TEST(ChatsTest, JsonInTheProtocolsForm) {
  TempDir tmp;
  std::string dir = tmp.File("data");
  // The second chat has no message and no name, to show the empty forms: a null time, an empty
  // list, and a name left as "" where the table would print "(unknown)". The group's unread count
  // of 7 is reported as stored, although one message is pending.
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

  // The first command creates the store and the second finds it there. An empty list is still
  // valid JSON in one form and a sentence in the other.
  TempDir empty;
  EXPECT_EQ(RunToEnd({"chats", "--json", "--data-dir", empty.File("d")}).out, "[]\n");
  EXPECT_EQ(RunToEnd({"chats", "--data-dir", empty.File("d")}).out, "No chats.\n");
}

TEST(UnansweredTest, ValuesAreCheckedBeforeAnythingIsOpened) {
  TempDir tmp;
  for (const auto& c : testing::UnansweredValueCases()) {
    // Every case uses the same path, and the loop removes it at its end, so whether the directory
    // exists tells about this run alone.
    std::string dir = tmp.File("data");
    std::vector<std::string> args = {"unanswered", "--data-dir", dir};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome got = RunToEnd(args);
    std::string name = fmt::format("{}", fmt::join(c.flags, " "));
    EXPECT_EQ(got.status, c.status) << name;
    EXPECT_EQ(got.err, c.err) << name;
    EXPECT_EQ(got.out, c.status == 0 ? "No chats.\n" : "") << name;
    // The directory must exist exactly when the values were accepted. A refused value that left a
    // directory behind would mean that the store was opened before the flags were checked.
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
  // Each age lies some way above the value it is printed as, for example 10 min 30 s for "10m
  // ago", so the seconds that the runs take do not change the text. The ages also keep clear of
  // the 12-hour bound on both sides: 11.5 and 13.5 hours.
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
    // {0} fills the chat id in both tables and the sender as well. The message id 'M' can repeat
    // because the table's key is the pair of chat and message id. The sender does not decide who
    // wrote last: "Answered" has the chat's own id there too, and differs in from_me.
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
  // Without flags the list is empty: the default lower bound leaves out 13.5 hours and the default
  // upper bound 40.5 days. Giving --days alone keeps that upper bound, so "Forty days" appears
  // only with --max-days 0. With 0.5, 11.5 hours is under the 12-hour bound and 13.5 is over it.
  // "Answered" is in no list, even with both bounds open.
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

// search on a store of the version before the index: the first run builds
// it in the foreground, with progress on standard error; later runs find it
// built. The table, the protocol's JSON, and the refusals.
TEST(SearchTest, BuildsTheIndexThenFindsMessages) {
  TempDir tmp;
  std::string dir = tmp.File("data");
  // This time is kept in a variable because the JSON below is compared with it to the second; a
  // second call of MillisAgo could give a later one.
  const std::int64_t groupAt = MillisAgo(days(3));
  // SeedStore's schema has no search index, which is what makes the first run build one. G2 holds
  // the searched word in a reaction and must not be found. The group has no name, so the table
  // shows its chat id instead.
  SeedStore(dir, fmt::format("INSERT INTO chats VALUES ('15550001111@s.whatsapp.net', 'Zo\u00eb', 0, 0, 0, 0);"
                             "INSERT INTO chats VALUES ('120363000000000001@g.us', '', 1, 0, 0, 0);"
                             "INSERT INTO messages VALUES ('15550001111@s.whatsapp.net', 'A1', "
                             "'15550001111@s.whatsapp.net', 0, {}, 'text', 'Fish and chips tonight?');"
                             "INSERT INTO messages VALUES ('15550001111@s.whatsapp.net', 'A2', 'me', 1, {}, "
                             "'text', 'chips, yes');"
                             "INSERT INTO messages VALUES ('120363000000000001@g.us', 'G1', "
                             "'15550004444@s.whatsapp.net', 0, {}, 'media', 'caf\u00e9 <menu> chips');"
                             "INSERT INTO messages VALUES ('120363000000000001@g.us', 'G2', "
                             "'15550004444@s.whatsapp.net', 0, 1714555800250, 'reaction', 'chips');",
                             MillisAgo(hours(3)), MillisAgo(minutes(2)), groupAt));
  // "chi" is the beginning of a word: it finds "chips", and the brackets mark the whole word
  // rather than the three letters typed. Results run from the newest to the oldest across chats.
  Outcome first = RunToEnd({"search", "--data-dir", dir, "chi"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "Building the search index: 0%\nSearch index built.\n");
  EXPECT_EQ(first.out,
            "WHEN    CHAT                     FROM                        MATCH\n"
            "2m ago  Zo\u00eb                      me                          [chips], yes\n"
            "3h ago  Zo\u00eb                      15550001111@s.whatsapp.net  Fish and [chips] tonight?\n"
            "3d ago  120363000000000001@g.us  15550004444@s.whatsapp.net  caf\u00e9 <menu> [chips]\n");

  // "CAFE" has to find "café", so neither case nor accents count in a match. This run also depends
  // on the one before it: its empty standard error shows that the index was kept in the store and
  // not built again.
  Outcome json = RunToEnd({"search", "--data-dir", dir, "--json", "--chat", "120363000000000001@g.us", "CAFE"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "") << "the index was built by the first run";
  // Doubled braces stand for single ones in the format string. The match is given as 0 and 4
  // because "café" has 4 characters, though 5 bytes in UTF-8; `snippet_text` is the snippet
  // without its brackets, and the positions refer to it.
  EXPECT_EQ(json.out, fmt::format("{{\n"
                                  "  \"messages\": [\n"
                                  "    {{\n"
                                  "      \"network\": \"whatsapp\",\n"
                                  "      \"chat_id\": \"120363000000000001@g.us\",\n"
                                  "      \"message_id\": \"G1\",\n"
                                  "      \"sender_id\": \"15550004444@s.whatsapp.net\",\n"
                                  "      \"from_me\": false,\n"
                                  "      \"timestamp\": \"{}\",\n"
                                  "      \"kind\": \"media\",\n"
                                  "      \"text\": \"caf\u00e9 \\u003cmenu\\u003e chips\",\n"
                                  "      \"snippet\": \"[caf\u00e9] \\u003cmenu\\u003e chips\",\n"
                                  "      \"snippet_text\": \"caf\u00e9 \\u003cmenu\\u003e chips\",\n"
                                  "      \"snippet_matches\": [\n"
                                  "        [\n"
                                  "          0,\n"
                                  "          4\n"
                                  "        ]\n"
                                  "      ]\n"
                                  "    }}\n"
                                  "  ],\n"
                                  "  \"next_cursor\": null\n"
                                  "}}\n",
                                  // The JSON form writes whole seconds without a fraction.
                                  fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", sys_seconds(seconds(groupAt / 1000)))));

  // A page that is full names the next one.
  Outcome limited = RunToEnd({"search", "--data-dir", dir, "--json", "--limit", "1", "chips"});
  EXPECT_EQ(limited.status, 0) << limited.err;
  // The search string ends in an opening quote, so a null cursor does not satisfy it. Three
  // messages match "chips" and the limit is 1, so more are left.
  EXPECT_NE(limited.out.find("\"next_cursor\": \""), std::string::npos) << limited.out;

  EXPECT_EQ(RunToEnd({"search", "--data-dir", dir, "nothing"}).out, "No messages found.\n");
  // Two kinds of refusal differ in their exit status: 2 when no word to search for is given, where
  // a single space counts as none, and 1 with an error code in the message for an unknown chat or
  // a limit out of range.
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string err;
  } refusals[] = {
      {{"search", "--data-dir", dir}, 2, "search needs at least one word\n"},
      {{"search", "--data-dir", dir, " "}, 2, "search needs at least one word\n"},
      {{"search", "--data-dir", dir, "--chat", "nobody@s.whatsapp.net", "chips"},
       1,
       "ferrylink search: not_found: chat not found\n"},
      {{"search", "--data-dir", dir, "--limit", "1001", "chips"},
       1,
       "ferrylink search: bad_request: limit must be between 0 and 1000\n"},
  };
  for (const Refusal& r : refusals) {
    Outcome got = RunToEnd(r.args);
    EXPECT_EQ(got.status, r.status) << r.err;
    EXPECT_EQ(got.err, r.err);
    // Standard output must stay empty for each refusal, so a script can't take an error for a
    // result.
    EXPECT_EQ(got.out, "");
  }
}

}  // namespace
}  // namespace ferrylink::e2e
