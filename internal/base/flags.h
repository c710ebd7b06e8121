// Command-line flag sets in the manner of Go's flag package: each command
// owns a named set of string, boolean, integer, decimal and duration flags
// bound to the caller's variables, parses its arguments, and prints its own
// errors and help to the set's output writer.
//
// Syntax accepted by Parse:
//   -flag, --flag        a boolean flag alone means true; a boolean never
//                        takes the next argument ("-json false" leaves
//                        "false" as an argument), use "-json=false"
//   -flag=value          any kind; the name ends at the first "="
//   -flag value          non-boolean kinds take the next argument
//   --                   ends the flags and is dropped
//   the first argument that does not start with "-", or a lone "-",
//   ends the flags and is kept with everything after it (Args()).
//
// Values:
//   bool      1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False
//   int       64-bit signed, optional sign; 0x, 0o, 0b and a leading 0
//             (octal) select the base; "_" between digits is allowed
//   float     decimal or hexadecimal (0x1p-2) floating-point text, with
//             optional exponent and "_" between digits; inf, infinity and
//             nan in any letter case
//   duration  as ParseDuration in time.h ("30s", "1h30m", "-1.5h")
//
// Messages (each one line on the output, followed by the flag help):
//   bad flag syntax: ---x
//   flag provided but not defined: -bogus
//   flag needs an argument: -limit
//   invalid value "x" for flag -limit: parse error
//   invalid value "99999999999999999999" for flag -limit: value out of range
//   invalid boolean value "maybe" for -json: parse error
//
// Flag help ("-h", "-help", "--help", also with "=value", unless the set
// defines a flag of that name): a header line, then every flag sorted by
// name, two lines each. The first line is two blanks, "-", the name and,
// except for booleans, a blank and the kind word (string, int, float,
// duration); the second is four blanks, a tab and the help text, closed by a
// default that differs from the kind's zero value ("", false, 0, 0s), quoted
// for strings. With <TAB> standing for a tab:
//   Usage of chats:
//     -archived
//       <TAB>include archived chats
//     -limit int
//       <TAB>maximum number of chats (0 = all) (default 50)
//     -log-level string
//       <TAB>log level: debug, info, warn, error (default "info")
// A one-letter boolean keeps its help on its own line after a tab
// ("  -v<TAB>verbose"). Decimal defaults print in the shortest form that
// reads back exactly, with an exponent below 1e-4 and from 1e6 ("2", "0.5",
// "1e+06"); durations as FormatDuration ("30s", "15m0s").
//
// Thread safety: a FlagSet and its bound variables are used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"

namespace ferrylink::base {

// The sentinel that Parse returns after printing the help for -h, -help or
// --help: "flag: help requested".
const Error& ErrHelp();

class FlagSet {
 public:
  // `name` is shown in the help header; `output` receives the messages and
  // the help and must outlive the set.
  FlagSet(std::string name, Writer& output);

  // Register a flag bound to `*p`, which is set to `value` at once and must
  // outlive the set. Registering a name twice is a programming error and
  // aborts the process.
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void IntVar(std::int64_t* p, std::string name, std::int64_t value, std::string usage);
  void FloatVar(double* p, std::string name, double value, std::string usage);
  void DurationVar(Duration* p, std::string name, Duration value, std::string usage);

  // Parses `args` (without the command name), storing each value as its
  // flag comes. Returns the empty error, ErrHelp() after printing the flag
  // help, or an error whose text is the one-line message after printing that
  // message and the flag help. Variables set before a failing flag keep
  // their new values.
  Error Parse(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Writes the header line and the help of every flag to the output.
  void PrintUsage() const;

  Writer& output() const { return output_; }

 private:
  struct Flag {
    std::variant<std::string*, bool*, std::int64_t*, double*, Duration*> target;
    std::string usage;
    std::string defaultText;  // as the value prints, "" when zero
  };

  void Add(std::string name, Flag flag);
  // Parses the flag at args_[0]; false when it ends the flags.
  Result<bool> ParseOne();
  // Prints `message` and the flag help; returns `message` as the error.
  Error Report(std::string message) const;

  std::string name_;
  Writer& output_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace ferrylink::base
