// The library's records in the program's log: levels, the minimum, the
// module and sub attributes, and no formatting for dropped records.
#include "internal/wa/log.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/io.h"

// Counts how often it is formatted.
struct Counted {
  int* formats;
};

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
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
    return logging::NewTo(
        out_, level, [] { return *base::ParseRFC3339("2024-05-01T09:30:00.25Z"); }, base::TimeZone::Utc());
  }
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
  log->Warnf("{}", Counted{&formats_});
  EXPECT_EQ(formats_, 1);
  EXPECT_EQ(Written(), Lines{"time=2024-05-01T09:30:00.250Z level=WARN msg=counted module=Database"});
}

TEST_F(LogBridgeTest, RecordsTheProgramLoggerDropsAreNotFormattedEither) {
  auto log = NewLogger(Program(logging::kInfo), kClientModule, logging::kDebug);
  log->Debugf("{}", Counted{&formats_});
  EXPECT_EQ(formats_, 0);
  EXPECT_EQ(Written(), Lines{});
}

TEST_F(LogBridgeTest, SubAddsItsNameAndKeepsTheMinimum) {
  auto log = NewLogger(Program(logging::kDebug), kClientModule, logging::kInfo);
  auto sub = log->Sub("Socket");
  sub->Debugf("dropped");
  sub->Infof("kept 123456789");
  EXPECT_EQ(Written(),
            Lines{"time=2024-05-01T09:30:00.250Z level=INFO msg=\"kept <redacted>\" module=Client sub=Socket"});
}

TEST_F(LogBridgeTest, TheDiscardingLoggerTakesNothing) {
  auto log = NewLogger(logging::Logger(), kClientModule, logging::kDebug);
  EXPECT_FALSE(log->Enabled(whatsapp::LogLevel::kError));
  log->Errorf("{}", Counted{&formats_});
  EXPECT_EQ(formats_, 0);
}

}  // namespace
}  // namespace ferrylink::wa
