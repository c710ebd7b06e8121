// The values of `unanswered --days` and `--max-days` and what the command
// makes of them before it opens anything: its exit status and standard
// error. One table for the command's in-process test and the built
// program's test, so that the two check the same cases. Header-only.
#pragma once

#include <string>
#include <vector>

namespace ferrylink::testing {

struct UnansweredValues {
  std::vector<std::string> flags;
  int status;       // 0: accepted, 2: a usage error
  std::string err;  // standard error, whole
};

inline const std::vector<UnansweredValues>& UnansweredValueCases() {
  static const std::vector<UnansweredValues> cases = {
      {{"--days", "-1"}, 2, "--days must be >= 0\n"},
      {{"--days", "3", "--max-days", "2"}, 2, "--max-days must be 0 or >= --days\n"},
      {{"--max-days", "-1"}, 2, "--max-days must be 0 or >= --days\n"},
      {{"--max-days=-0.5"}, 2, "--max-days must be 0 or >= --days\n"},
      // Below the default --days.
      {{"--max-days", "1"}, 2, "--max-days must be 0 or >= --days\n"},
      {{"--days", "inf"}, 2, "--days must be a finite number\n"},
      {{"--days", "-Inf"}, 2, "--days must be a finite number\n"},
      {{"--days", "nan"}, 2, "--days must be a finite number\n"},
      {{"--max-days", "+infinity"}, 2, "--max-days must be a finite number\n"},
      {{"--max-days", "NaN"}, 2, "--max-days must be a finite number\n"},
      {{"--days", "0"}, 0, ""},
      {{"--days", "3", "--max-days", "0"}, 0, ""},
      {{"--days", "3", "--max-days", "3"}, 0, ""},
      // Too many days for a duration: the longest one, which no chat reaches.
      {{"--days", "1e300", "--max-days", "0"}, 0, ""},
      {{"--days", "1e300", "--max-days", "1e301"}, 0, ""},
  };
  return cases;
}

}  // namespace ferrylink::testing
