// The service without sockets: what the phone's events do to the device
// queues.
#include "sim/service.h"

#include <gtest/gtest.h>

#include "sim/state_file.h"
#include "testing/sim_fixture.h"

namespace ferrylink::sim {
namespace {

TEST(ServiceTest, AnEventTooLargeForAFrameIsLeftOut) {
  auto state = ParseState(testing::kScenario);
  ASSERT_TRUE(state);
  // Queues belong to linked devices, so one is added by hand.
  state->devices.push_back({.jid = "15550100000:1@s.whatsapp.net"});
  Service service(std::move(*state), {}, logging::Logger());
  auto deliver = [&](std::string text) {
    return service.Act([&](Phone& p) {
      Phone::MessageArgs a;
      a.chat = testing::kAna;
      a.message.set_conversation(std::move(text));
      return p.Deliver(std::move(a), base::Now());
    });
  };
  // The text alone fills the largest frame, so its event cannot fit once other fields are added.
  // Delivering still succeeds; only the queue goes without it.
  ASSERT_TRUE(deliver(std::string(whatsapp::net::kMaxFrameSize, 'x')));
  ASSERT_TRUE(deliver("small"));
  auto devices = service.Devices();
  EXPECT_EQ(devices[0]["queued"], 1);
  // "small" took seq 1, so 2 is next.
  EXPECT_EQ(devices[0]["next_seq"], 2) << "the left-out event took no seq";
}

}  // namespace
}  // namespace ferrylink::sim
