// login, sync and logout from a terminal: the built program against a real
// wa-sim on port 0, whose control interface plays the phone. Each test has
// a fresh data directory; wa-sim's wait commands stand in for sleeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "testing/qr_decode.h"
#include "testing/scenario.h"
#include "testing/scoped_env.h"
#include "testing/sim_call.h"
#include "testing/sim_process.h"
#include "testing/sqlite_rows.h"
#include "testing/temp_dir.h"
#include "tests/e2e/helper.h"

namespace ferrylink::e2e {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr char kHeading[] = "Scan this code in WhatsApp \u2192 Settings \u2192 Linked devices \u2192 Link a device:";

// A small account: three chats in the history, one of them kept under a
// hidden-user id, and a group that has none, so that a message into it
// makes a chat without a name.
const std::string kScenario = testing::SmallAccountScenario(
    R"json(,
    {"jid": "15550100002@s.whatsapp.net", "lid": "200000000000002@lid", "push_name": "Ben"})json",
    R"json(,
    {"jid": "120363000000000002@g.us", "name": "Book club",
     "participants": ["15550100000@s.whatsapp.net", "15550100002@s.whatsapp.net"]})json",
    R"json(,
    {"id": "200000000000002@lid", "pn_jid": "15550100002@s.whatsapp.net", "unread_count": 1, "messages": [
      {"id": "B1", "time": "2024-05-01T11:00:00Z", "text": "from a hidden id"}
    ]})json");

constexpr char kAna[] = "15550100001@s.whatsapp.net";
constexpr char kBookClub[] = "120363000000000002@g.us";

// Rows of a query on a database file, each row's columns joined by "|".
std::vector<std::string> Query(const std::string& path, const std::string& sql) {
  return testing::QueryFile(path, sql);
}

// The lines a person reads on standard error: everything but log records.
std::vector<std::string> Messages(const Helper& h) {
  std::vector<std::string> lines;
  for (const std::string& line : h.err().Lines()) {
    if (!line.starts_with("time=")) lines.push_back(line);
  }
  return lines;
}

class OnlineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Phone numbers never reach standard error, whatever the test did.
    static const std::regex digitRun("[0-9]{6,}");
    for (const std::string& err : stderrs_) {
      EXPECT_FALSE(std::regex_search(err, digitRun)) << err;
    }
  }

  void StartSim(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--scenario", dir_.Write("scenario.json", kScenario), "--log-level", "error"});
    auto sim = testing::SimProcess::Start(WA_SIM_BINARY, std::move(args));
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    server_ = std::make_unique<testing::ScopedEnv>("WHATSAPP_SERVER", sim_->wire().String());
  }

  Json Sim(const Json& request) { return testing::Must(*sim_, request); }

  // The reference of the newest pairing's current code.
  std::string CurrentRef() {
    Json codes = Sim({{"cmd", "qr"}})["codes"];
    return codes.empty() ? "<none>" : codes.back()["ref"].get<std::string>();
  }

  std::unique_ptr<Helper> Run(const std::string& command, std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {command, "--data-dir", data_};
    args.insert(args.end(), flags.begin(), flags.end());
    return std::make_unique<Helper>(args);
  }

  // Waits for the program's end and keeps its standard error for TearDown.
  int Finish(Helper& h) {
    h.CloseInput();
    int status = h.Wait();
    stderrs_.push_back(h.err().Text());
    return status;
  }

  // Pairs by `login` and lets it sync the history: once wa-sim has had
  // every event acknowledged, an interrupt ends the idle wait with the
  // summary. Returns the finished program.
  std::unique_ptr<Helper> LoginAndSync(std::vector<std::string> flags = {}) {
    flags.insert(flags.end(), {"--idle", "1h"});
    std::unique_ptr<Helper> h = Run("login", flags);
    Sim({{"cmd", "wait"}, {"for", "qr"}, {"count", 1}});
    Sim({{"cmd", "scan"}});
    EXPECT_TRUE(h->err().WaitForText("Connected. Syncing history; press Ctrl-C to stop early.\n"));
    Sim({{"cmd", "wait"}, {"for", "acked"}});
    h->Signal(SIGINT);
    EXPECT_EQ(Finish(*h), 0) << h->err().Text();
    return h;
  }

  std::string Store() const { return data_ + "/store.db"; }
  std::string Session() const { return data_ + "/session.db"; }
  std::string Summary(bool loggedIn, bool connected, int chats, int messages) const {
    return "data dir:   " + data_ + "\nlogged in:  " + (loggedIn ? "true" : "false") +
           "\nconnected:  " + (connected ? "true" : "false") + "\nchats:      " + std::to_string(chats) +
           "\nmessages:   " + std::to_string(messages) + "\n";
  }

  testing::TempDir dir_;
  std::string data_ = dir_.File("data");
  std::unique_ptr<testing::SimProcess> sim_;
  std::unique_ptr<testing::ScopedEnv> server_;
  std::vector<std::string> stderrs_;
};

TEST_F(OnlineTest, LoginDrawsTheIssuedCodePairsAndStoresTheHistory) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  std::unique_ptr<Helper> h = Run("login", {"--idle", "1h"});
  Sim({{"cmd", "wait"}, {"for", "qr"}, {"count", 1}});
  const std::string ref = CurrentRef();
  ASSERT_TRUE(h->out().WaitForText(kHeading));
  Sim({{"cmd", "scan"}});
  ASSERT_TRUE(h->err().WaitForText("Connected. Syncing history; press Ctrl-C to stop early.\n"));
  Sim({{"cmd", "wait"}, {"for", "acked"}});
  h->Signal(SIGINT);
  ASSERT_EQ(Finish(*h), 0) << h->err().Text();

  // Standard output: a blank line, the heading, the code, then the summary.
  const std::string out = h->out().Text();
  ASSERT_TRUE(out.starts_with(std::string("\n") + kHeading + "\n")) << out;
  std::vector<std::vector<std::string>> drawings = testing::HalfBlockDrawings(out);
  ASSERT_EQ(drawings.size(), 1u) << out;
  std::optional<std::string> code = testing::DecodeHalfBlocks(drawings[0]);
  ASSERT_TRUE(code) << "the printed code does not decode";
  EXPECT_TRUE(code->starts_with(ref + ",")) << *code;
  EXPECT_GT(code->size(), ref.size() + 1);
  EXPECT_TRUE(out.ends_with(Summary(true, true, 3, 5))) << out;

  std::vector<std::string> msgs = Messages(*h);
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "Paired. Waiting for connection and history sync\u2026");
  EXPECT_EQ(msgs[1], "Connected. Syncing history; press Ctrl-C to stop early.");
  for (std::size_t i = 2; i < msgs.size(); ++i) {
    EXPECT_TRUE(
        std::regex_match(msgs[i], std::regex(R"(history sync \([a-z_]+\): \d+% — \d+ chats, \d+ messages stored)")))
        << msgs[i];
  }
  EXPECT_EQ(msgs.back(), "history sync (push_name): 100% \u2014 3 chats, 5 messages stored");

  // Every chat and message of the history, the hidden-user chat under its
  // phone number and the reaction as a message of its own.
  EXPECT_EQ(Query(Store(), "SELECT chat_id, name, is_group, archived, unread_count FROM chats ORDER BY chat_id"),
            (std::vector<std::string>{"120363000000000001@g.us|Climbing crew|1|1|0",
                                      "15550100001@s.whatsapp.net|Ana Costa|0|0|0",
                                      // Ben's name comes with the push names, after his chat.
                                      "15550100002@s.whatsapp.net||0|0|1"}));
  EXPECT_EQ(Query(Store(),
                  "SELECT chat_id, message_id, sender_id, from_me, kind, text FROM messages "
                  "ORDER BY timestamp, message_id"),
            (std::vector<std::string>{
                "15550100001@s.whatsapp.net|A1|15550100001@s.whatsapp.net|0|text|hi",
                "15550100001@s.whatsapp.net|A2|15550100000@s.whatsapp.net|1|text|hello",
                "120363000000000001@g.us|G1|15550100002@s.whatsapp.net|0|media|summit",
                "120363000000000001@g.us|R1|15550100001@s.whatsapp.net|0|reaction|+1",
                "15550100002@s.whatsapp.net|B1|15550100002@s.whatsapp.net|0|text|from a hidden id",
            }));

  // A second login finds the session and draws nothing.
  std::unique_ptr<Helper> again = Run("login");
  EXPECT_EQ(Finish(*again), 0);
  EXPECT_EQ(again->out().Text(), "");
  EXPECT_EQ(Messages(*again),
            (std::vector<std::string>{"Already logged in. Use \"ferrylink sync\" to fetch new messages or "
                                      "\"ferrylink logout\" first."}));
}

// Runs `command` in a shell and returns what it printed; "" on failure.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST_F(OnlineTest, TheCodeFitsAndDecodesInARealTerminal) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  // A tmux server of the test's own, with an 80 x 50 pane running login.
  testing::ScopedEnv tmuxDir("TMUX_TMPDIR", dir_.path().string());
  testing::ScopedEnv term("TERM", "xterm-256color");
  const std::string tmux = "tmux -L ferrylink-test ";
  const std::string command = std::string("env WHATSAPP_SERVER=") + sim_->wire().String() + " LANG=C.UTF-8 " +
                              FERRYLINK_BIN + " login --data-dir " + data_ + " --idle 1h; sleep 600";
  ASSERT_EQ(std::system((tmux + "new-session -d -x 80 -y 50 -s login '" + command + "'").c_str()), 0);
  Sim({{"cmd", "wait"}, {"for", "qr"}, {"count", 1}});
  const std::string ref = CurrentRef();

  // The pane shows the code once the program has drawn it; the loop is a
  // safety net around that moment, not a measured wait.
  std::vector<std::string> drawing;
  std::string pane;
  for (int i = 0; i < 600 && drawing.empty(); ++i) {
    pane = Shell(tmux + "capture-pane -p -t login");
    auto drawings = testing::HalfBlockDrawings(pane);
    // Complete once it is as tall as it is wide: two module rows a line.
    auto rows = drawings.empty() ? std::nullopt : testing::HalfBlocksToModules(drawings[0]);
    if (rows && !rows->empty() && rows->size() == (*rows)[0].size() + 1) {
      drawing = drawings[0];
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  (void)std::system((tmux + "kill-server").c_str());
  ASSERT_FALSE(drawing.empty()) << pane;

  // The pane holds at most 80 x 50 cells, so what it shows is what fits: a
  // code too tall would have pushed its heading (or its top) out of view, a
  // code too wide would show its lines wrapped, and neither decodes. So the
  // heading must stand right above the square drawing, and the drawing the
  // pane shows must decode.
  std::vector<std::string> paneLines;
  std::istringstream lines(pane);
  for (std::string line; std::getline(lines, line);) paneLines.push_back(line);
  auto top = std::find(paneLines.begin(), paneLines.end(), drawing.front());
  ASSERT_NE(top, paneLines.end()) << pane;
  ASSERT_NE(top, paneLines.begin()) << "nothing above the code:\n" << pane;
  EXPECT_EQ(*(top - 1), kHeading) << pane;
  std::optional<std::string> code = testing::DecodeHalfBlocks(drawing);
  ASSERT_TRUE(code) << pane;
  EXPECT_TRUE(code->starts_with(ref + ",")) << *code;
}

TEST_F(OnlineTest, LoginDrawsEachNewCodeBelowTheLast) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--qr-first", "2s", "--qr-next", "20s"}));
  std::unique_ptr<Helper> h = Run("login", {"--idle", "1h"});
  Sim({{"cmd", "wait"}, {"for", "qr"}, {"count", 1}});
  const std::string first = CurrentRef();
  Sim({{"cmd", "wait"}, {"for", "qr"}, {"count", 2}});
  const std::string second = CurrentRef();
  ASSERT_NE(first, second);
  Sim({{"cmd", "scan"}});
  ASSERT_TRUE(h->err().WaitForText("Connected. Syncing history"));
  Sim({{"cmd", "wait"}, {"for", "acked"}});
  h->Signal(SIGINT);
  EXPECT_EQ(Finish(*h), 0);

  std::vector<std::vector<std::string>> drawings = testing::HalfBlockDrawings(h->out().Text());
  ASSERT_EQ(drawings.size(), 2u) << h->out().Text();
  EXPECT_TRUE(testing::DecodeHalfBlocks(drawings[0]).value_or("").starts_with(first + ","));
  EXPECT_TRUE(testing::DecodeHalfBlocks(drawings[1]).value_or("").starts_with(second + ","));
}

TEST_F(OnlineTest, LoginFailures) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--qr-first", "300ms", "--qr-next", "200ms", "--qr-count", "2"}));
  {
    SCOPED_TRACE("the codes run out");
    std::unique_ptr<Helper> h = Run("login");
    EXPECT_EQ(Finish(*h), 1);
    EXPECT_EQ(Last(Messages(*h)), "ferrylink login: pairing_failed: timeout");
  }
}

TEST_F(OnlineTest, LoginEndsOnAPairingErrorOrAnInterrupt) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  {
    SCOPED_TRACE("a pairing error naming a phone number");
    std::unique_ptr<Helper> h = Run("login");
    Sim({{"cmd", "wait"}, {"for", "qr"}, {"count", 1}});
    Sim({{"cmd", "pair_fail"}, {"kind", "error"}, {"error", "refused by +15550100009"}});
    EXPECT_EQ(Finish(*h), 1);
    EXPECT_EQ(Last(Messages(*h)), "ferrylink login: pairing_failed: refused by <redacted>");
  }
  {
    SCOPED_TRACE("an interrupt before the connection");
    std::unique_ptr<Helper> h = Run("login");
    Sim({{"cmd", "wait"}, {"for", "qr"}, {"count", 1}});
    h->Signal(SIGINT);
    EXPECT_EQ(Finish(*h), 1);
    EXPECT_EQ(Last(Messages(*h)), "ferrylink login: context canceled");
  }
  EXPECT_EQ(Sim({{"cmd", "devices"}})["devices"].size(), 0u);
}

// The idle span is out of reach, so only the maximum can end the wait; a
// message every 100 ms is activity that must not push the maximum back.
TEST_F(OnlineTest, LoginStopsAtMaxWhileEventsKeepComing) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Helper> h = Run("login", {"--idle", "1h", "--max", "3s"});
  Sim({{"cmd", "wait"}, {"for", "qr"}, {"count", 1}});
  Sim({{"cmd", "scan"}});
  ASSERT_TRUE(h->err().WaitForText("Connected. Syncing history"));
  std::atomic<int> delivered = 0;
  std::jthread phone([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      if (sim_->Call({{"cmd", "deliver"}, {"chat", kAna}, {"text", "ping " + std::to_string(i)}})) ++delivered;
      std::this_thread::sleep_for(100ms);
    }
  });
  int status = Finish(*h);
  phone.request_stop();
  phone.join();
  EXPECT_EQ(status, 0) << h->err().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s) << "ended before the maximum";
  EXPECT_GT(delivered, 0) << "no message came while the program waited";
  EXPECT_TRUE(h->out().Text().find("logged in:  true\n") != std::string::npos) << h->out().Text();
}

TEST_F(OnlineTest, SyncStoresWhatCameWhileAwayOnceAndNamesNewChats) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  LoginAndSync();
  // While the program is away: two messages to Ana, one into a group the
  // history did not hold.
  Sim({{"cmd", "deliver"}, {"chat", kAna}, {"text", "are you there?"}, {"id", "AWAY1"}});
  Sim({{"cmd", "deliver"}, {"chat", kAna}, {"text", "hello?"}, {"id", "AWAY2"}});
  Sim({{"cmd", "deliver"},
       {"chat", kBookClub},
       {"text", "chapter 3"},
       {"id", "BOOK1"},
       {"sender", "15550100002@s.whatsapp.net"}});

  // Each run ends once wa-sim has had every event acknowledged (so the
  // handlers have stored them), by an interrupt, which ends the idle wait
  // with the summary.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("sync run " + std::to_string(run + 1));
    std::unique_ptr<Helper> h = Run("sync", {"--idle", "1h"});
    ASSERT_TRUE(h->err().WaitForText("Connected. Syncing\u2026\n")) << h->err().Text();
    Sim({{"cmd", "wait"}, {"for", "acked"}});
    h->Signal(SIGINT);
    EXPECT_EQ(Finish(*h), 0) << h->err().Text();
    EXPECT_EQ(h->out().Text(), Summary(true, true, 4, 8));
    EXPECT_EQ(First(Messages(*h)), "Connected. Syncing\u2026");
  }
  EXPECT_EQ(Query(Store(),
                  "SELECT message_id FROM messages WHERE message_id IN ('AWAY1','AWAY2','BOOK1') "
                  "ORDER BY message_id"),
            (std::vector<std::string>{"AWAY1", "AWAY2", "BOOK1"}));
  // The group's name was looked up in the background before the summary.
  EXPECT_EQ(Query(Store(), std::string("SELECT name FROM chats WHERE chat_id = '") + kBookClub + "'"),
            (std::vector<std::string>{"Book club"}));
}

// The example host on a linked session: it waits for the message the
// phone delivers, which reaches it as events, then shuts the helper down.
TEST_F(OnlineTest, ExampleHostReceivesADeliveredMessage) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  LoginAndSync();
  Helper host({std::string(FERRYLINK_SOURCE_DIR) + "/examples/host_client.py", "--ferrylink", FERRYLINK_BIN,
               "--data-dir", data_, "--limit", "1", "--wait-for", "message"},
              {.program = "python3"});
  Sim({{"cmd", "wait"}, {"for", "connected"}});
  Sim({{"cmd", "deliver"}, {"chat", kAna}, {"text", "see you at 8"}, {"id", "HOST1"}});
  EXPECT_EQ(Finish(host), 0) << host.err().Text();
  std::string out = host.out().Text();
  EXPECT_NE(out.find(R"("message_id":"HOST1")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("text":"see you at 8")"), std::string::npos) << out;
  // Events may still come after the reply to shutdown, until the helper ends.
  EXPECT_NE(out.find("\nreply 3 to shutdown: ok {}\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nhelper exited with status 0\n")) << out;
}

TEST_F(OnlineTest, SyncNeedsASession) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  std::unique_ptr<Helper> h = Run("sync");
  EXPECT_EQ(Finish(*h), 1);
  EXPECT_EQ(Messages(*h), (std::vector<std::string>{"ferrylink sync: not logged in; run \"ferrylink login\" first"}));
  EXPECT_EQ(h->out().Text(), "");
}

TEST_F(OnlineTest, SyncEndsWhenThePhoneLogsTheDeviceOut) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  LoginAndSync();
  std::unique_ptr<Helper> h = Run("sync", {"--idle", "1h"});
  ASSERT_TRUE(h->err().WaitForText("Connected. Syncing"));
  Sim({{"cmd", "logout"}});
  EXPECT_EQ(Finish(*h), 1);
  EXPECT_EQ(Last(Messages(*h)), "ferrylink sync: logged out (logged_out)");
  EXPECT_EQ(Query(Store(), "SELECT count(*) FROM chats"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Query(Session(), "SELECT count(*) FROM wa_device"), (std::vector<std::string>{"0"}));
}

TEST_F(OnlineTest, LogoutUnlinksAndDeletesEverything) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  LoginAndSync();
  ASSERT_EQ(Sim({{"cmd", "devices"}})["devices"].size(), 1u);
  std::unique_ptr<Helper> h = Run("logout");
  EXPECT_EQ(Finish(*h), 0) << h->err().Text();
  EXPECT_EQ(Messages(*h), (std::vector<std::string>{"Logged out; local session and messages deleted."}));
  // The same words end a logout that could not reach wa-sim; its log tells.
  EXPECT_EQ(Sim({{"cmd", "devices"}})["devices"].size(), 0u) << h->err().Text();
  EXPECT_EQ(Query(Store(), "SELECT (SELECT count(*) FROM chats) + (SELECT count(*) FROM messages)"),
            (std::vector<std::string>{"0"}));
  for (const char* table : {"wa_device", "wa_contacts", "wa_lid_map"}) {
    EXPECT_EQ(Query(Session(), std::string("SELECT count(*) FROM ") + table), (std::vector<std::string>{"0"})) << table;
  }

  std::unique_ptr<Helper> again = Run("logout");
  EXPECT_EQ(Finish(*again), 0);
  EXPECT_EQ(Messages(*again), (std::vector<std::string>{"Not logged in."}));
}

TEST_F(OnlineTest, LogoutWithTheServiceUnreachableStillDeletesTheLocalSession) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  LoginAndSync();
  sim_->Stop();
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Helper> h = Run("logout");
  EXPECT_EQ(Finish(*h), 0) << h->err().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);  // the 20-second wait and no more than a margin
  EXPECT_EQ(Last(Messages(*h)), "Logged out; local session and messages deleted.");
  EXPECT_EQ(Query(Session(), "SELECT count(*) FROM wa_device"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Query(Store(), "SELECT count(*) FROM messages"), (std::vector<std::string>{"0"}));
  std::unique_ptr<Helper> status = Run("status");
  EXPECT_EQ(Finish(*status), 0);
  EXPECT_EQ(status->out().Text(), Summary(false, false, 0, 0));
}

// The local addresses of the listening TCP sockets process `pid` holds, as
// "127.0.0.1:41234" or "[::1]:41234" (other IPv6 addresses as 32 hex digits
// in brackets), sorted.
std::vector<std::string> Listeners(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: listening
      auto colon = local.find(':');
      std::string host = local.substr(0, colon);
      int port = std::stoi(local.substr(colon + 1), nullptr, 16);
      if (host.size() == 8) {
        // One 32-bit word in the kernel's byte order (little-endian here).
        unsigned long a = std::stoul(host, nullptr, 16);
        host = std::to_string(a & 0xff) + "." + std::to_string((a >> 8) & 0xff) + "." +
               std::to_string((a >> 16) & 0xff) + "." + std::to_string(a >> 24);
      } else {
        host = host == "00000000000000000000000001000000" ? "[::1]" : "[" + host + "]";
      }
      found.push_back(host + ":" + std::to_string(port));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
  return text;
}

// Both databases and their side files are the user's alone after each
// command, in a data directory others may read; wa-sim listens on its two
// loopback addresses and nowhere else, and ferrylink listens nowhere.
TEST_F(OnlineTest, DatabasesArePrivateAndNothingListensBeyondLoopback) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
  auto files = [&] {
    std::vector<std::string> modes;
    for (const char* db : {"store.db", "session.db"}) {
      for (const char* side : {"", "-wal", "-shm"}) {
        std::string path = data_ + "/" + db + side;
        // A side file may be gone once its database is closed.
        if (*side == '\0' || std::filesystem::exists(path))
          modes.push_back(std::string(db) + side + " " + ModeOf(path));
      }
    }
    return modes;
  };
  auto allPrivate = [](const std::vector<std::string>& modes) {
    return std::all_of(modes.begin(), modes.end(), [](const std::string& m) { return m.ends_with(" 0600"); });
  };
  std::vector<std::string> wanted = {sim_->wire().String(), sim_->control().String()};
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(Listeners(sim_->pid()), wanted);

  LoginAndSync();
  EXPECT_TRUE(allPrivate(files())) << ::testing::PrintToString(files());

  std::unique_ptr<Helper> serve = Run("serve");
  Sim({{"cmd", "wait"}, {"for", "connected"}});
  Sim({{"cmd", "deliver"}, {"chat", kAna}, {"text", "while serving"}, {"id", "PRIV1"}});
  ASSERT_TRUE(serve->out().WaitForText(R"("message_id":"PRIV1")"));
  // While it runs, with both databases open and written.
  std::vector<std::string> open = files();
  EXPECT_EQ(open.size(), 6u) << ::testing::PrintToString(open);
  EXPECT_TRUE(allPrivate(open)) << ::testing::PrintToString(open);
  EXPECT_EQ(Listeners(serve->pid()), std::vector<std::string>{});
  EXPECT_EQ(Finish(*serve), 0) << serve->err().Text();

  std::unique_ptr<Helper> sync = Run("sync", {"--idle", "1s"});
  EXPECT_EQ(Finish(*sync), 0) << sync->err().Text();
  EXPECT_TRUE(allPrivate(files())) << ::testing::PrintToString(files());
  EXPECT_EQ(ModeOf(data_), "0755");  // an existing directory keeps its mode
}

// The program talks to a service on this machine only: any other address in
// WHATSAPP_SERVER is refused before anything connects or is stored.
TEST_F(OnlineTest, AServerBeyondLoopbackIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  LoginAndSync();
  const int connections = Sim({{"cmd", "status"}})["connections"].get<int>();
  for (const char* server : {"192.0.2.1:80", "0.0.0.0:47800", "example.com:443"}) {
    SCOPED_TRACE(server);
    testing::ScopedEnv env("WHATSAPP_SERVER", server);
    std::unique_ptr<Helper> h = Run("sync", {"--idle", "1s"});
    EXPECT_EQ(Finish(*h), 1);
    EXPECT_EQ(Messages(*h), (std::vector<std::string>{"ferrylink sync: WHATSAPP_SERVER: address \"" +
                                                      std::string(server) + "\": not a loopback address"}));
  }
  EXPECT_EQ(Sim({{"cmd", "status"}})["connections"].get<int>(), connections);
}

}  // namespace
}  // namespace ferrylink::e2e
