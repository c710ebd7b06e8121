// The serve loop's threads: the hand-over, concurrent requests, the drain on
// every way out, and what is logged.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "internal/protocol/reader.h"
#include "tests/serve/fixture.h"

namespace ferrylink::serve::testing {
namespace {

using core::testing::Gate;

const std::string kStatus =
    R"({"network":"whatsapp","protocol_version":1,"helper_version":"1.0.1","logged_in":true,"connected":true,)"
    R"("read_only":false,"chat_count":0,"message_count":0,"connection":{"state":"online","reason":null,"retry_at":null}})";

std::string Request(std::string_view type, std::string_view id) {
  return fmt::format(R"({{"v":1,"type":"{}","id":"{}"}})", type, id);
}

std::string Ok(std::string_view id, std::string_view payload = "{}") {
  return fmt::format(R"({{"v":1,"type":"ok","id":"{}","payload":{}}})", id, payload);
}

const std::string kLoggedOut = R"({"v":1,"type":"logged_out","payload":{"reason":"user"}})";

TEST_F(LoopTest, FastRequestOvertakesASlowOne) {
  Gate gate;
  net_.logout_gate = &gate;
  Start();
  Send(Request("logout", "slow"));
  Send(Request("status", "fast"));
  ASSERT_TRUE(out_.WaitForText(R"("id":"fast")"));
  gate.Open();
  ASSERT_TRUE(out_.WaitForText(R"("id":"slow")"));
  input_->Close();
  EXPECT_EQ(Finish(), base::Error());
  // The event that logout causes comes before its reply.
  EXPECT_EQ(Out(), (std::vector<std::string>{Ok("fast", kStatus), kLoggedOut, Ok("slow")}));
}

// The session comes up while a status request is being answered: the
// reply, which would say "connected":false, is written after the
// "connected" event, so it is computed again and agrees with that event.
TEST_F(LoopTest, AStatusReplyAgreesWithTheSessionEventsWrittenBeforeIt) {
  {
    std::lock_guard lock(net_.mu);
    net_.connected = false;
    net_.after_is_connected = [this] {
      {
        std::lock_guard lock(net_.mu);
        net_.connected = true;
      }
      svc_->OnConnected();
    };
  }
  Start();
  Send(Request("status", "s"));
  ASSERT_TRUE(out_.WaitForText(R"("id":"s")"));
  input_->Close();
  EXPECT_EQ(Finish(), base::Error());
  EXPECT_EQ(Out(), (std::vector<std::string>{R"({"v":1,"type":"connected","payload":{}})", Ok("s", kStatus)}));
}

TEST_F(LoopTest, ShutdownAnswersLastAfterTheRunningRequests) {
  Gate gate;
  net_.logout_gate = &gate;
  Start();
  Send(Request("logout", "running"));
  Send(Request("shutdown", "bye"));
  Send(Request("status", "late"));
  ASSERT_TRUE(logs_.WaitForText("msg=\"shutdown requested\""));
  // The reader is one line ahead: it has read the line after "shutdown"
  // and waits to hand it over.
  ASSERT_TRUE(input_->WaitForReads(3));
  gate.Open();
  EXPECT_EQ(Finish(), base::Error());
  EXPECT_EQ(Out(), (std::vector<std::string>{kLoggedOut, Ok("running"), Ok("bye")}));
  EXPECT_EQ(Logs(), (std::vector<std::string>{LogLine("INFO", "\"shutdown requested\"")}));
  // That line was never run, and nothing after it was read.
  EXPECT_EQ(input_->Reads(), 3);
}

// End of input while a request runs: the loop says so at once, lets the
// request finish under a live token, and only then ends the loop token.
TEST_F(LoopTest, EndOfInputDrainsBeforeCancelling) {
  Gate gate;
  net_.logout_gate = &gate;
  Start();
  Send(Request("logout", "running"));
  {
    std::unique_lock lock(net_.mu);
    ASSERT_TRUE(net_.calls_cv.wait_for(lock, kPatience, [&] { return net_.logouts_running > 0; }));
  }
  input_->Close();
  ASSERT_TRUE(logs_.WaitForText("msg=\"stdin closed, shutting down\""));
  EXPECT_FALSE(LogoutToken().Done()) << "the end of input ended the running request's token";
  gate.Open();
  EXPECT_EQ(Finish(), base::Error());
  // The fake fails a logout whose token has ended, also just as its gate
  // opens: the "ok" shows the token lived until the request was done.
  EXPECT_EQ(Out(), (std::vector<std::string>{kLoggedOut, Ok("running")}));
  EXPECT_EQ(Logs(), (std::vector<std::string>{LogLine("INFO", "\"stdin closed, shutting down\"")}));
}

TEST_F(LoopTest, CancellationEndsTheLoopAfterTheRepliesOfRunningRequests) {
  Gate never;
  net_.logout_gate = &never;
  Start();
  Send(Request("logout", "running"));
  // Read 2 starts only after the loop took the request.
  ASSERT_TRUE(input_->WaitForReads(2));
  caller_.cancel();
  EXPECT_EQ(Finish(), base::Canceled());
  EXPECT_EQ(
      Out(),
      (std::vector<std::string>{
          R"({"v":1,"type":"error","id":"running","payload":{"code":"internal","message":"context canceled"}})"}));
  EXPECT_EQ(Logs(), (std::vector<std::string>{LogLine("WARN", "\"command failed\" type=logout code=internal")}));
}

TEST_F(LoopTest, RequestDeadlineEndsASlowRequest) {
  Gate never;
  net_.logout_gate = &never;
  Start(Options{.requestTimeout = std::chrono::milliseconds(1)});
  Send(Request("logout", "slow"));
  ASSERT_TRUE(out_.WaitForLines(1));
  input_->Close();
  EXPECT_EQ(Finish(), base::Error());
  EXPECT_EQ(
      Out(),
      (std::vector<std::string>{
          R"({"v":1,"type":"error","id":"slow","payload":{"code":"internal","message":"context deadline exceeded"}})"}));
  EXPECT_EQ(Logs(), (std::vector<std::string>{LogLine("WARN", "\"command failed\" type=logout code=internal"),
                                              LogLine("INFO", "\"stdin closed, shutting down\"")}));
}

// Lines that the reader rejects are answered by the loop itself before it
// takes the next line; so when the reader starts reading line k, the replies
// to lines 1 to k-2 must all be written. A reader that ran further ahead
// (a buffered queue) would read with fewer replies out.
TEST_F(LoopTest, HandOverNeverRunsAheadByMoreThanOneLine) {
  constexpr int kLines = 300;
  std::atomic<int> violations{0};
  input_->onRead = [&](int k) {
    auto replies = static_cast<int>(out_.Lines().size());
    if (replies < k - 2) ++violations;
  };
  for (int i = 0; i < kLines; ++i) input_->Push(fmt::format(R"({{"v":2,"type":"status","id":"{}"}})", i) + "\n");
  input_->Close();
  Start();
  EXPECT_EQ(Finish(), base::Error());
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(Out().size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(input_->Reads(), kLines + 1);  // the last read found the end
}

// With the limit reached the loop takes no further line until a request
// ends. Here each request ends only at its deadline, so had a third one
// started next to the first two it would have found them still running.
TEST_F(LoopTest, AtMostMaxRunningRequestsRunAtOnce) {
  Gate never;
  net_.logout_gate = &never;
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
  for (const std::string& id : ids) Send(Request("logout", id));
  input_->Close();
  Start(Options{.requestTimeout = std::chrono::milliseconds(200), .maxRunning = 2});
  EXPECT_EQ(Finish(), base::Error());
  std::vector<std::string> lines = Out();
  for (const std::string& id : ids) {
    std::string failed = fmt::format(
        R"({{"v":1,"type":"error","id":"{}","payload":{{"code":"internal","message":"context deadline exceeded"}}}})",
        id);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), failed), 1) << id;
  }
  EXPECT_EQ(lines.size(), ids.size());
  std::lock_guard lock(net_.mu);
  EXPECT_EQ(net_.logouts_peak, 2);
}

TEST_F(LoopTest, LineTooLongEndsTheLoopAfterTheRunningRequests) {
  Gate gate;
  net_.logout_gate = &gate;
  Start();
  Send(Request("logout", "running"));
  ASSERT_TRUE(input_->WaitForReads(2));
  // 1,048,576 bytes without a line feed: the line cannot fit.
  for (std::size_t sent = 0; sent < protocol::Reader::kMaxLine; sent += 65536) input_->Push(std::string(65536, ' '));
  ASSERT_TRUE(input_->WaitForReads(1 + 16));
  gate.Open();
  base::Error err = Finish();
  EXPECT_EQ(err, protocol::ErrLineTooLong());
  EXPECT_EQ(Out(), (std::vector<std::string>{kLoggedOut, Ok("running")}));
}

TEST_F(LoopTest, ReadFailureEndsTheLoopWithIt) {
  Start();
  Send(Request("status", "before"));
  input_->FailWith(base::Error::New("read: input/output error"));
  base::Error err = Finish();
  EXPECT_EQ(err.message(), "read: input/output error");
  EXPECT_EQ(Out(), (std::vector<std::string>{Ok("before", kStatus)}));
  EXPECT_EQ(Logs(), std::vector<std::string>{});
}

TEST_F(LoopTest, RepliesThatCannotBeWrittenAreLoggedAndDropped) {
  out_.FailWith(base::Error::New("write: Broken pipe"));
  Start();
  Send(Request("status", "lost"));
  ASSERT_TRUE(logs_.WaitForText("write response"));
  Send("not json");
  Send(Request("shutdown", "bye"));
  EXPECT_EQ(Finish(), base::Error());
  EXPECT_EQ(Out(), std::vector<std::string>{});
  const std::string writeFailed = LogLine("ERROR", "\"write response\" err=\"write: Broken pipe\"");
  EXPECT_EQ(Logs(), (std::vector<std::string>{writeFailed, LogLine("WARN", "\"rejected command\" code=bad_request"),
                                              writeFailed, LogLine("INFO", "\"shutdown requested\""), writeFailed}));
}

// The reader is never waited for: after "shutdown" it sits in a read, and
// lets go of the input only at its next line, which nobody runs.
TEST_F(LoopTest, ReaderLeftInAReadEndsAtItsNextHandOver) {
  Start();
  Send(Request("shutdown", "bye"));
  EXPECT_EQ(Finish(), base::Error());
  ASSERT_TRUE(input_->WaitForReads(2));
  Send(Request("status", "nobody"));
  input_.reset();
  EXPECT_TRUE(released_->Wait());
  EXPECT_EQ(Out(), (std::vector<std::string>{Ok("bye")}));
}

// A burst of requests of every kind of outcome, ended by "shutdown" or by
// the end of input: every request taken gets exactly one reply.
class BurstTest : public LoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BurstTest, EveryRequestGetsExactlyOneReply) {
  const bool byShutdown = GetParam();
  constexpr int kRequests = 2000;
  std::map<std::string, std::string> want;  // id -> reply type
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    std::string id = fmt::format("r{}", i);
    switch (i % 4) {
      case 0:
        burst += Request("status", id);
        want[id] = "ok";
        break;
      case 1:
        burst += fmt::format(R"({{"v":1,"type":"list_chats","id":"{}","payload":{{"limit":-1}}}})", id);
        want[id] = "error";
        break;
      case 2:
        burst += fmt::format(R"({{"v":3,"type":"status","id":"{}"}})", id);
        want[id] = "error";
        break;
      case 3:
        burst += Request("Shutdown", id);
        want[id] = "error";
        break;
    }
    burst += '\n';
    if (burst.size() > 60000) {
      input_->Push(std::move(burst));
      burst.clear();
    }
  }
  if (byShutdown) burst += Request("shutdown", "bye") + "\n";
  input_->Push(std::move(burst));
  input_->Close();
  Start();
  EXPECT_EQ(Finish(), base::Error());

  std::vector<std::string> lines = Out();
  std::map<std::string, std::string> got;
  int duplicates = 0;
  for (const std::string& line : lines) {
    auto at = line.find(R"("id":")");
    ASSERT_NE(at, std::string::npos) << line;
    std::string id = line.substr(at + 6, line.find('"', at + 6) - at - 6);
    std::string type = line.substr(line.find(R"("type":")") + 8, 2) == "ok" ? "ok" : "error";
    if (!got.emplace(id, type).second) ++duplicates;
  }
  EXPECT_EQ(duplicates, 0);
  if (byShutdown) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), Ok("bye"));
    EXPECT_EQ(got.erase("bye"), 1u);
  }
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(EndedBy, BurstTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Shutdown" : "EndOfInput"; });

}  // namespace
}  // namespace ferrylink::serve::testing
