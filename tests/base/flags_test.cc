/*
 * Runs command lines through a FlagSet and compares the bound variables, the leftover arguments
 * and the text written to its output. Parse stops at the first argument that is not a flag. On bad
 * input it writes the message and then the usage, and on a help request the usage alone. The
 * parsing tests build a new fixture for each case, so neither values nor output carry over from
 * the case before.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "internal/base/time.h"

namespace ferrylink::base {
namespace {

using namespace std::chrono_literals;

// One flag of every kind, with and without defaults.
struct Fixture {
  // Declared before the set, which is built from it: members are initialised in declaration order.
  BufferWriter out;
  FlagSet set{"chats", out};
  // The set is given the addresses of these members and writes to them during Parse, so a fixture
  // must stay where it was built; a copy's set would still point at the old members.
  std::string dataDir, logLevel;
  bool archived = false, json = false, verbose = false;
  // These zeros differ from the registered defaults (50, 2 and 30s), so the case with no arguments
  // proves that the set stores the defaults itself.
  std::int64_t limit = 0;
  double days = 0;
  Duration idle{};

  // The flags are registered in another order than kUsage lists them, so comparing the help also
  // checks that it is sorted by name.
  Fixture() {
    set.StringVar(&dataDir, "data-dir", "", "data directory");
    set.StringVar(&logLevel, "log-level", "info", "log level: debug, info, warn, error");
    set.BoolVar(&archived, "archived", false, "include archived chats");
    set.BoolVar(&json, "json", false, "print JSON");
    set.BoolVar(&verbose, "v", false, "verbose");
    set.IntVar(&limit, "limit", 50, "maximum number of chats (0 = all)");
    set.FloatVar(&days, "days", 2, "only chats older than this many days");
    set.DurationVar(&idle, "idle", 30s, "exit after no activity for this long");
  }

  // Joins the values into one string, so that a case can show a flag changed that it should have
  // left alone. The verbose flag is not included. std::to_string gives six decimals, hence
  // days=2.000000.
  std::string Values() const {
    return "data-dir=" + dataDir + " log-level=" + logLevel + " archived=" + (archived ? "true" : "false") +
           " json=" + (json ? "true" : "false") + " limit=" + std::to_string(limit) + " days=" + std::to_string(days) +
           " idle=" + FormatDuration(idle);
  }
};

// The help text goes on a line of its own after the name and type, except for -v, whose help
// follows on the same line after a tab. Defaults equal to the zero of their type, such as false or
// an empty string, are not shown.
constexpr const char* kUsage =
    "Usage of chats:\n"
    "  -archived\n"
    "    \tinclude archived chats\n"
    "  -data-dir string\n"
    "    \tdata directory\n"
    "  -days float\n"
    "    \tonly chats older than this many days (default 2)\n"
    "  -idle duration\n"
    "    \texit after no activity for this long (default 30s)\n"
    "  -json\n"
    "    \tprint JSON\n"
    "  -limit int\n"
    "    \tmaximum number of chats (0 = all) (default 50)\n"
    "  -log-level string\n"
    "    \tlog level: debug, info, warn, error (default \"info\")\n"
    "  -v\tverbose\n";

const std::string kDefaults = "data-dir= log-level=info archived=false json=false limit=50 days=2.000000 idle=30s";

// Integers take a base prefix and single underscores: 0x1F is 31, -0b101 is -5, and the leading
// zero makes 017 octal, so 15. For floats, 1_0.5e0_1 reads as 10.5e01, or 105, and 0x1p-2 is a
// quarter; 1e-400 underflows to zero without an error. A double dash ends the flags and is
// dropped, while a lone dash counts as the first argument and stays in the rest.
TEST(FlagSetTest, ParsesFlagsAndStopsAtTheFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string values;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, kDefaults, {}},
      {{"-archived", "--limit", "7", "-log-level=debug", "--days=0.5", "-idle", "1h30m", "x", "-json"},
       "data-dir= log-level=debug archived=true json=false limit=7 days=0.500000 idle=1h30m0s",
       {"x", "-json"}},
      // A boolean never takes the next argument.
      {{"-json", "false"},
       "data-dir= log-level=info archived=false json=true limit=50 days=2.000000 idle=30s",
       {"false"}},
      {{"-json=false", "--archived=T", "-json=1"},
       "data-dir= log-level=info archived=true json=true limit=50 days=2.000000 idle=30s",
       {}},
      {{"--", "-limit", "3"}, kDefaults, {"-limit", "3"}},
      {{"-", "-limit=3"}, kDefaults, {"-", "-limit=3"}},
      // The next argument is a value even when it starts with a dash.
      {{"-data-dir", "-odd dir", "-log-level="},
       "data-dir=-odd dir log-level= archived=false json=false limit=50 days=2.000000 idle=30s",
       {}},
      {{"-limit", "0x1F"}, "data-dir= log-level=info archived=false json=false limit=31 days=2.000000 idle=30s", {}},
      {{"-limit=-0b101"}, "data-dir= log-level=info archived=false json=false limit=-5 days=2.000000 idle=30s", {}},
      {{"-limit=017"}, "data-dir= log-level=info archived=false json=false limit=15 days=2.000000 idle=30s", {}},
      {{"-limit=1_000"}, "data-dir= log-level=info archived=false json=false limit=1000 days=2.000000 idle=30s", {}},
      {{"-limit=-9223372036854775808"},
       "data-dir= log-level=info archived=false json=false limit=-9223372036854775808 days=2.000000 idle=30s",
       {}},
      {{"-days", "0x1p-2"}, "data-dir= log-level=info archived=false json=false limit=50 days=0.250000 idle=30s", {}},
      {{"-days=1_0.5e0_1"}, "data-dir= log-level=info archived=false json=false limit=50 days=105.000000 idle=30s", {}},
      {{"-days=1e-400"}, "data-dir= log-level=info archived=false json=false limit=50 days=0.000000 idle=30s", {}},
      {{"-days=-Infinity"}, "data-dir= log-level=info archived=false json=false limit=50 days=-inf idle=30s", {}},
      {{"-idle=-1.5h"}, "data-dir= log-level=info archived=false json=false limit=50 days=2.000000 idle=-1h30m0s", {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    Error err = f.set.Parse(c.args);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(f.Values(), c.values) << c.args.size();
    EXPECT_EQ(f.set.Args(), c.rest);
    EXPECT_EQ(f.out.str(), "");
  }
}

// Messages name the flag with one dash even if two were typed, but a syntax error quotes the
// argument as given. Overflow wins over trailing junk: 99999999999999999999x is out of range, not
// a parse error. 08 fails because its leading zero selects octal, 30 because a duration needs a
// unit, and 0x1 because a hexadecimal float needs a p exponent.
TEST(FlagSetTest, ReportsBadInputWithItsMessageAndTheHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-limit", "5", "-bogus=1", "-json"}, "flag provided but not defined: -bogus"},
      {{"-limit", "x"}, "invalid value \"x\" for flag -limit: parse error"},
      {{"-limit=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -limit: value out of range"},
      {{"-limit=99999999999999999999x"}, "invalid value \"99999999999999999999x\" for flag -limit: value out of range"},
      {{"-limit=1__0"}, "invalid value \"1__0\" for flag -limit: parse error"},
      {{"-limit=_1"}, "invalid value \"_1\" for flag -limit: parse error"},
      {{"-limit=08"}, "invalid value \"08\" for flag -limit: parse error"},
      {{"-limit"}, "flag needs an argument: -limit"},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-idle", "30"}, "invalid value \"30\" for flag -idle: parse error"},
      {{"-days", "1e400"}, "invalid value \"1e400\" for flag -days: value out of range"},
      {{"-days", " 1"}, "invalid value \" 1\" for flag -days: parse error"},
      {{"-days", "1_.5"}, "invalid value \"1_.5\" for flag -days: parse error"},
      {{"-days", "0x1"}, "invalid value \"0x1\" for flag -days: parse error"},
      {{"-days", "1e"}, "invalid value \"1e\" for flag -days: parse error"},
      {{"-days", "-nan"}, "invalid value \"-nan\" for flag -days: parse error"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Error err = f.set.Parse(c.args);
    EXPECT_EQ(err.message(), c.message);
    // A caller can tell a mistake from a help request by the error's identity, though both print
    // the usage.
    EXPECT_FALSE(Is(err, ErrHelp()));
    EXPECT_EQ(f.out.str(), c.message + "\n" + kUsage);
  }
}

TEST(FlagSetTest, HelpFlagsPrintTheHelp) {
  // A value given to the help flag, as in --h=x, is ignored. In the last case parsing ends at
  // -help, so the undefined -bogus after it is not reported.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"--h=x"}, {"-limit", "5", "-help", "-bogus"}}) {
    Fixture f;
    Error err = f.set.Parse(args);
    EXPECT_TRUE(Is(err, ErrHelp())) << args[0];
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(f.out.str(), kUsage);
  }
}

// A float default is printed with as few digits as read back to the same value, which takes 16 for
// a third. Among these cases the exponent form appears at 1e6 and above and at 0.00001, while
// 123456 and 0.0001 stay plain.
TEST(FlagSetTest, HelpShowsDefaultsInTheirOwnForm) {
  struct Case {
    double value;
    const char* shown;  // "" for no default
  } cases[] = {
      {0, ""},
      {2, " (default 2)"},
      {30, " (default 30)"},
      {0.5, " (default 0.5)"},
      {-1.25, " (default -1.25)"},
      {123456, " (default 123456)"},
      {1e6, " (default 1e+06)"},
      {0.0001, " (default 0.0001)"},
      {0.00001, " (default 1e-05)"},
      {1.0 / 3, " (default 0.3333333333333333)"},
      {1e100, " (default 1e+100)"},
  };
  for (const auto& c : cases) {
    BufferWriter out;
    FlagSet set("unanswered", out);
    double v;
    // The line break inside the help text must be followed by the same indent as the first line.
    set.FloatVar(&v, "days", c.value, "age\nin days");
    set.PrintUsage();
    EXPECT_EQ(out.str(), std::string("Usage of unanswered:\n  -days float\n    \tage\n    \tin days") + c.shown + "\n");
  }

  BufferWriter out;
  FlagSet set("login", out);
  bool b;
  std::string s;
  std::int64_t i;
  Duration d;
  set.BoolVar(&b, "full-history", true, "ask for everything");
  // A string default is shown quoted, with its inner quotes escaped, so the reader can see where
  // it starts and ends.
  set.StringVar(&s, "name", "a \"b\"", "the name");
  set.IntVar(&i, "count", -3, "how many");
  set.DurationVar(&d, "max", 15min, "at most");
  // Both duration flags share d, yet the help shows 15m0s for one and nothing for the other: it
  // prints the default kept with the flag, not what the variable holds now.
  set.DurationVar(&d, "none", 0s, "zero is not shown");
  set.PrintUsage();
  EXPECT_EQ(out.str(),
            "Usage of login:\n"
            "  -count int\n    \thow many (default -3)\n"
            "  -full-history\n    \task for everything (default true)\n"
            "  -max duration\n    \tat most (default 15m0s)\n"
            "  -name string\n    \tthe name (default \"a \\\"b\\\"\")\n"
            "  -none duration\n    \tzero is not shown\n");
}

}  // namespace
}  // namespace ferrylink::base
