// Feeds arbitrary command lines to a flag set with one flag of every kind.
// The input is the argument list, arguments separated by NUL bytes. What
// must hold for any input:
//   - Parse succeeds, asks for help, or fails with one of the documented
//     messages, which is also what its output starts with, followed by the
//     flag help;
//   - after success the remaining arguments are the input's tail (without a
//     "--" that ended the flags);
//   - a value a flag took reads back the same when given again in the form
//     the program prints it (integers in decimal, durations as
//     FormatDuration writes them).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/flags.h"
#include "internal/base/io.h"
#include "internal/base/time.h"

namespace {

using namespace ferrylink;

constexpr std::size_t kMaxArgs = 64;

void Require(bool ok) {
  if (!ok) std::abort();
}

struct Values {
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  double f = 0;
  base::Duration d{};
};

// A set like a command's: every kind, a one-letter boolean, defaults.
std::unique_ptr<base::FlagSet> NewSet(Values& v, base::Writer& out) {
  auto set = std::make_unique<base::FlagSet>("fuzz", out);
  set->StringVar(&v.s, "log-level", "info", "log level");
  set->BoolVar(&v.b, "v", false, "verbose");
  set->IntVar(&v.i, "limit", 50, "maximum number of chats (0 = all)");
  set->FloatVar(&v.f, "ratio", 0.5, "a fraction");
  set->DurationVar(&v.d, "timeout", std::chrono::seconds(30), "how long to wait");
  return set;
}

bool KnownMessage(std::string_view m) {
  for (std::string_view prefix : {"bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -",
                                  "invalid value ", "invalid boolean value "}) {
    if (m.starts_with(prefix)) return true;
  }
  return false;
}

// Parses `args` with a fresh set; returns the set's result and output.
base::Error ParseWith(std::span<const std::string> args, Values& v, std::string& output,
                      std::vector<std::string>* rest = nullptr) {
  base::BufferWriter out;
  auto set = NewSet(v, out);
  base::Error err = set->Parse(args);
  output = out.str();
  if (rest) *rest = set->Args();
  return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (;;) {
    if (args.size() == kMaxArgs) return 0;
    std::size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }

  Values v;
  std::string output;
  std::vector<std::string> rest;
  base::Error err = ParseWith(args, v, output, &rest);
  if (base::Is(err, base::ErrHelp())) {
    Require(output.starts_with("Usage of fuzz:\n"));
    return 0;
  }
  if (err) {
    const std::string& m = err.message();
    // Names and values are echoed as given, as in Go's messages, so a
    // newline typed into an argument shows in the message too.
    Require(KnownMessage(m));
    Require(output.starts_with(m + "\nUsage of fuzz:\n"));
    return 0;
  }
  Require(output.empty());
  Require(rest.size() <= args.size());
  std::span<const std::string> tail(args.end() - static_cast<std::ptrdiff_t>(rest.size()), args.end());
  Require(std::equal(rest.begin(), rest.end(), tail.begin()));
  // The flags end at an argument that is not one (kept) or at "--" (dropped).
  if (!rest.empty()) Require(rest[0] == "-" || !rest[0].starts_with("-") || rest.size() < args.size());

  // What the flags took reads back the same in its printed form.
  std::vector<std::string> again = {"-limit=" + std::to_string(v.i), "-timeout=" + base::FormatDuration(v.d),
                                    "-log-level=" + v.s, v.b ? "-v" : "-v=false"};
  Values w;
  Require(!ParseWith(again, w, output));
  Require(w.i == v.i && w.d == v.d && w.s == v.s && w.b == v.b);
  return 0;
}
