// The adapter's session with fake library clients: opening session.db,
// connecting, pairing item by item, logging out with its fallbacks, the
// session events and the replacement of the device after a logout.
#include "internal/wa/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/sqlite.h"
#include "internal/store/store.h"
#include "testing/bounded.h"
#include "tests/wa/fixture.h"
#include "whatsapp/companion.h"
#include "whatsapp/pairing_kinds.h"

namespace ferrylink::wa::testing {
namespace {

namespace events = whatsapp::events;
using Lines = std::vector<std::string>;

// The mask drops the file type bits, so a regular file with mode 0600 gives exactly 0600. A file
// that cannot be examined gives -1, which equals no mode and so fails a comparison.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

using ClientTest = FakeAdapterTest;

TEST_F(ClientTest, AFreshSessionIsUnpairedAndPrivate) {
  EXPECT_FALSE(c_->IsLoggedIn());
  EXPECT_FALSE(c_->IsConnected());
  EXPECT_EQ(c_->SelfChatIDs(), Lines{});
  EXPECT_EQ(lib_.made(), 1u);
  EXPECT_TRUE(fake().emit_full_sync) << "app-state events of a full sync are asked for";
  EXPECT_EQ(fake().handlers(), 1u);
  // These settings are read through a free function, not through the client, so they show what
  // opening the adapter left behind. Full history is off with the default options; the next test
  // turns it on.
  whatsapp::Companion companion = whatsapp::CompanionSettings();
  EXPECT_EQ(companion.os_name, "Tallowmere");
  EXPECT_EQ(fmt::format("{}.{}.{}", companion.os_version.primary, companion.os_version.secondary,
                        companion.os_version.tertiary),
            "0.1.0");
  EXPECT_FALSE(companion.full_history);
  for (const char* name : {"session.db", "session.db-wal", "session.db-shm"}) {
    std::string path = dir_.File(name);
    // SQLite creates the two side files only when it needs them, so they are checked only if
    // present, while session.db must exist. Making one side a std::string compares the text and
    // not two pointers.
    if (name == std::string("session.db") || std::filesystem::exists(path)) {
      EXPECT_EQ(ModeOf(path), 0600) << name;
    }
  }
}

TEST_F(ClientTest, AnExistingSessionFileLosesWiderPermissions) {
  // The adapter has to let go of the files before their modes are changed, so that the next open
  // is the one that must narrow them.
  ASSERT_FALSE(c_->Close());
  c_.reset();
  for (const char* name : {"session.db", "session.db-wal", "session.db-shm"}) {
    // Append mode creates a missing side file but leaves the content of an existing one alone, so
    // session.db stays a valid database. The explicit chmod then sets 0644 whatever the umask is.
    std::ofstream(dir_.File(name), std::ios::app).flush();
    ASSERT_EQ(::chmod(dir_.File(name).c_str(), 0644), 0);
  }
  Options opt = DefaultOptions();
  opt.FullHistory = true;
  ASSERT_NO_FATAL_FAILURE(OpenAdapter(std::move(opt)));
  // All three files were put in place above, so each is checked without asking whether it exists;
  // a missing one would fail as -1.
  for (const char* name : {"session.db", "session.db-wal", "session.db-shm"}) {
    EXPECT_EQ(ModeOf(dir_.File(name)), 0600) << name;
  }
  EXPECT_TRUE(whatsapp::CompanionSettings().full_history);
}

TEST_F(ClientTest, OpenFailuresNameTheirStep) {
  ASSERT_FALSE(c_->Close());
  c_.reset();
  // SQLite does not look at the content until the first real access, so this file opens and then
  // fails in the upgrade step, not in the open step.
  std::string garbage = dir_.Write("garbage.db", std::string(4096, 'x'));
  std::string badDevice = dir_.File("bad-device.db");
  {
    // The inner block ends this handle's life before the adapter opens the same file.
    auto db = base::sqlite::DB::Open(store::DSN(badDevice));
    ASSERT_TRUE(db);
    // The version row lets the upgrade step pass, so that opening gets as far as loading the
    // device. There the jid without "@" cannot be parsed.
    auto made = (*db)->Exec(base::Background(), R"sql(
CREATE TABLE wa_version (version INTEGER NOT NULL);
INSERT INTO wa_version VALUES (2);
CREATE TABLE wa_device (jid TEXT PRIMARY KEY, lid TEXT NOT NULL DEFAULT '', push_name TEXT NOT NULL DEFAULT '',
  secret BLOB NOT NULL, identity BLOB NOT NULL, business_name TEXT NOT NULL DEFAULT '');
INSERT INTO wa_device (jid, secret, identity) VALUES ('no-at-sign', x'00', x'00'))sql");
    ASSERT_TRUE(made) << made.error().message();
  }
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {dir_.File("missing/session.db"),
       "open session db: open " + dir_.File("missing") + ": No such file or directory"},
      {garbage, "upgrade session db: session.db: upgrade: file is not a database"},
      {badDevice, "load device: get device: parse jid \"no-at-sign\": missing \"@\""},
  };
  // The three prefixes follow the order of the work: opening the file, upgrading its tables,
  // loading the device. Each case gets through the steps before its own, and the caller receives
  // no client.
  for (const auto& tc : cases) {
    Options opt = DefaultOptions();
    opt.SessionPath = tc.path;
    auto c = Open(base::Background(), rec_, std::move(opt));
    ASSERT_FALSE(c) << tc.path;
    EXPECT_EQ(c.error().message(), tc.err);
  }
}

TEST_F(ClientTest, ConnectNeedsASessionAndConnectsOnce) {
  // Without a session the call is turned away before it reaches the library, hence the zero
  // connects below. The code is checked as well as the message, which starts with it.
  base::Error err = c_->Connect(base::Background());
  EXPECT_EQ(err.message(), "not_logged_in: not logged in");
  EXPECT_EQ(err.code(), "not_logged_in");
  EXPECT_EQ(fake().connects, 0);

  ASSERT_NO_FATAL_FAILURE(Pair());
  EXPECT_TRUE(c_->IsLoggedIn());
  EXPECT_TRUE(c_->IsConnected()) << "the pairing connection goes on as the session";
  fake().Disconnect();
  EXPECT_FALSE(c_->IsConnected());
  // Pairing has already connected the client, so the count is taken here and compared relatively.
  int before = fake().connects;
  ASSERT_FALSE(c_->Connect(base::Background()));
  ASSERT_FALSE(c_->Connect(base::Background()));
  EXPECT_EQ(fake().connects, before + 1) << "a connected client is not connected again";
  EXPECT_TRUE(c_->IsConnected());

  fake().connect_error = base::Error::New("bad address");
  // The connection must be dropped first: a connected client returns success without trying, and
  // the error set above would never show. The error comes back bare, whereas StartPairing puts
  // "connect for pairing: " in front.
  fake().Disconnect();
  EXPECT_EQ(c_->Connect(base::Background()).message(), "bad address");
}

TEST_F(ClientTest, AClientConnectedOnlyForPairingIsNotConnected) {
  // The library client is connected while it waits for a scan, but the adapter counts as connected
  // only when there is a session too.
  ASSERT_FALSE(c_->StartPairing(base::Background()));
  EXPECT_TRUE(fake().IsConnected());
  EXPECT_FALSE(c_->IsConnected());
  EXPECT_FALSE(c_->IsLoggedIn());
}

TEST_F(ClientTest, SelfChatIDsDropTheDevicePart) {
  ASSERT_NO_FATAL_FAILURE(Pair(/*withLid=*/true));
  // The order is part of the expectation: the phone number first, then the hidden user id. Both
  // must be plain chat ids, without the part that names this device.
  EXPECT_EQ(c_->SelfChatIDs(), (Lines{"15550100000@s.whatsapp.net", "100000000000001@lid"}));
}

TEST_F(ClientTest, SelfChatIDsWithoutAHiddenUserId) {
  ASSERT_NO_FATAL_FAILURE(Pair(/*withLid=*/false));
  EXPECT_EQ(c_->SelfChatIDs(), (Lines{"15550100000@s.whatsapp.net"}));
}

// ---------------------------------------------------------------- pairing

struct PairingCase {
  const char* name;
  // The list must not be empty, because the test looks at the last item to decide whether it has
  // to end the channel itself.
  std::vector<whatsapp::QRItem> items;
  // One line is expected for each code item, plus the closing failure. There must be at least as
  // many lines as codes, or the unsigned subtraction in the test wraps round.
  Lines reports;
  int disconnects;  // by the pairing task
};
// GoogleTest finds this by argument type and prints the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const PairingCase& c, std::ostream* os) { *os << c.name; }

class PairingItemsTest : public FakeAdapterTest, public ::testing::WithParamInterface<PairingCase> {};

TEST_P(PairingItemsTest, EachItemKindReportsAsItShould) {
  const PairingCase& tc = GetParam();
  ASSERT_FALSE(c_->StartPairing(base::Background()));
  EXPECT_EQ(fake().connects, 1);
  // A code not taken yet gives way to the next one: each code's report is
  // awaited before the next item comes, so that every code is shown.
  Lines reports;
  for (const auto& item : tc.items) {
    ASSERT_TRUE(fake().Push(item));
    // Only codes are awaited here. Passkey items give no report, so waiting for one would block,
    // and the closing report is read after the loop.
    if (item.kind == whatsapp::kQRCode) reports.push_back(rec_.Next());
  }
  // In the passkey case the last item is kCode2, which does not end a pairing, so the timeout
  // pushed here produces the final "pairing_failed timeout".
  if (!whatsapp::PairingEnds(tc.items.back().kind)) {
    // Ends the channel the way a cancelled pairing token does.
    fake().Push({.kind = whatsapp::kQRTimeout});
  }
  // Reads what the loop has not yet taken: for codes_then_timeout that is 3 - 2 = 1 line.
  for (const std::string& line : rec_.Next(tc.reports.size() - reports.size())) reports.push_back(line);
  EXPECT_EQ(reports, tc.reports);
  ASSERT_FALSE(c_->Close()) << "the task ends with its channel";
  // The fake counts both callers together, so a count of 2 less the one from Close leaves the
  // single disconnect that each failed pairing is expected to make.
  EXPECT_EQ(fake().disconnects - 1, tc.disconnects) << "Close disconnects once";
  EXPECT_EQ(rec_.Drain(), Lines{});
  c_.reset();
}

// The timeouts show up in the reports as durations: 60 seconds as "1m0s" and 20 seconds as "20s".
const whatsapp::QRItem kCode1{.kind = whatsapp::kQRCode, .code = "ref1", .timeout = std::chrono::seconds(60)};
const whatsapp::QRItem kCode2{.kind = whatsapp::kQRCode, .code = "ref2", .timeout = std::chrono::seconds(20)};

// A failure is reported with the text of its error if there is one, otherwise by its kind, and a
// kind the adapter does not know passes through as it is. Digit runs in the error text are hidden:
// both "+15550100001", with its plus sign, and "123456" become "<redacted>". GoogleTest builds
// test names from the case names, so these may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PairingItemsTest,
    ::testing::Values(
        PairingCase{"codes_then_timeout",
                    {kCode1, kCode2, {.kind = whatsapp::kQRTimeout}},
                    {"qr ref1 1m0s", "qr ref2 20s", "pairing_failed timeout"},
                    1},
        PairingCase{
            "error_with_digits",
            {kCode1, {.kind = whatsapp::kQRError, .error = base::Error::New("phone +15550100001 said 123456 no")}},
            {"qr ref1 1m0s", "pairing_failed phone <redacted> said <redacted> no"},
            1},
        PairingCase{"error_without_error", {{.kind = whatsapp::kQRError}}, {"pairing_failed error"}, 1},
        PairingCase{
            "unexpected_state", {{.kind = whatsapp::kQRUnexpectedState}}, {"pairing_failed err-unexpected-state"}, 1},
        PairingCase{
            "client_outdated", {{.kind = whatsapp::kQRClientOutdated}}, {"pairing_failed err-client-outdated"}, 1},
        PairingCase{"without_multidevice",
                    {{.kind = whatsapp::kQRScannedWithoutMultidevice}},
                    {"pairing_failed err-scanned-without-multidevice"},
                    1},
        PairingCase{"unknown_kind", {{.kind = "err-something-new"}}, {"pairing_failed err-something-new"}, 1},
        PairingCase{"passkeys_are_ignored",
                    {{.kind = whatsapp::kQRPasskeyRequest}, kCode1, {.kind = whatsapp::kQRPasskeyConfirmation}, kCode2},
                    {"qr ref1 1m0s", "qr ref2 20s", "pairing_failed timeout"},
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, PasskeyItemsOnlyWarn) {
  ASSERT_FALSE(c_->StartPairing(base::Background()));
  ASSERT_TRUE(fake().Push({.kind = whatsapp::kQRPasskeyRequest}));
  ASSERT_TRUE(fake().Push(kCode1));
  // The code was pushed after the passkey request, so once its report is here the request has been
  // dealt with and its warning can be looked for in the log. That the code is still shown proves
  // that the passkey item did not end the pairing.
  EXPECT_EQ(rec_.Next(), "qr ref1 1m0s");
  EXPECT_EQ(LogLines(), Lines{"level=WARN msg=\"passkey pairing is not supported, waiting for QR scan\""});
}

TEST_F(ClientTest, PairingSuccessIsReportedAndTheTaskGoesOnUntilTheChannelCloses) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  EXPECT_TRUE(c_->IsLoggedIn());
  EXPECT_EQ(fake().disconnects, 0) << "a success keeps the connection";
  // The refusal comes before any library call: the existing connection stays up and the connect
  // count remains 1.
  base::Error err = c_->StartPairing(base::Background());
  EXPECT_EQ(err.message(), "already_logged_in: already logged in");
  EXPECT_EQ(fake().connects, 1) << "nothing started";
}

TEST_F(ClientTest, PairedIsReportedBeforeTheConnectionThatFollows) {
  // The library raises "connected" on its event thread right after it queued
  // the success for the pairing task; the two threads must not race.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      ASSERT_FALSE(c_->Close());
      Options opt = DefaultOptions();
      // Each round needs a new database, because the previous one now holds a paired device and
      // StartPairing would answer already_logged_in.
      opt.SessionPath = dir_.File("session" + std::to_string(i) + ".db");
      ASSERT_NO_FATAL_FAILURE(OpenAdapter(std::move(opt)));
    }
    ASSERT_FALSE(c_->StartPairing(base::Background()));
    ASSERT_TRUE(fake().PairAs(J(kOwn)));
    // Raised at once and without waiting for the "paired" report, so that the event has a real
    // chance to overtake the pairing task.
    fake().Raise(whatsapp::events::Connected{});
    EXPECT_EQ(rec_.Next(), "paired");
    EXPECT_EQ(rec_.Next(), "connected");
  }
}

TEST_F(ClientTest, ASecondPairingDropsTheUnfinishedOne) {
  ASSERT_FALSE(c_->StartPairing(base::Background()));
  ASSERT_TRUE(fake().Push(kCode1));
  EXPECT_EQ(rec_.Next(), "qr ref1 1m0s");
  // The second start must disconnect the client before connecting again, which gives one
  // disconnect and two connects. The dropped pairing must stay silent: a "pairing_failed" from it
  // would be read below in place of the second code.
  ASSERT_FALSE(c_->StartPairing(base::Background()));
  EXPECT_EQ(fake().disconnects, 1);
  EXPECT_EQ(fake().connects, 2);
  ASSERT_TRUE(fake().Push(kCode2));
  EXPECT_EQ(rec_.Next(), "qr ref2 20s");
}

TEST_F(ClientTest, PairingStartFailures) {
  fake().connect_error = base::Error::New("bad address");
  // The failed attempt still counts as a connect, which is why the count below is 1 and not 0.
  EXPECT_EQ(c_->StartPairing(base::Background()).message(), "connect for pairing: bad address");
  fake().connect_error = base::Error();
  fake().qr_error = base::Error::New("no channel");
  // The channel is fetched before the connection is made, so this failure leaves the connect count
  // where it was.
  EXPECT_EQ(c_->StartPairing(base::Background()).message(), "get qr channel: no channel");
  EXPECT_EQ(fake().connects, 1) << "no connection without a channel";
  fake().qr_error = base::Error();
  // Neither failure leaves anything behind that blocks a later attempt: the same adapter can now
  // pair.
  ASSERT_FALSE(c_->StartPairing(base::Background()));
  ASSERT_TRUE(fake().PairAs(J(kOwn)));
  EXPECT_EQ(rec_.Next(), "paired");
  EXPECT_EQ(c_->StartPairing(base::Background()).message(), "already_logged_in: already logged in");
}

TEST_F(ClientTest, TheTokenBoundsThePairing) {
  auto ctx = base::WithCancel(base::Background());
  ASSERT_FALSE(c_->StartPairing(ctx.ctx));
  ASSERT_TRUE(fake().Push(kCode1));
  EXPECT_EQ(rec_.Next(), "qr ref1 1m0s");
  // Only the token is cancelled and the channel gets no closing item, so the task has to notice
  // the token by itself. Otherwise Close would run out of time and log a warning about tasks still
  // running.
  ctx.cancel();
  ASSERT_FALSE(c_->Close());
  EXPECT_EQ(rec_.Drain(), Lines{}) << "a pairing cut short reports nothing more";
  EXPECT_EQ(LogLines(), Lines{}) << "the task ended with the token, in time for Close";
  c_.reset();
}

TEST_F(ClientTest, CloseLeavesATaskStuckInTheReceiverBehind) {
  ASSERT_FALSE(c_->Close());
  c_.reset();
  Options opt = DefaultOptions();
  // A short wait keeps the test quick, because Close is going to use all of it.
  opt.TaskWait = std::chrono::milliseconds(50);
  ASSERT_NO_FATAL_FAILURE(OpenAdapter(std::move(opt)));
  rec_.BlockOn("qr");
  ASSERT_FALSE(c_->StartPairing(base::Background()));
  ASSERT_TRUE(fake().Push(kCode1));
  // Close may be called only once the task is really held inside the receiver; before that it
  // could still end in time.
  ASSERT_TRUE(rec_.Blocked());
  // Giving up on a task is not an error for the caller: Close returns success and leaves only the
  // warning. The outer time limit turns a Close that never returns into a test failure.
  EXPECT_FALSE(ferrylink::testing::RunWithin(kSafetyNet, "Close", [this] { return c_->Close(); }));
  EXPECT_EQ(LogLines(), Lines{"level=WARN msg=\"adapter tasks still running at close\" count=1"});
  // The receiver is let go and its report read before the test ends, so the task left behind is no
  // longer stuck in the recorder.
  rec_.Release();
  EXPECT_EQ(rec_.Next(), "qr ref1 1m0s");
  c_.reset();
}

// ---------------------------------------------------------------- logout

TEST_F(ClientTest, LogoutLeavesAFreshUnpairedDevice) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  // The reference is taken before the logout, because afterwards fake() gives the replacement
  // client.
  FakeClient& old = fake();
  ASSERT_FALSE(c_->Logout(base::Background()));
  EXPECT_EQ(lib_.made(), 2u);
  EXPECT_FALSE(old.device().ID()) << "the library deleted the device";
  // The event handler must move from the old client to the new one. Left on the old, its events
  // would still arrive; missing on the new, the next pairing would go unnoticed.
  EXPECT_EQ(old.handlers(), 0u);
  EXPECT_EQ(fake().handlers(), 1u);
  EXPECT_FALSE(c_->IsLoggedIn());
  EXPECT_EQ(c_->SelfChatIDs(), Lines{});
  EXPECT_EQ(LogLines(), Lines{});
  // A new pairing works on the fresh device.
  ASSERT_NO_FATAL_FAILURE(Pair());
}

TEST_F(ClientTest, ALogoutTheServerRefusesStillEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  FakeClient& old = fake();
  // When the server request fails, the adapter falls back to disconnecting and deleting the local
  // session. The user still ends up logged out, so the call succeeds and the refusal is only
  // logged.
  old.logout_error = base::Error::New("logout: not connected");
  ASSERT_FALSE(c_->Logout(base::Background()));
  EXPECT_EQ(old.disconnects, 1);
  EXPECT_FALSE(old.device().ID()) << "the local session is deleted";
  EXPECT_EQ(lib_.made(), 2u);
  EXPECT_FALSE(c_->IsLoggedIn());
  EXPECT_EQ(LogLines(),
            Lines{"level=WARN msg=\"logout request failed, deleting local session\" err=\"logout: not connected\""});
}

TEST_F(ClientTest, ALocalSessionThatCannotBeDeletedStays) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  fake().logout_error = base::Error::New("logout: not connected");
  // Now the fallback fails too. The session still exists, so the error is returned and the client
  // is not replaced; otherwise the adapter would look unpaired while its device was still stored.
  fake().device().delete_error = base::Error::New("disk I/O error");
  EXPECT_EQ(c_->Logout(base::Background()).message(), "delete session: disk I/O error");
  EXPECT_EQ(lib_.made(), 1u);
  EXPECT_TRUE(c_->IsLoggedIn());
}

TEST_F(ClientTest, LogoutWithoutASessionStillResetsTheDevice) {
  // The device is replaced here as well, so a caller need not ask first whether there is a
  // session.
  ASSERT_FALSE(c_->Logout(base::Background()));
  EXPECT_EQ(lib_.made(), 2u);
  EXPECT_EQ(LogLines(), Lines{}) << "the library's not-logged-in counts as done";
}

// ---------------------------------------------------------------- session events

struct SessionEventCase {
  const char* name;
  whatsapp::Event event;
  // Reports and log lines are compared in full, so an empty list means that the event must leave
  // no trace there.
  Lines reports;
  Lines log;
};
void PrintTo(const SessionEventCase& c, std::ostream* os) { *os << c.name; }

class SessionEventTest : public FakeAdapterTest, public ::testing::WithParamInterface<SessionEventCase> {};

TEST_P(SessionEventTest, ReportsAndLogs) {
  const SessionEventCase& tc = GetParam();
  ASSERT_NO_FATAL_FAILURE(Pair());
  EXPECT_EQ(ReportsOf(tc.event), tc.reports);
  EXPECT_EQ(LogLines(), tc.log);
  EXPECT_EQ(lib_.made(), 1u) << "only a logout replaces the client";
}

// An expiry of 86399 seconds, one second short of a day, is shown as 23h59m59s; a ban without one
// leaves out that sentence. A connect failure is logged but not reported. The last four events are
// ignored altogether.
INSTANTIATE_TEST_SUITE_P(
    Events, SessionEventTest,
    ::testing::Values(
        SessionEventCase{"disconnected", events::Disconnected{}, {"disconnected"}, {}},
        SessionEventCase{"connect_failure",
                         events::ConnectFailure{.reason = 503, .message = "service unavailable"},
                         {},
                         {"level=ERROR msg=\"connect failure\" reason=503"}},
        SessionEventCase{"client_outdated",
                         events::ClientOutdated{},
                         {"fatal client_outdated: WhatsApp rejected the client version; update the helper"},
                         {}},
        SessionEventCase{"ban_with_time",
                         events::TemporaryBan{.code = 101, .expire = std::chrono::seconds(86399)},
                         {"fatal temporary_ban: You've been temporarily banned: 101: you sent too many messages to "
                          "people who don't have you in their address books. The ban expires in 23h59m59s"},
                         {}},
        SessionEventCase{"ban_without_time",
                         events::TemporaryBan{.code = 102},
                         {"fatal temporary_ban: You've been temporarily banned: 102: too many people blocked you"},
                         {}},
        SessionEventCase{"stream_replaced",
                         events::StreamReplaced{},
                         {"fatal stream_replaced: session was opened elsewhere with the same keys"},
                         {}},
        SessionEventCase{"receipt", events::Receipt{.chat = J("15550100001@s.whatsapp.net"), .type = "read"}, {}, {}},
        SessionEventCase{"presence", events::Presence{.from = J("15550100001@s.whatsapp.net")}, {}, {}},
        SessionEventCase{
            "typing", events::ChatPresence{.chat = J("15550100001@s.whatsapp.net"), .state = "composing"}, {}, {}},
        SessionEventCase{
            "push_name", events::PushName{.jid = J("15550100001@s.whatsapp.net"), .push_name = "Ana"}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct LoggedOutCase {
  events::LoggedOut event;
  // The text after "logged_out " is used again below as the reason in the log line, so each report
  // must start with exactly that prefix.
  std::string report;
};
void PrintTo(const LoggedOutCase& c, std::ostream* os) { *os << c.report; }

class LoggedOutTest : public FakeAdapterTest, public ::testing::WithParamInterface<LoggedOutCase> {};

TEST_P(LoggedOutTest, TheDeviceIsReplacedBeforeTheReport) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  FakeClient& old = fake();
  old.Raise(GetParam().event);
  EXPECT_EQ(rec_.Next(), GetParam().report);
  // The report came after the replacement.
  EXPECT_EQ(lib_.made(), 2u);
  EXPECT_EQ(old.handlers(), 0u);
  EXPECT_FALSE(c_->IsLoggedIn());
  EXPECT_EQ(c_->SelfChatIDs(), Lines{});
  // Nothing of the old session reaches the receiver any more.
  old.Raise(events::Disconnected{});
  // The old client's event was raised just before, so had it still been passed on, there would be
  // two lines here and not one.
  EXPECT_EQ(ReportsOf(events::Disconnected{}), Lines{"disconnected"}) << "only the new client's event";
  // A session refused at connect (a damaged secret is refused the same way)
  // leaves the device listed on the phone: the user is told to remove it.
  const std::string advice =
      "level=WARN msg=\"the session was refused; if the phone still lists this device, remove it there (Settings "
      "\u2192 Linked devices)\" reason=\"" +
      GetParam().report.substr(std::string("logged_out ").size()) + "\"";
  Lines lines = LogLines();
  // Whole lines are compared. For the first case the prefix is cut off and the reason must read
  // "401: logged out from another device". The advice is due once when the session was refused at
  // connect and not at all for a logout during a running session.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), advice), GetParam().event.on_connect ? 1 : 0) << log_.str();
}

// The logged-out task still replacing the device when Close gives up on it
// holds the adapter: the owner letting go after Close does not pull the
// adapter from under it. The task lets go of it before its report.
TEST_F(ClientTest, LoggedOutTaskHoldsTheAdapterWhileItReplacesTheDevice) {
  EXPECT_FALSE(c_->Close());
  c_.reset();
  struct Gate {
    std::atomic<int> made{0};
    std::promise<void> entered, release;
    // Taken once before any thread starts, so the factory can wait on this shared copy while the
    // test thread sets the promise.
    std::shared_future<void> released = release.get_future().share();
  };
  // Shared with the factory below, which the adapter keeps and a leftover task may still be
  // running when the test function has returned.
  auto gate = std::make_shared<Gate>();
  Options opt = DefaultOptions();
  opt.TaskWait = std::chrono::milliseconds(10);
  // The wrapped factory still makes the clients, so they are known to lib_ and fake() works as in
  // the other tests.
  opt.NewLibraryClient = [inner = lib_.Factory(), gate](std::shared_ptr<whatsapp::Device> d,
                                                        std::shared_ptr<whatsapp::Logger> l,
                                                        whatsapp::ClientOptions o) {
    // The first client is the one Open makes; the second, the replacement.
    if (++gate->made == 2) {
      gate->entered.set_value();
      (void)gate->released.wait_for(kSafetyNet);
    }
    return inner(std::move(d), std::move(l), std::move(o));
  };
  // Shared with the adapter, so that the task left behind may report after
  // the test has moved on.
  auto rec = std::make_shared<Recorder>();
  auto opened = Open(base::Background(), rec, std::move(opt));
  ASSERT_TRUE(opened) << opened.error().message();
  c_ = std::move(*opened);
  ASSERT_FALSE(c_->StartPairing(base::Background()));
  ASSERT_TRUE(fake().PairAs(J(kOwn), J(kOwnLid)));
  ASSERT_EQ(rec->Next(), "paired");

  fake().Raise(events::LoggedOut{.on_connect = false, .reason = 401});
  // Waits until the task is inside the factory, so that Close is certain to find it still at work.
  ASSERT_EQ(gate->entered.get_future().wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_FALSE(c_->Close());  // leaves the task behind after 10 ms
  // A weak pointer watches the adapter without keeping it alive. After the reset below, only the
  // task can be the reason that it still exists.
  std::weak_ptr<Client> adapter = c_;
  c_.reset();
  EXPECT_FALSE(adapter.expired()) << "the task still replacing the device does not hold the adapter";
  gate->release.set_value();
  EXPECT_EQ(rec->Next(), "logged_out logged_out");
  // This is looked at as soon as the report arrives, so the task has to drop its hold before
  // reporting; dropping it afterwards would make the outcome a matter of timing.
  EXPECT_TRUE(adapter.expired()) << "the task still holds the adapter while it reports";
}

// The old client keeps raising events while its logout is handled: none of
// them is reported after the logged-out report.
TEST_F(ClientTest, NothingOfTheOldSessionFollowsTheLoggedOutReport) {
  ASSERT_NO_FATAL_FAILURE(Pair());
  FakeClient& old = fake();
  std::mutex mu;
  std::condition_variable cv;
  int raised = 0;
  bool stop = false;
  // Messages M0 to M20 come before the logout, and more keep coming while it is handled. The
  // logout is raised on this same thread, so it must not hold up the events that follow.
  std::thread eventThread([&] {
    events::Message m;
    m.info.chat = J("15550100001@s.whatsapp.net");
    m.info.sender = m.info.chat;
    m.content.emplace().set_conversation("x");
    for (int i = 0;; ++i) {
      {
        // The lock covers only the look at the flag and is released before the event is raised, so
        // the adapter's handler does not run under the test's mutex.
        std::lock_guard lock(mu);
        if (stop) return;
      }
      m.info.id = fmt::format("M{}", i);
      old.Raise(m);
      if (i == 20) old.Raise(events::LoggedOut{.on_connect = false, .reason = 401});
      std::lock_guard lock(mu);
      ++raised;
      cv.notify_all();
    }
  });
  std::string line;
  // How many messages get through before the logout takes effect depends on timing, so they are
  // skipped without being counted.
  do {
    line = rec_.Next();
  } while (line.starts_with("message "));
  EXPECT_EQ(line, "logged_out logged_out");
  {
    std::unique_lock lock(mu);
    int at = raised;
    // Fifty further rounds after the report give a stray message ample chance to appear. The wait
    // releases the lock, which the event thread needs for counting.
    EXPECT_TRUE(cv.wait_for(lock, kSafetyNet, [&] { return raised >= at + 50; }));
    // Set even if the wait above failed, or the join below would never return.
    stop = true;
  }
  // Joined before draining, so that no event can be raised after the recorder has been emptied.
  eventThread.join();
  EXPECT_EQ(rec_.Drain(), Lines{});
  EXPECT_EQ(old.handlers(), 0u);
}

// With on_connect set, the report names the code and its meaning. Without it the report is the
// bare "logged_out", even though the last case has the same reason 401 as the first.
INSTANTIATE_TEST_SUITE_P(
    Reasons, LoggedOutTest,
    ::testing::Values(LoggedOutCase{{true, 401}, "logged_out 401: logged out from another device"},
                      LoggedOutCase{{true, 402}, "logged_out 402: account temporarily banned"},
                      LoggedOutCase{{true, 403}, "logged_out 403: primary device was logged out"},
                      LoggedOutCase{{true, 405}, "logged_out 405: client is out of date"},
                      LoggedOutCase{{true, 406}, "logged_out 406: logged out for unknown reason"},
                      LoggedOutCase{{true, 409}, "logged_out 409: client user agent was rejected"},
                      LoggedOutCase{{true, 413}, "logged_out 413: messenger crypto auth token has expired"},
                      LoggedOutCase{{true, 414}, "logged_out 414: messenger crypto auth token is invalid"},
                      LoggedOutCase{{true, 500}, "logged_out 500: unknown error"},
                      LoggedOutCase{{false, 401}, "logged_out logged_out"}));

}  // namespace
}  // namespace ferrylink::wa::testing
