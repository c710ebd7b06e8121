// `ferrylink serve` as the host application runs it: protocol lines on its
// standard input and output, log records on standard error.
#include <fmt/format.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tests/e2e/helper.h"

namespace ferrylink::e2e {
namespace {

namespace fs = std::filesystem;
using ferrylink::testing::TempDir;

// Builds the whole reply line expected for a status request, so the comparison also pins the
// member order. The doubled braces are fmt's escapes for literal ones. The connection part is
// fixed to a stopped one with no login, so this fits only a data directory without a session. The
// id goes in unescaped and must need no JSON escaping.
std::string Status(std::string_view id, bool readOnly, int chats, int messages) {
  return fmt::format(
      R"({{"v":1,"type":"ok","id":"{}","payload":{{"network":"whatsapp","protocol_version":1,"helper_version":"1.0.1",)"
      R"("logged_in":false,"connected":false,"read_only":{},"chat_count":{},"message_count":{},)"
      R"("connection":{{"state":"stopped","reason":"not_logged_in","retry_at":null}}}}}})",
      id, readOnly, chats, messages);
}

// Makes a request without a payload member, enough for types that take none. A test that needs a
// payload, or a broken envelope, spells its line out.
std::string Request(std::string_view type, std::string_view id) {
  return fmt::format(R"({{"v":1,"type":"{}","id":"{}"}})", type, id);
}

// Holds only for a helper started without --allow-write; a test that passes the flag has to build
// this record itself.
const std::string kServing = "level=INFO msg=serving protocol_version=1 read_only=true";
const std::string kNoSession = "level=INFO msg=\"no session, waiting for login\"";
const std::string kStdinClosed = "level=INFO msg=\"stdin closed, shutting down\"";
const std::string kShutdown = "level=INFO msg=\"shutdown requested\"";

// One chat with two messages.
const char* kFixture =
    "INSERT INTO chats VALUES ('15550001111@s.whatsapp.net', 'Alice', 0, 0, 0, 1);"
    "INSERT INTO messages VALUES ('15550001111@s.whatsapp.net', 'A1', '15550000001@s.whatsapp.net', 1, "
    "1714471200000, 'text', 'morning');"
    "INSERT INTO messages VALUES ('15550001111@s.whatsapp.net', 'A2', '15550001111@s.whatsapp.net', 0, "
    "1714555800250, 'text', 'fish & chips');";

// Each test gets its own fixture, and with it an empty temporary directory. `dir_` is only a path
// at first: nothing exists there until SeedStore or the helper creates it, which the usage error
// test relies on.
class ServeTest : public ::testing::Test {
 protected:
  // Starts serve on a data directory seeded with kFixture and waits until
  // it serves.
  std::unique_ptr<Helper> Start(std::vector<std::string> flags = {}, Helper::Options opts = {}) {
    // Seeding comes before the start, so every reply can count on one chat and two messages:
    // Status(id, true, 1, 2).
    SeedStore(dir_, kFixture);
    std::vector<std::string> args = {"serve", "--data-dir", dir_};
    args.insert(args.end(), flags.begin(), flags.end());
    auto h = std::make_unique<Helper>(args, opts);
    // EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a function
    // that returns the helper.
    EXPECT_TRUE(h->err().WaitForText("msg=serving")) << h->err().Text();
    return h;
  }

  // Sends each line and waits for the output lines that follow it, so that
  // the whole output has one order; then compares it whole.
  void Converse(Helper& h, const std::vector<std::pair<std::string, std::vector<std::string>>>& script) {
    // Starts empty and is compared with the output since the helper started, so call this before
    // anything else has caused an output line.
    std::vector<std::string> want;
    for (const auto& [line, replies] : script) {
      h.Send(line);
      want.insert(want.end(), replies.begin(), replies.end());
      // The count is the running total, not the replies to this line alone: after the third line
      // of a script with one reply each, it waits for 3 lines. A failure here leaves only
      // Converse; the calling test goes on.
      ASSERT_TRUE(h.out().WaitForLines(want.size())) << "after " << line << "\n" << h.out().Text();
    }
    EXPECT_EQ(h.out().Lines(), want);
  }

  // Must stay declared before `dir_`, whose initializer calls it; members are initialized in order
  // of declaration.
  TempDir tmp_;
  std::string dir_ = tmp_.File("data");
};

TEST_F(ServeTest, StartsReadOnlyUnlessWritingIsAllowed) {
  for (bool allow : {false, true}) {
    // A new directory for each round, never seeded, hence the counts of 0 in the reply.
    TempDir tmp;
    std::string dir = tmp.File("fresh");
    std::vector<std::string> args = {"serve", "--data-dir", dir};
    if (allow) args.push_back("--allow-write");
    Helper h(args);
    h.Send(Request("status", "s"));
    ASSERT_TRUE(h.out().WaitForLines(1));
    h.CloseInput();
    EXPECT_EQ(h.Wait(), 0);
    // No session: no event, only the reply.
    EXPECT_EQ(h.out().Lines(), std::vector<std::string>{Status("s", !allow, 0, 0)});
    EXPECT_EQ(h.Records(), (std::vector<std::string>{fmt::format("level=INFO msg=serving protocol_version=1 "
                                                                 "read_only={}",
                                                                 !allow),
                                                     kNoSession, kStdinClosed}));
  }
}

TEST_F(ServeTest, RequestsAroundProtocolErrors) {
  auto h = Start();
  const std::string status = Status("a", true, 1, 2);
  // The id "a" comes three times and is answered each time, so ids need not be unique, and the
  // status stays the same after the errors. Types are case-sensitive: "Shutdown" is unknown. With
  // limit 1 the newer of the two messages is returned; its stored 1714555800250 ms become
  // 09:30:00.25Z, without the trailing zero, and the ampersand is written as an escape.
  Converse(
      *h,
      {
          {Request("status", "a"), {status}},
          {"{not json",
           {R"({"v":1,"type":"error","payload":{"code":"bad_request","message":"invalid JSON envelope"}})"}},
          {R"({"v":7,"type":"status","id":"b"})",
           {R"({"v":1,"type":"error","id":"b","payload":{"code":"unsupported_version","message":"unsupported protocol version 7, want 1"}})"}},
          {Request("status", "a"), {status}},
          {Request("status", "a"), {status}},
          {Request("Shutdown", "c"),
           {R"({"v":1,"type":"error","id":"c","payload":{"code":"unknown_command","message":"unknown command \"Shutdown\""}})"}},
          {R"({"v":1,"type":"get_messages","id":"d","payload":{"chat_id":"15550001111@s.whatsapp.net","limit":1}})",
           {R"({"v":1,"type":"ok","id":"d","payload":{"messages":[{"network":"whatsapp","chat_id":"15550001111@s.whatsapp.net","message_id":"A2","sender_id":"15550001111@s.whatsapp.net","from_me":false,"timestamp":"2024-05-01T09:30:00.25Z","kind":"text","text":"fish \u0026 chips"}]}})"}},
          {Request("shutdown", "e"), {R"({"v":1,"type":"ok","id":"e","payload":{}})"}},
      });
  // Sent after the reply to shutdown has been read. The script has eight lines with one reply
  // each, so a ninth output line would mean this request was still served.
  h->Send(Request("status", "never"));
  EXPECT_EQ(h->Wait(), 0);
  EXPECT_EQ(h->out().Lines().size(), 8u);
  // Requests that succeed leave no record. A bad envelope or version is logged as rejected,
  // without a type; a readable request of unknown type is logged as failed, with its type.
  EXPECT_EQ(h->Records(), (std::vector<std::string>{
                              kServing, kNoSession, "level=WARN msg=\"rejected command\" code=bad_request",
                              "level=WARN msg=\"rejected command\" code=unsupported_version",
                              "level=WARN msg=\"command failed\" type=Shutdown code=unknown_command", kShutdown}));
}

// A request held up by a lock on store.db is overtaken by one that needs
// no store.
TEST_F(ServeTest, SlowRequestIsOvertakenByAFastOne) {
  auto h = Start();
  StoreReadLock lock(dir_ + "/store.db");
  h->Send(Request("status", "slow"));
  h->Send(Request("bogus", "fast"));
  // Waiting before the release is what proves the overtaking: the first line has to appear while
  // the status request is still held. Releasing earlier would leave the order to chance.
  ASSERT_TRUE(h->out().WaitForLines(1));
  lock.Release();
  ASSERT_TRUE(h->out().WaitForLines(2));
  h->CloseInput();
  EXPECT_EQ(h->Wait(), 0);
  EXPECT_EQ(
      h->out().Lines(),
      (std::vector<std::string>{
          R"({"v":1,"type":"error","id":"fast","payload":{"code":"unknown_command","message":"unknown command \"bogus\""}})",
          Status("slow", true, 1, 2)}));
}

TEST_F(ServeTest, ShutdownWaitsForTheRunningRequest) {
  auto h = Start();
  StoreReadLock lock(dir_ + "/store.db");
  h->Send(Request("status", "running"));
  h->Send(Request("shutdown", "bye"));
  h->Send(Request("status", "late"));
  // The lock is released only once the shutdown is known to have begun, so the first request is
  // still running at that point. Its reply must then come before the one to shutdown, and "late"
  // gets none.
  ASSERT_TRUE(h->err().WaitForText("shutdown requested"));
  lock.Release();
  EXPECT_EQ(h->Wait(), 0);
  EXPECT_EQ(h->out().Lines(), (std::vector<std::string>{Status("running", true, 1, 2),
                                                        R"({"v":1,"type":"ok","id":"bye","payload":{}})"}));
  EXPECT_EQ(h->Records(), (std::vector<std::string>{kServing, kNoSession, kShutdown}));
}

TEST_F(ServeTest, EndOfInputWaitsForTheRunningRequests) {
  auto h = Start();
  StoreReadLock lock(dir_ + "/store.db");
  h->Send(Request("status", "one"));
  h->Send(Request("status", "two"));
  h->CloseInput();
  ASSERT_TRUE(h->err().WaitForText("stdin closed, shutting down"));
  lock.Release();
  EXPECT_EQ(h->Wait(), 0);
  std::vector<std::string> lines = h->out().Lines();
  // The two requests run side by side and may finish in either order; sorting puts "one" before
  // "two".
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{Status("one", true, 1, 2), Status("two", true, 1, 2)}));
}

TEST_F(ServeTest, LineOverOneMebibyteEndsServingWithAFailure) {
  auto h = Start();
  // Shows that the helper answers normally first. The oversized line then adds nothing to the
  // output, not even an error reply; the failure appears only in the exit status and on standard
  // error.
  Converse(*h, {{Request("status", "a"), {Status("a", true, 1, 2)}}});
  // 1,048,576 bytes and the line feed: one byte too many.
  h->Write(std::string(1024 * 1024, ' ') + "\n");
  EXPECT_EQ(h->Wait(), 1);
  EXPECT_EQ(h->out().Lines(), std::vector<std::string>{Status("a", true, 1, 2)});
  std::vector<std::string> records = h->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), "ferrylink serve: line too long");
}

TEST_F(ServeTest, InterruptAndTerminationEndWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir tmp;
    Helper h({"serve", "--data-dir", tmp.File("d")});
    // This is the later of the two startup records, so both are written before the signal. Input
    // is left open here, so the end of input cannot be what stops the helper.
    ASSERT_TRUE(h.err().WaitForText("no session, waiting for login"));
    h.Signal(sig);
    EXPECT_EQ(h.Wait(), 0) << sig;
    EXPECT_EQ(h.out().Text(), "") << sig;
    EXPECT_EQ(h.Records(), (std::vector<std::string>{kServing, kNoSession})) << sig;
  }
}

TEST_F(ServeTest, StrayArgumentIsAUsageError) {
  Outcome got = RunToEnd({"serve", "--data-dir", dir_, "now"});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "unexpected arguments: [now]\n");
  // Arguments are checked before the data directory is created.
  EXPECT_FALSE(fs::exists(dir_));
}

// A host that closed its end of standard output: every reply fails to be
// written and is logged, and the helper still ends normally.
TEST_F(ServeTest, ClosedStandardOutputIsLoggedNotFatal) {
  // Start still works here because it watches standard error, not output.
  auto h = Start({}, {.closedStdout = true});
  h->Send(Request("status", "a"));
  h->Send("not json");
  h->Send(Request("shutdown", "b"));
  EXPECT_EQ(h->Wait(), 0);
  const std::string failed = "level=ERROR msg=\"write response\" err=\"write: Broken pipe\"";
  std::vector<std::string> records = h->Records();
  // Three requests, three failed writes: the status reply, the bad_request error and the reply to
  // shutdown. The last is written after the others, so its failure is also the final record.
  EXPECT_EQ(std::count(records.begin(), records.end(), failed), 3) << h->err().Text();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), failed);
}

// Every kind of bad input gets its exact error; store.db is untouched.
TEST_F(ServeTest, BadInputIsAnsweredAndChangesNothing) {
  // Seeds by hand instead of calling Start, because the dump has to be taken between seeding and
  // starting the helper.
  SeedStore(dir_, kFixture);
  const std::string before = DumpStore(dir_ + "/store.db");
  Helper h({"serve", "--data-dir", dir_});
  auto error = [](std::string_view id, std::string_view code, std::string_view message) {
    std::string idPart = id.empty() ? "" : fmt::format(R"("id":"{}",)", id);
    return fmt::format(R"({{"v":1,"type":"error",{}"payload":{{"code":"{}","message":"{}"}}}})", idPart, code, message);
  };
  // The cases also fix the order of the checks. In this read-only helper, w2 with a sound payload
  // gets read_only, but w3 with a number as chat_id gets "invalid payload", so the payload is
  // parsed first. Logout is not refused as a write; it fails for want of a login. A missing "v"
  // counts as version 0.
  Converse(
      h,
      {
          {"[]", {error("", "bad_request", "invalid JSON envelope")}},
          {R"({"v":1,"type":"status","id":1})", {error("", "bad_request", "invalid JSON envelope")}},
          {R"({"v":1,"type":"status","id":"x"} trailing)", {error("", "bad_request", "invalid JSON envelope")}},
          {R"({"v":1,"id":"m"})", {error("m", "bad_request", "missing type")}},
          {R"({"type":"status","id":"v"})",
           {error("v", "unsupported_version", "unsupported protocol version 0, want 1")}},
          {R"({"v":1,"type":"list_chats","id":"p1","payload":[1]})", {error("p1", "bad_request", "invalid payload")}},
          {R"({"v":1,"type":"list_chats","id":"p2","payload":{"limit":"9"}})",
           {error("p2", "bad_request", "invalid payload")}},
          {R"({"v":1,"type":"list_chats","id":"p3","payload":{"limit":-1}})",
           {error("p3", "bad_request", "limit must be \\u003e= 0")}},
          {R"({"v":1,"type":"get_messages","id":"g1","payload":{"chat_id":"15550001111@s.whatsapp.net","before":"today"}})",
           {error("g1", "bad_request", "before must be RFC 3339")}},
          {R"({"v":1,"type":"get_messages","id":"g2","payload":{"chat_id":"nobody@s.whatsapp.net"}})",
           {error("g2", "not_found", "chat not found")}},
          {R"({"v":1,"type":"get_activity","id":"a1","payload":{"chat_ids":[]}})",
           {error("a1", "bad_request", "chat_ids must have 1 to 100 entries")}},
          {R"({"v":1,"type":"archive_chat","id":"w1","payload":{"chat_id":"15550001111@s.whatsapp.net"}})",
           {error("w1", "read_only", "helper runs read-only; restart with --allow-write")}},
          {R"({"v":1,"type":"send_text","id":"w2","payload":{"chat_id":"15550001111@s.whatsapp.net","text":"hi"}})",
           {error("w2", "read_only", "helper runs read-only; restart with --allow-write")}},
          {R"({"v":1,"type":"send_text","id":"w3","payload":{"chat_id":7}})",
           {error("w3", "bad_request", "invalid payload")}},
          {R"({"v":1,"type":"logout","id":"o"})", {error("o", "not_logged_in", "not logged in")}},
          {R"({"v":1,"type":"delete_everything","id":"u"})",
           {error("u", "unknown_command", R"(unknown command \"delete_everything\")")}},
      });
  h.CloseInput();
  EXPECT_EQ(h.Wait(), 0);
  // Dumped after the helper has exited, so nothing it might still write can escape the comparison.
  EXPECT_EQ(DumpStore(dir_ + "/store.db"), before);
}

}  // namespace
}  // namespace ferrylink::e2e
