/*
 * Checks the JSON form of the simulator's state and the way it is put on disk. A filled state goes
 * through FormatState and ParseState and must give the same text again; broken inputs must give
 * exact error messages. The write tests use a temporary directory and look at content,
 * permissions, leftover files and links after WriteFileAtomically, whose empty error means
 * success.
 */
#include "sim/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sim/generate.h"
#include "testing/sim_fixture.h"
#include "whatsapp/net/socket.h"
#include "whatsapp/proto/wire.pb.h"

namespace ferrylink::sim {
namespace {

TEST(StateFileTest, RoundTripsAccountDevicesAndQueues) {
  State s;
  s.account = Generate({.chats = 12, .messages = 400, .seed = 4}, base::FromUnixMillis(1'714'600'000'000));
  LinkedDevice d;
  d.jid = "15550100000:2@s.whatsapp.net";
  d.lid = "100000000000001:2@lid";
  // The explicit length is needed: the first byte is zero, and a plain C string would end there.
  d.secret = std::string("\x00\x01\xfe\xff", 4);
  d.os_name = "Tallowmere";
  d.version = {0, 1, 0};
  d.full_sync = true;
  // The odd 123 ms would show if parsing cut times down to seconds.
  d.paired_at = base::FromUnixMillis(1'714'600'000'123);
  // Must lie above the seq of each queued frame, here 7, or ParseState rejects the queue.
  d.next_seq = 8;
  waproto::ServerFrame f;
  f.set_seq(7);
  f.mutable_event()->mutable_receipt()->set_chat("x@s.whatsapp.net");
  // The queue holds encoded frames, so the seq stands both in the entry and inside the frame's
  // bytes.
  auto framed = whatsapp::net::EncodeFrame(f);
  ASSERT_TRUE(framed);
  d.queue.push_back({7, std::make_shared<const std::string>(*framed)});
  d.banned_until = base::FromUnixMillis(1'714'700'000'000);
  d.ban_code = 103;
  s.devices.push_back(d);
  s.unlinked["15550100000:1@s.whatsapp.net"] = 403;
  s.service_key = std::string(32, '\x5a');

  std::string text = FormatState(s);
  auto back = ParseState(text);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing texts covers the whole account at once, but a member that FormatState left out would
  // be missing from both sides. The checks below therefore compare some values directly.
  EXPECT_EQ(FormatState(*back), text);
  ASSERT_EQ(back->devices.size(), 1u);
  EXPECT_EQ(back->devices[0].secret, d.secret);
  EXPECT_EQ(*back->devices[0].queue[0].frame, *framed);
  EXPECT_EQ(back->service_key, s.service_key);
}

// A null member reads like an absent one, for both halves of the ban.
TEST(StateFileTest, NullBanIsNoBan) {
  auto s = ParseState(R"({"account":{"jid":"1@s.whatsapp.net"},)"
                      R"("devices":[{"jid":"1:1@s.whatsapp.net","secret":"00","banned_until":null,"ban_code":null}]})");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->devices.size(), 1u);
  EXPECT_FALSE(s->devices[0].banned_until.has_value());
}

TEST(StateFileTest, TheTestScenarioParses) {
  auto s = ParseState(testing::kScenario);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->account.chats.size(), 3u);
  EXPECT_EQ(s->account.chats[1].messages[0].reactions(0).key().participant(), testing::kAna);
}

TEST(StateFileTest, ErrorsNameTheMember) {
  // Each input breaks one rule, and its message gives the path to the place and then the member,
  // as in chats[0].messages[0]. The texts are compared whole, so a change of wording has to be
  // made here too.
  struct Case {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({})", "\"account\": missing"},
      {R"({"account":{"jid":"x@g.us"}})",
       "account: \"jid\": want a phone-number id such as \"15550100000@s.whatsapp.net\""},
      {R"({"account":{"jid":"1@s.whatsapp.net","nick":"x"}})", "account: unknown member \"nick\""},
      {R"({"account":{"jid":"1@s.whatsapp.net"},"contacts":[{"full_name":"x"}]})",
       "contacts[0]: want \"jid\" or \"lid\""},
      {R"({"account":{"jid":"1@s.whatsapp.net"},"chats":[{"id":"2@s.whatsapp.net","messages":[{"id":"m","from_me":1}]}]})",
       "chats[0].messages[0]: \"from_me\": want true or false"},
      {R"({"account":{"jid":"1@s.whatsapp.net"},"chats":[{"id":"2@s.whatsapp.net","messages":[{"text":"hi"}]}]})",
       "chats[0].messages[0]: \"id\": missing"},
      {R"({"account":{"jid":"1@s.whatsapp.net"},"chats":[{"id":"2@s.whatsapp.net","messages":[{"id":"m","text":"a","message":{}}]}]})",
       "chats[0].messages[0]: give \"text\" or \"message\", not both"},
      {R"({"account":{"jid":"1@s.whatsapp.net"},"chats":[{"id":"nobody"}]})",
       "chats[0]: \"id\": want an id such as \"15550100001@s.whatsapp.net\""},
      {R"({"account":{"jid":"1@s.whatsapp.net"},"devices":[{"jid":"1:1@s.whatsapp.net","secret":"zz"}]})",
       "devices[0]: \"secret\": want hex digits"},
      {R"({"account":{"jid":"1@s.whatsapp.net"},"devices":[{"jid":"1:1@s.whatsapp.net","secret":"00","queue":["AAAA"]}]})",
       "devices[0].queue[0]: want a base64 frame with a seq below next_seq"},
      {R"({"account":{"jid":"1@s.whatsapp.net"},"service_key":"00"})", "\"service_key\": want 64 hex digits"},
      {R"({"account":)", "state: invalid JSON"},
  };
  for (const auto& c : cases) {
    auto s = ParseState(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().message(), c.err) << c.json;
  }
}

TEST(StateFileTest, WritesAtomicallyForTheOwnerOnly) {
  testing::TempDir dir;
  std::string path = dir.File("state.json");
  ASSERT_FALSE(WriteFileAtomically(path, "first"));
  // The second write goes over an existing file and must replace its content.
  ASSERT_FALSE(WriteFileAtomically(path, "second"));
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An empty name gives the directory itself, where only state.json may remain.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("")), {}), 1) << "no temporary file left";
  // With no parent directory the write fails; finding "write " at 0 means that the message begins
  // with it.
  EXPECT_EQ(WriteFileAtomically(dir.File("no/such/dir/state.json"), "x").message().find("write "), 0u);
}

// The state holds device secrets: a link planted at the temporary name an
// earlier build used (the path, ".tmp." and the process id) or at the path
// itself leads the write nowhere else, and the file written is the owner's.
TEST(StateFileTest, APlantedLinkDoesNotRedirectTheWrite) {
  testing::TempDir dir;
  const std::string path = dir.File("state.json");
  const std::string victim = dir.Write("victim", "victim");
  // A mode other than 0600, so that a change of permissions through the link would show below.
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  // The write runs in this process, so getpid gives the id that this name would carry.
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp." + std::to_string(::getpid())).c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

  ASSERT_FALSE(WriteFileAtomically(path, "secret"));
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream got;
    got << in.rdbuf();
    return got.str();
  };
  EXPECT_EQ(read(victim), "victim");
  struct stat st;
  // lstat looks at the entry itself. At the path, stat would follow a link that was still there
  // and report the victim's regular file.
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link at the path is replaced";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(path), "secret");
}

}  // namespace
}  // namespace ferrylink::sim
