// The control interface without sockets: one request line in, one reply
// line out.
#include "sim/control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/base/io.h"

#include "sim/state_file.h"
#include "testing/sim_fixture.h"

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

// Reads one reply line (without its newline) from `conn`.
base::Result<std::string> ReadLine(whatsapp::net::Conn& conn, std::string& buf) {
  std::size_t nl;
  while ((nl = buf.find('\n')) == std::string::npos) {
    char chunk[4096];
    auto n = conn.Read(chunk);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(base::EndOfInput());
    buf.append(chunk, *n);
  }
  std::string line = buf.substr(0, nl);
  buf.erase(0, nl + 1);
  return line;
}

// Lines up to 8 MiB (before the line feed) are served; a longer one, ended
// or not, gets the refusal and the connection ends.
TEST(ControlTest, LinesOverTheLimitEndTheConnection) {
  constexpr std::size_t kLimit = 8u << 20;
  const std::string request = R"({"cmd":"nope"})";
  auto state = ParseState(testing::kScenario);
  ASSERT_TRUE(state);
  Service service(std::move(*state), {}, logging::Logger());
  ControlServer control(service, logging::Logger());
  ASSERT_FALSE(control.Start({"127.0.0.1", 0}));
  const std::string served = R"js({"ok":false,"error":"\"cmd\": unknown command \"nope\" (try help)"})js";
  ASSERT_EQ(control.Handle(request), served);
  const std::string refusal = R"({"ok":false,"error":"request line longer than 8 MiB"})";
  struct Case {
    std::string name;
    std::size_t size;  // of the line before its line feed
    bool ended;        // sent with its line feed
    bool served;
  } cases[] = {
      {"at the limit", kLimit, true, true},
      {"one byte over, ended", kLimit + 1, true, false},
      {"one byte over, unended", kLimit + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = whatsapp::net::Dial(control.address());
    ASSERT_TRUE(conn) << conn.error().message();
    // Only a safety net: a missing reply fails instead of hanging.
    ASSERT_FALSE((*conn)->SetReadTimeout(std::chrono::seconds(60)));
    // The request padded with blanks, which JSON allows.
    std::string line = request + std::string(c.size - request.size(), ' ');
    if (c.ended) line += '\n';
    ASSERT_FALSE((*conn)->WriteAll(line));
    std::string buf;
    auto reply = ReadLine(**conn, buf);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, c.served ? served : refusal);
    if (c.served) {
      // The connection goes on.
      ASSERT_FALSE((*conn)->WriteAll(request + "\n"));
      reply = ReadLine(**conn, buf);
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(*reply, served);
    } else {
      reply = ReadLine(**conn, buf);
      ASSERT_FALSE(reply) << "a reply after the refusal: " << *reply;
      EXPECT_TRUE(base::Is(reply.error(), base::EndOfInput())) << reply.error().message();
    }
  }
}

}  // namespace
}  // namespace ferrylink::sim
