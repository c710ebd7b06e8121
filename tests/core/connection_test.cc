// The connection state the service derives from the adapter's reports: the
// "connection" events (and the events they follow) for each course of
// reports, whichever of the adapter's two threads reports a loss first,
// and the status reply's member afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/service_fixture.h"

namespace ferrylink::core::testing {
namespace {

// One event as a short line: "connection <state> <reason or -> <@ or ->",
// "error <code>", or the bare type.
std::string Line(const Event& e) {
  // As an example, an offline state with a retry time and no reason becomes "connection offline -
  // @". The time itself is lost in the line, so TimesAreTheReportedOnes compares it separately.
  if (e.type == "connection") {
    const auto& c = As<protocol::ConnectionEvent>(e);
    return "connection " + c.State + " " + (c.Reason.empty() ? "-" : c.Reason) + " " + (c.RetryAt ? "@" : "-");
  }
  // An "error" event can carry either of two payload types, so the ban is tried first and only
  // what remains is read as protocol::Error.
  if (e.type == "error") {
    // A ban whose end is known comes with it.
    if (const auto* ban = std::get_if<protocol::TemporaryBanEvent>(&e.payload)) return "error " + ban->Code;
    return "error " + As<protocol::Error>(e).Code;
  }
  return e.type;
}

// Plays the adapter: a step first puts net_ into the state the adapter would be in, then calls the
// matching handler on svc_. The handlers run on the test's own thread, so a case fixes the order
// in which reports arrive.
class ConnectionStateTest : public ServiceTest {
 protected:
  // Runs one report of the adapter, named as in the table below.
  void Report(const std::string& step) {
    // Serves both as retry time and as the end of a ban; the table only sees whether a time is
    // there.
    const base::Instant later = kNow + std::chrono::seconds(2);
    if (step == "start") {
      // A failed ASSERT leaves only Report, not the test that called it, which is why the caller
      // wraps each step in ASSERT_NO_FATAL_FAILURE.
      ASSERT_EQ(svc_->Start(base::Background()), base::Error());
    } else if (step == "attempt") {
      // No time means that an attempt is starting now; with a time, as in the next two steps, the
      // adapter is waiting until then. The flag is true only when that wait follows the loss of a
      // live connection.
      svc_->OnConnecting(std::nullopt, false);
    } else if (step == "retry") {
      svc_->OnConnecting(later, false);
    } else if (step == "lost-retry") {
      svc_->OnConnecting(later, true);
    } else if (step == "connected") {
      // Set before the report, so that anything the service asks net_ from inside the handler
      // agrees with what is being reported.
      SetNet(true, true);
      svc_->OnConnected();
    } else if (step == "disconnected") {
      SetNet(true, false);
      svc_->OnDisconnected();
    } else if (step == "replaced") {
      SetNet(true, false);
      svc_->OnFatal("stream_replaced", "session was opened elsewhere with the same keys");
    } else if (step == "banned") {
      SetNet(true, false);
      svc_->OnBanned("You've been temporarily banned", later);
    } else if (step == "logged-out") {
      // Unlike the other losses this one drops the session too, so the attempts that follow in the
      // table belong to a pairing and give no events.
      SetNet(false, false);
      svc_->OnLoggedOut("401");
    } else {
      FAIL() << "no step " << step;
    }
  }
  void SetNet(bool loggedIn, bool connected) {
    // Both flags change under one lock, so a reader holding it can't see half of a change.
    std::lock_guard lock(net_.mu);
    net_.logged_in = loggedIn;
    net_.connected = connected;
  }
};

TEST_F(ConnectionStateTest, EventsAndStatusFollowTheReports) {
  struct Case {
    std::string name;
    bool linked;
    std::vector<std::string> steps;
    std::vector<std::string> want;  // every event, as Line
    std::string status;             // the status member afterwards, as Line
    bool hostEvents = true;         // EnableHostEvents was called (serve)
  };
  // Two courses traced. First attempts failing: "start" and the first "attempt" are silent because
  // connecting is already the state; the first "retry" gives the error and offline, the second
  // only offline, since the error is told once. Loss seen by the connection thread first:
  // "lost-retry" and "attempt" are held back until "disconnected" arrives, and then disconnected,
  // offline and connecting come out in that order, the same list as when the event thread is
  // first.
  const std::vector<Case> cases = {
      {"the first attempt succeeds: the start's connecting is no change",
       true,
       {"start", "attempt", "connected"},
       {"connected", "connection online - -"},
       "connection online - -"},
      {"first attempts fail: one error, then each retry",
       true,
       {"start", "attempt", "retry", "attempt", "retry"},
       {"error internal", "connection offline - @", "connection connecting - -", "connection offline - @"},
       "connection offline - @"},
      {"a loss reported by the connection thread first waits for disconnected",
       true,
       {"start", "attempt", "connected", "lost-retry", "attempt", "disconnected", "connected"},
       {"connected", "connection online - -", "disconnected", "connection offline - @", "connection connecting - -",
        "connected", "connection online - -"},
       "connection online - -"},
      {"a loss reported by the event thread first",
       true,
       {"start", "attempt", "connected", "disconnected", "lost-retry", "attempt", "connected"},
       {"connected", "connection online - -", "disconnected", "connection offline - @", "connection connecting - -",
        "connected", "connection online - -"},
       "connection online - -"},
      {"failures after a session are no start-up failure",
       true,
       {"start", "attempt", "connected", "disconnected", "lost-retry", "attempt", "retry"},
       {"connected", "connection online - -", "disconnected", "connection offline - @", "connection connecting - -",
        "connection offline - @"},
       "connection offline - @"},
      {"replaced, then connected again by a login whose first attempt fails",
       true,
       {"start", "attempt", "connected", "replaced", "attempt", "retry"},
       {"connected", "connection online - -", "error stream_replaced", "connection stopped stream_replaced -",
        "connection connecting - -", "error internal", "connection offline - @"},
       "connection offline - @"},
      {"banned at connect, with the ban's end",
       true,
       {"start", "attempt", "banned"},
       {"error temporary_ban", "connection stopped temporary_ban @"},
       "connection stopped temporary_ban @"},
      {"logged out: later attempts are a pairing's",
       true,
       {"start", "attempt", "connected", "logged-out", "attempt", "retry"},
       {"connected", "connection online - -", "logged_out", "connection stopped not_logged_in -"},
       "connection stopped not_logged_in -"},
      {"not linked: a pairing's attempts say nothing",
       false,
       {"start", "attempt", "retry", "attempt"},
       {},
       "connection stopped not_logged_in -"},
      {"without host events (the terminal commands): the same state, no events of it",
       true,
       {"start", "attempt", "retry", "attempt", "connected", "replaced"},
       {"connected", "error stream_replaced"},
       "connection stopped stream_replaced -",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a service with no history, because an earlier session or failure changes
    // which events follow. The old one is closed before it is replaced.
    svc_->Close();
    svc_ = Make(false);
    svc_->Attach(&net_);
    if (c.hostEvents) svc_->EnableHostEvents(std::chrono::hours(1), std::chrono::hours(1));
    SetNet(c.linked, false);
    // The sink belongs to the fixture and outlives the service of a case, so the events of the
    // case before must go.
    sink_.clear();
    for (const std::string& step : c.steps) ASSERT_NO_FATAL_FAILURE(Report(step));
    std::vector<std::string> got;
    for (const Event& e : sink_.events()) got.push_back(Line(e));
    EXPECT_EQ(got, c.want);
    auto status = svc_->Status(base::Background());
    ASSERT_TRUE(status) << status.error().message();
    // The status member is wrapped as an event to go through the same Line, so both are compared
    // in one format. It is checked even where host events are off and no connection event was
    // sent.
    EXPECT_EQ(Line(Event{"connection", status->Connection}), c.status);
  }
}

// The ban's end and the retry's time are those the adapter reported.
TEST_F(ConnectionStateTest, TimesAreTheReportedOnes) {
  svc_->Attach(&net_);
  svc_->EnableHostEvents(std::chrono::hours(1), std::chrono::hours(1));
  SetNet(true, false);
  // An hour for the ban and four seconds for the retry below: a ban's end left over in the later
  // state would show up as the wrong time.
  const base::Instant end = kNow + std::chrono::hours(1);
  svc_->OnBanned("banned", end);
  auto status = svc_->Status(base::Background());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Connection, (protocol::ConnectionEvent{"stopped", "temporary_ban", end}));
  // Drops the ban's own events, so the indexes below count from the next attempt.
  sink_.clear();
  const base::Instant retry = kNow + std::chrono::seconds(4);
  svc_->OnConnecting(std::nullopt, false);
  svc_->OnConnecting(retry, false);
  // The attempt leaves the stopped state and gives "connection"; the retry then gives "error", as
  // no session ever came up here, and the offline "connection" at index 2.
  ASSERT_EQ(sink_.types(), (std::vector<std::string>{"connection", "error", "connection"}));
  EXPECT_EQ(As<protocol::ConnectionEvent>(sink_.events()[2]), (protocol::ConnectionEvent{"offline", "", retry}));
}

}  // namespace
}  // namespace ferrylink::core::testing
