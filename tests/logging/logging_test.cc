/*
 * Checks the log masking, the level parsing and naming, and the text layout of log records. The
 * small functions are compared against tables of input and expected result. The logger tests write
 * into an in-memory buffer with a fixed clock and a chosen time zone, so a complete line,
 * timestamp included, can be compared byte for byte. Fields pass from the call through formatting
 * and masking to the writer, and the last tests check that a record arrives there whole, from one
 * thread and from several.
 */
#include "internal/logging/logging.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace ferrylink::logging {
namespace {

using base::BufferWriter;

// A run of six or more ASCII digits is masked, together with one plus sign directly before it. The
// plus does not count towards the six, so "+12345 x" stays as it is, and of "++1234567" the first
// plus is left over. Other characters end a run: "+49 151 123456" has runs of 2, 3 and 6 digits,
// and only the last is replaced. The row of escaped bytes holds seven Arabic-Indic digits, which
// are left alone.
TEST(RedactTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"+4915112345678", "<redacted>"},
      {"id 1234567 seen", "id <redacted> seen"},
      {"12345", "12345"},
      {"123456", "<redacted>"},
      {"+49 151 123456", "+49 151 <redacted>"},
      {"++1234567", "+<redacted>"},
      {"123456-7890", "<redacted>-7890"},
      {"+12345 x", "+12345 x"},
      {"a1b22c333d4444e55555", "a1b22c333d4444e55555"},
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7",
       "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7"},
      {"x=<redacted>1", "x=<redacted>1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(RedactWriterTest, ReturnsInputLengthOrError) {
  BufferWriter out;
  RedactWriter w(out);
  auto n = w.Write("call 1234567 now\n");
  ASSERT_TRUE(n);
  // The count is that of the input, 17 bytes, although the masked text that reaches the buffer has
  // 20. A caller that compares the count with what it passed in would otherwise take the write for
  // a wrong one.
  EXPECT_EQ(*n, 17u);
  EXPECT_EQ(out.str(), "call <redacted> now\n");
  out.FailWith(base::Error::New("broken pipe"));
  auto bad = w.Write("x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "broken pipe");
}

// A level is a name in any letter case, optionally followed by one sign and digits: "error+1" is 8
// + 1 = 9 and "debug+2" is -4 + 2 = -2. Text that does not fit gives 0, the same value as "info".
// The last row shows that the whole offset must be digits before saturation applies: with the
// trailing "x" the result is 0, not the maximum.
TEST(ParseLevelTest, Table) {
  struct Case {
    const char* word;
    int want;
  } cases[] = {
      {"", 0},
      {"trace", 0},
      {"verbose", 0},
      {"info+", 0},
      {"warn+x", 0},
      {"Debug", -4},
      {"WARN", 4},
      {"info-4", -4},
      {"error+1", 9},
      {"error", 8},
      {"debug+2", -2},
      {"info+-1", 0},
      // Sums past the range saturate instead of wrapping round.
      {"error+2147483647", std::numeric_limits<int>::max()},
      {"debug-2147483648", std::numeric_limits<int>::min()},
      // Offsets beyond an int, and beyond 64 bits, saturate as well.
      {"error+3000000000", std::numeric_limits<int>::max()},
      {"debug-3000000000", std::numeric_limits<int>::min()},
      {"warn+9223372036854775807", std::numeric_limits<int>::max()},
      {"info-9223372036854775808", std::numeric_limits<int>::min()},
      {"error+99999999999999999999", std::numeric_limits<int>::max()},
      {"info-99999999999999999999", std::numeric_limits<int>::min()},
      {"info+99999999999999999999x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.word), c.want) << c.word;
}

// The name is the nearest one at or below the value, with the distance appended: 2 lies between 0
// and 4 and becomes "INFO+2". Below the lowest name there is nothing to count up from, so -6
// becomes "DEBUG-2".
TEST(LevelNameTest, OffsetsFromTheLowerName) {
  EXPECT_EQ(LevelName(-4), "DEBUG");
  EXPECT_EQ(LevelName(-6), "DEBUG-2");
  EXPECT_EQ(LevelName(2), "INFO+2");
  EXPECT_EQ(LevelName(4), "WARN");
  EXPECT_EQ(LevelName(9), "ERROR+1");
}

// Passed to the logger in place of a real clock. The 250000000 nanoseconds make the expected lines
// show that fractions are printed as three digits, ".250".
base::Instant FixedTime() {
  return base::TimeZone::Utc().FromCivil(base::CivilTime{2024, 5, 1, 9, 30, 0, 250000000, 0});
}

TEST(LoggerTest, RecordLayout) {
  BufferWriter out;
  // The zone is two hours ahead of UTC, so 09:30 from the clock must print as 11:30 with the
  // offset "+02:00". In UTC the suffix is "Z" instead.
  Logger log = NewTo(out, kInfo, FixedTime, base::TimeZone::Fixed(2 * 3600));
  log.Info("serving", {{"protocol_version", 1}, {"read_only", true}});
  EXPECT_EQ(out.str(), "time=2024-05-01T11:30:00.250+02:00 level=INFO msg=serving protocol_version=1 read_only=true\n");
}

TEST(LoggerTest, QuotingAndTypes) {
  BufferWriter out;
  Logger log = NewTo(out, kDebug, FixedTime, base::TimeZone::Utc());
  // Fields given to With come before those of the call itself, hence "module" ahead of "err". A
  // value is quoted when it is empty or holds a space, an equals sign, a quote or a control
  // character; "<ok>&" needs no quotes and is not escaped as it would be in the JSON of the model.
  log.With({{"module", "client"}})
      .Warn("logout request failed, deleting local session", {{"err", base::Error::New("dial: refused")},
                                                              {"empty", ""},
                                                              {"eq", "a=b"},
                                                              {"quote", "say \"hi\""},
                                                              {"ctl", "a\tb"},
                                                              {"html", "<ok>&"},
                                                              {"idle", std::chrono::seconds(30)},
                                                              {"count", std::int64_t{-3}}});
  EXPECT_EQ(out.str(),
            "time=2024-05-01T09:30:00.250Z level=WARN msg=\"logout request failed, deleting local session\" "
            "module=client err=\"dial: refused\" empty=\"\" eq=\"a=b\" quote=\"say \\\"hi\\\"\" ctl=\"a\\tb\" "
            "html=<ok>& idle=30s count=-3\n");
}

TEST(LoggerTest, DeleteCharacterIsQuoted) {
  BufferWriter out;
  // Byte 0x7f has no short escape, so it is written as \x7f, where a tab becomes \t.
  NewTo(out, kInfo, FixedTime, base::TimeZone::Utc()).Info("x", {{"v", "a\x7f"}});
  EXPECT_EQ(out.str(), "time=2024-05-01T09:30:00.250Z level=INFO msg=x v=\"a\\x7f\"\n");
}

TEST(LoggerTest, LevelFilterAndMasking) {
  BufferWriter out;
  // A minimum of 9 is one above the error level of 8, so even Error is filtered out.
  Logger log = NewTo(out, 9, FixedTime, base::TimeZone::Utc());
  log.Error("dropped");
  EXPECT_EQ(out.str(), "");
  Logger debug = NewTo(out, kDebug, FixedTime, base::TimeZone::Utc());
  // Level 2 has no name of its own and prints as "INFO+2". The number is masked inside the quoted
  // value without disturbing the quotes around it.
  debug.Log(2, "pairing failed", {{"reason", "code for +4915112345678"}});
  EXPECT_EQ(out.str(),
            "time=2024-05-01T09:30:00.250Z level=INFO+2 msg=\"pairing failed\" reason=\"code for <redacted>\"\n");
  // A default-constructed logger has no destination and must report even the highest named level
  // as disabled.
  Logger none;
  EXPECT_FALSE(none.Enabled(kError));
  none.Error("nothing");  // no crash, no output
}

// Masking sees one write at a time, so a record must reach the writer whole:
// written piece by piece, a number split between two writes would escape.
class WriteRecorder final : public base::Writer {
 public:
  // Keeps a copy of the data per call, so a test can count the writes, and reports the full length
  // so that the write counts as complete.
  base::Result<std::size_t> Write(std::string_view data) override {
    writes.emplace_back(data);
    return data.size();
  }
  std::vector<std::string> writes;
};

// The device from With, the sender and the integer count all end up in the same write. Masking
// works on the finished text, so the integer 1234567 is hidden as well, while the ":3" after the
// device number survives because the colon ends the run.
TEST(LoggerTest, OneWritePerRecord) {
  WriteRecorder out;
  Logger log = NewTo(out, kInfo, FixedTime, base::TimeZone::Utc()).With({{"device", "4915112345678:3"}});
  log.Info("message from", {{"sender", "+4915187654321"}, {"count", 1234567}});
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0],
            "time=2024-05-01T09:30:00.250Z level=INFO msg=\"message from\" device=<redacted>:3 sender=<redacted> "
            "count=<redacted>\n");
}

TEST(LoggerTest, ConcurrentRecordsStayWhole) {
  BufferWriter out;
  Logger log = NewTo(out, kInfo, FixedTime, base::TimeZone::Utc());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The logger is shared by reference, but t is copied because the loop changes it while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  // All threads must have finished before the buffer is read.
  for (auto& th : threads) th.join();
  std::string all = out.str();
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    // This has to stop the test: npos + 1 wraps to 0, and the loop would start over without end.
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(all.compare(pos, 5, "time="), 0);
    ++lines;
    pos = nl + 1;
  }
  // 8 threads times 200 records; a lost or torn record shows up here or in the "time=" check.
  EXPECT_EQ(lines, 1600u);
}

}  // namespace
}  // namespace ferrylink::logging
