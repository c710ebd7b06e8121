// A small known account for tests that drive a real wa-sim, and the helpers
// to start it in a temporary directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

inline constexpr char kScenario[] = R"json({
  "account": {"jid": "15550100000@s.whatsapp.net", "lid": "100000000000001@lid", "push_name": "Sam"},
  "contacts": [
    {"jid": "15550100001@s.whatsapp.net", "lid": "200000000000001@lid", "full_name": "Ana Costa",
     "first_name": "Ana", "push_name": "Ana"},
    {"jid": "15550100002@s.whatsapp.net", "push_name": "Ben"},
    {"lid": "200000000000003@lid", "push_name": "Chloe"}
  ],
  "groups": [
    {"jid": "120363000000000001@g.us", "name": "Climbing crew",
     "participants": ["15550100000@s.whatsapp.net", "15550100001@s.whatsapp.net", "15550100002@s.whatsapp.net"]}
  ],
  "chats": [
    {"id": "15550100001@s.whatsapp.net", "lid_jid": "200000000000001@lid", "messages": [
      {"id": "A1", "time": "2024-05-01T09:00:00Z", "text": "hi", "push_name": "Ana"},
      {"id": "A2", "from_me": true, "time": "2024-05-01T09:01:00Z", "text": "hello"}
    ]},
    {"id": "120363000000000001@g.us", "archived": true, "messages": [
      {"id": "G1", "sender": "15550100002@s.whatsapp.net", "time": "2024-05-01T10:00:00Z",
       "message": {"image_message": {"caption": "summit"}},
       "reactions": [{"id": "R1", "sender": "15550100001@s.whatsapp.net", "text": "+1", "time": 1714557700000}]}
    ]},
    {"id": "200000000000003@lid", "mute_end_time": 18446744073709551615, "unread_count": 1, "messages": [
      {"id": "L1", "time": "2024-05-01T11:00:00Z", "text": "from a hidden id"}
    ]}
  ]
})json";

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
