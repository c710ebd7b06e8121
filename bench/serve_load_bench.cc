// `ferrylink serve` under load: 10,000 pipelined read requests of every kind
// while a real wa-sim delivers 10,000 live messages and the phone archives,
// mutes and edits (testing/serve_load.h). Prints the throughput, the counts
// and the peak resident memory of serve (goal: under 64 MiB); lists any
// fault the run found. Never fails on time.
//
// Usage: serve_load_bench [--requests N] [--messages N]
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "testing/serve_load.h"

int main(int argc, char** argv) {
  ferrylink::testing::ServeLoadOptions opts{.ferrylinkBinary = FERRYLINK_BIN,
                                            .simBinary = WA_SIM_BINARY,
                                            .requests = 10000,
                                            .messages = 10000,
                                            .logLevel = "warn"};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--requests" && value > 0) {
      opts.requests = value;
    } else if (flag == "--messages" && value > 0) {
      opts.messages = value;
    } else {
      std::fprintf(stderr, "usage: serve_load_bench [--requests N] [--messages N]\n");
      return 2;
    }
  }
  std::string dir = (std::filesystem::temp_directory_path() / "ferrylink-load-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  opts.workDir = dir;
  auto report = ferrylink::testing::RunServeLoad(opts);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!report) {
    std::fprintf(stderr, "serve_load_bench: %s\n", report.error().message().c_str());
    return 1;
  }
  const auto& r = *report;
  fmt::print("serve under load: {} requests, {} live messages, {} edits, {} archives and mutes\n", r.requestsSent,
             r.messagesDelivered, r.editsMade, r.archivesAndMutes);
  fmt::print("  requests/s           {:.0f} ({} replies in {:.2f} s, paced by the phone)\n",
             r.seconds > 0 ? r.repliesRead / r.seconds : 0.0, r.repliesRead, r.seconds);
  fmt::print("  message events       {}\n", r.messageEventsRead);
  fmt::print("  stdout lines         {}\n", r.linesRead);
  fmt::print("  peak RSS (VmHWM)     {:.1f} MiB (goal < 64 MiB)\n", r.peakRssKiB / 1024.0);
  fmt::print("  exit status          {}\n", r.exitStatus);
  fmt::print("  faults found         {}\n", r.problems.size());
  for (const std::string& p : r.problems) fmt::print("    {}\n", p);
  return r.problems.empty() ? 0 : 1;
}
