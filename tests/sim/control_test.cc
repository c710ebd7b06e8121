// The control interface without sockets: one request line in, one reply
// line out.
#include "sim/control.h"

#include <gtest/gtest.h>

#include "sim/state_file.h"
#include "tests/sim/fixture.h"

namespace ferrylink::sim {
namespace {

TEST(ControlTest, TheEchoIsItsOwnMemberAndIdIsTheMessageId) {
  auto state = ParseState(testing::kScenario);
  ASSERT_TRUE(state);
  Service service(std::move(*state), {}, logging::Logger());
  ControlServer control(service, logging::Logger());
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"deliver","chat":"15550100001@s.whatsapp.net","text":"hi","id":"M1","time":1714636800000,"req":7})",
       R"({"req":7,"ok":true,"result":{"id":"M1","chat":"15550100001@s.whatsapp.net",)"
       R"("sender":"15550100001@s.whatsapp.net","timestamp_ms":1714636800000}})"},
      {R"({"cmd":"delete_for_me","chat":"15550100001@s.whatsapp.net","id":"M1","req":{"n":[1]}})",
       R"({"req":{"n":[1]},"ok":true,"result":{"index":["deleteMessageForMe","15550100001@s.whatsapp.net","M1","0","0"]}})"},
      {R"({"cmd":"archive","chat":"nobody@s.whatsapp.net","req":"x"})",
       R"({"req":"x","ok":false,"error":"chat \"nobody@s.whatsapp.net\": no such chat"})"},
      {R"({"cmd":"deliver","chat":"15550100001@s.whatsapp.net","text":"hi","id":7})",
       R"({"ok":false,"error":"\"id\": want a string"})"},
  };
  for (const auto& tc : cases) EXPECT_EQ(control.Handle(tc.request), tc.reply) << tc.request;
}

}  // namespace
}  // namespace ferrylink::sim
