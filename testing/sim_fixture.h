// A small known account for tests that drive a real wa-sim, and the helpers
// to start it in a temporary directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scenario.h"
#include "testing/sim_call.h"
#include "testing/sim_process.h"
#include "testing/temp_dir.h"

namespace ferrylink::sim::testing {

inline constexpr char kOwnJid[] = "15550100000@s.whatsapp.net";
inline constexpr char kAna[] = "15550100001@s.whatsapp.net";
inline constexpr char kAnaLid[] = "200000000000001@lid";
inline constexpr char kBen[] = "15550100002@s.whatsapp.net";
inline constexpr char kChloeLid[] = "200000000000003@lid";
inline constexpr char kGroup[] = "120363000000000001@g.us";

// The shared small account, with Ben (no hidden-user id) and a chat kept
// under Chloe's hidden-user id, muted for good and unread.
inline const std::string kScenario = ferrylink::testing::SmallAccountScenario(
    R"json(,
    {"jid": "15550100002@s.whatsapp.net", "push_name": "Ben"},
    {"lid": "200000000000003@lid", "push_name": "Chloe"})json",
    "",
    R"json(,
    {"id": "200000000000003@lid", "mute_end_time": 18446744073709551615, "unread_count": 1, "messages": [
      {"id": "L1", "time": "2024-05-01T11:00:00Z", "text": "from a hidden id"}
    ]})json");

using ferrylink::testing::SimProcess;

// Each test's scratch directory.
using TempDir = ferrylink::testing::TempDir;

// Starts the wa-sim built beside the tests; fails the test when it cannot.
inline std::unique_ptr<SimProcess> StartSim(std::vector<std::string> args) {
  auto p = SimProcess::Start(WA_SIM_BINARY, std::move(args));
  if (!p) {
    ADD_FAILURE() << "start wa-sim: " << p.error().message();
    return nullptr;
  }
  return std::move(*p);
}

// A control call that must succeed; its result, or null with a test failure.
using ferrylink::testing::Must;

}  // namespace ferrylink::sim::testing
