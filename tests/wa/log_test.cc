// The library's records in the program's log: levels, the minimum, the
// module and sub attributes, and no formatting for dropped records.
#include "internal/wa/log.h"

#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "internal/base/io.h"
#include "whatsapp/proto/content.pb.h"

// Counts how often it is formatted.
struct Counted {
  // The count lives outside the struct, so a copy made on the way to the formatter still adds to
  // the same number. Not owned.
  int* formats;
};

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  // Parsing of the format specifier is inherited from the string_view formatter; only this step
  // counts. The increment goes through the pointer, so it is allowed although `c` is const.
  auto format(const Counted& c, format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace ferrylink::wa {
namespace {

using Lines = std::vector<std::string>;

class LogBridgeTest : public ::testing::Test {
 protected:
  // A program logger at `level` with a fixed clock.
  logging::Logger Program(int level) {
    // A fixed UTC time lets the tests compare whole lines; the fraction .25 comes out as .250 in
    // them.
    return logging::NewTo(
        out_, level, [] { return *base::ParseRFC3339("2024-05-01T09:30:00.25Z"); }, base::TimeZone::Utc());
  }
  // Splits a copy of the buffer and takes nothing out of it, so a later call returns the earlier
  // lines again plus whatever came since.
  Lines Written() {
    Lines out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  base::BufferWriter out_;
  int formats_ = 0;
};

TEST_F(LogBridgeTest, EachLevelMapsToTheProgramsLevel) {
  auto log = NewLogger(Program(logging::kDebug), kClientModule, logging::kDebug);
  log->Debugf("d {}", 1);
  log->Infof("i {}", 2);
  log->Warnf("w {}", 3);
  log->Errorf("e {}", 4);
  EXPECT_EQ(Written(), (Lines{
                           "time=2024-05-01T09:30:00.250Z level=DEBUG msg=\"d 1\" module=Client",
                           "time=2024-05-01T09:30:00.250Z level=INFO msg=\"i 2\" module=Client",
                           "time=2024-05-01T09:30:00.250Z level=WARN msg=\"w 3\" module=Client",
                           "time=2024-05-01T09:30:00.250Z level=ERROR msg=\"e 4\" module=Client",
                       }));
}

TEST_F(LogBridgeTest, RecordsBelowTheMinimumAreNeitherFormattedNorWritten) {
  auto log = NewLogger(Program(logging::kDebug), kDatabaseModule, logging::kWarn);
  log->Debugf("{}", Counted{&formats_});
  log->Infof("{}", Counted{&formats_});
  EXPECT_EQ(formats_, 0);
  // The minimum itself passes: a kWarn record is written, and formatted exactly once.
  log->Warnf("{}", Counted{&formats_});
  EXPECT_EQ(formats_, 1);
  EXPECT_EQ(Written(), Lines{"time=2024-05-01T09:30:00.250Z level=WARN msg=counted module=Database"});
}

TEST_F(LogBridgeTest, RecordsTheProgramLoggerDropsAreNotFormattedEither) {
  // The bridge's own minimum lets debug through here, and the program's level, info, is what drops
  // the record. Both must be asked before formatting.
  auto log = NewLogger(Program(logging::kInfo), kClientModule, logging::kDebug);
  log->Debugf("{}", Counted{&formats_});
  EXPECT_EQ(formats_, 0);
  EXPECT_EQ(Written(), Lines{});
}

TEST_F(LogBridgeTest, SubAddsItsNameAndKeepsTheMinimum) {
  auto log = NewLogger(Program(logging::kDebug), kClientModule, logging::kInfo);
  auto sub = log->Sub("Socket");
  sub->Debugf("dropped");
  // The run of nine digits is masked in the message, and `sub` follows `module` in the line.
  sub->Infof("kept 123456789");
  EXPECT_EQ(Written(),
            Lines{"time=2024-05-01T09:30:00.250Z level=INFO msg=\"kept <redacted>\" module=Client sub=Socket"});
}

TEST_F(LogBridgeTest, TheDiscardingLoggerTakesNothing) {
  auto log = NewLogger(logging::Logger(), kClientModule, logging::kDebug);
  // The minimum is debug, so a refused error shows that Enabled answers for the program logger as
  // well.
  EXPECT_FALSE(log->Enabled(whatsapp::LogLevel::kError));
  log->Errorf("{}", Counted{&formats_});
  EXPECT_EQ(formats_, 0);
}

// Whatever is written to file descriptor 2 while it lives.
class RawStderr {
 public:
  RawStderr() : saved_(::dup(2)), file_(std::tmpfile()) {
    // Text still buffered in stderr goes to the old target first; flushed after the switch, it
    // would count as captured.
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~RawStderr() { Restore(); }
  std::string Restore() {
    std::string text;
    if (saved_ < 0) return text;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    // Marks the capture as ended, so the destructor's call after an explicit Restore returns at
    // once and does not touch the closed file.
    saved_ = -1;
    // Descriptor 2 shared this file's offset, which now stands after the last write; without the
    // rewind the loop would read nothing.
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
    std::fclose(file_);
    return text;
  }

 private:
  int saved_;
  std::FILE* file_;
};

TEST_F(LogBridgeTest, ProtobufsOwnRecordsGoThroughTheProgramLoggerMasked) {
  RouteProtobufLog(Program(logging::kDebug));
  RawStderr raw;
  GOOGLE_LOG(WARNING) << "peer +15550100001 sent junk";
  // A string field with invalid UTF-8, as a hostile server may send it:
  // field 1 (conversation), length-delimited.
  const std::string text = "call 15550100001 \xff\xfe";
  // The tag byte is (1 << 3) | 2 = 0x0a. The text is 19 bytes long, below 128, so its length fits
  // the single byte that follows.
  const std::string frame = std::string("\x0a") + static_cast<char>(text.size()) + text;
  waproto::Message parsed;
  bool ok = parsed.ParseFromString(frame);
  EXPECT_EQ(raw.Restore(), "");
  EXPECT_FALSE(ok);

  Lines written = Written();
  ASSERT_EQ(written.size(), 2u) << out_.str();
  EXPECT_EQ(written[0], "time=2024-05-01T09:30:00.250Z level=DEBUG msg=protobuf text=\"peer <redacted> sent junk\"");
  EXPECT_TRUE(written[1].starts_with("time=2024-05-01T09:30:00.250Z level=DEBUG msg=protobuf text=")) << written[1];
  EXPECT_NE(written[1].find("ferrylink.waproto.Message.conversation"), std::string::npos) << written[1];

  // Records below the logger's level are dropped, not written raw.
  RouteProtobufLog(Program(logging::kInfo));
  RawStderr quiet;
  EXPECT_FALSE(parsed.ParseFromString(frame));
  EXPECT_EQ(quiet.Restore(), "");
  // Still the two lines from before: the buffer was not emptied, and the second failed parse added
  // nothing.
  EXPECT_EQ(Written().size(), 2u);
  // The fixture's buffer goes with the test; later records are dropped.
  RouteProtobufLog(logging::Logger());
}

}  // namespace
}  // namespace ferrylink::wa
