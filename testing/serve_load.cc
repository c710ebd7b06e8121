/*
 * Drives the helper program against a simulated WhatsApp server and collects departures from the
 * expected protocol. RunServeLoad lets a login process pair, sync and exit, and only then starts
 * serve on the same data directory. A phone thread then delivers messages while the calling thread
 * writes requests, held to the phone's pace by Progress. Serve's reader thread hands each output
 * line to Transcript, whose lock joins the two sides. Replies and events are awaited before
 * shutdown is sent, and Transcript::Finish runs once the process has ended.
 */
#include "testing/serve_load.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/thread_annotations.h"
#include "testing/child_exit.h"
#include "testing/pipe_capture.h"
#include "testing/sim_process.h"
#include "testing/spawn.h"

namespace ferrylink::testing {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Safety net for every wait; a healthy run needs a small part of it.
constexpr auto kPatience = std::chrono::minutes(5);

// The same string as Person(0), so people have to be numbered from 1 to stay distinct from the
// account.
constexpr char kAccount[] = "15550100000@s.whatsapp.net";
constexpr int kPeople = 8;
// Must stay below kPeople, because group k takes Person(k) and Person(k + 1) as members; with two
// groups the highest one used is Person(3).
constexpr int kGroups = 2;

std::string Person(int k) { return fmt::format("1555010{:04}@s.whatsapp.net", k); }
std::string Group(int k) { return fmt::format("12036300000000{:04}@g.us", k); }

// An account of eight people and two groups, one history message each.
Json Scenario() {
  Json contacts = Json::array(), groups = Json::array(), chats = Json::array();
  for (int k = 1; k <= kPeople; ++k) {
    contacts.push_back({{"jid", Person(k)}, {"push_name", fmt::format("Person {}", k)}});
    chats.push_back({{"id", Person(k)},
                     {"messages", Json::array({{{"id", fmt::format("H{}", k)},
                                                {"time", "2024-05-01T09:00:00Z"},
                                                {"text", fmt::format("history {}", k)}}})}});
  }
  for (int k = 1; k <= kGroups; ++k) {
    groups.push_back({{"jid", Group(k)},
                      {"name", fmt::format("Group {}", k)},
                      {"participants", Json::array({kAccount, Person(k), Person(k + 1)})}});
    chats.push_back({{"id", Group(k)},
                     {"messages", Json::array({{{"id", fmt::format("GH{}", k)},
                                                {"sender", Person(k)},
                                                {"time", "2024-05-01T10:00:00Z"},
                                                {"text", fmt::format("group history {}", k)}}})}});
  }
  return {{"account", {{"jid", kAccount}, {"lid", "100000000000001@lid"}, {"push_name", "Sam"}}},
          {"contacts", contacts},
          {"groups", groups},
          {"chats", chats}};
}

// People come first, then groups: index 0 is Person(1), index 9 is Group(2). Request and the phone
// thread both pick a chat by a running number modulo this size.
std::vector<std::string> Chats() {
  std::vector<std::string> ids;
  for (int k = 1; k <= kPeople; ++k) ids.push_back(Person(k));
  for (int k = 1; k <= kGroups; ++k) ids.push_back(Group(k));
  return ids;
}

// A started program with its three standard streams on pipes. Each line of
// standard output goes to `onLine` on a reader thread; standard error is
// kept whole.
class Child {
 public:
  using LineFn = std::function<void(const std::string&)>;

  // When the spawn fails, pid_ stays -1 and no reader starts, so callers must check started(). The
  // reader thread is started in the body, after every member it uses has been initialised.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, LineFn onLine)
      : onLine_(std::move(onLine)) {
    Spawned child = Spawn(args, {.env = &env});
    if (child.pid < 0) return;
    pid_ = child.pid;
    in_ = child.in;
    outReader_ = std::thread([this, fd = child.out] { ReadLines(fd); });
    err_.Start(child.err);
  }

  // Wait sets pid_ to -1 once the program has been waited for, so after an earlier Wait nothing is
  // signalled here, and a process that has since been given the same pid is not hit.
  ~Child() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Wait();
  }

  // The reader thread holds `this`, so a Child must stay at one address.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // A pipe may take only part of the bytes, so the loop drops what was written and goes on with
  // the rest. The call blocks while the pipe is full, and does nothing once the input is closed.
  void Write(std::string_view bytes) {
    while (!bytes.empty() && in_ >= 0) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the program is gone; its exit status tells the rest
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Waits for the end of the program and of both its output streams.
  int Wait() {
    // A program that reads its input to the end needs to see that end before it can finish, so
    // this comes before the wait.
    CloseInput();
    if (pid_ > 0) {
      // A program that outlives the safety net is killed; its status says so.
      std::optional<int> wstatus = WaitForExit(pid_, kPatience);
      if (!wstatus) {
        ::kill(pid_, SIGKILL);
        wstatus = WaitForExit(pid_, kPatience);
      }
      int ws = wstatus.value_or(-1);
      // Follows the shell's convention: a normal exit gives its own code, a death by signal gives
      // 128 plus the signal, so SIGKILL shows as 137. -1 means that no status was obtained even
      // after the kill.
      status_ = ws < 0 ? -1 : WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      pid_ = -1;
    }
    // Joining after the exit ensures that every line has been through onLine_ when Wait returns.
    // The joinable check lets Wait be called again; it then returns the stored status.
    if (outReader_.joinable()) outReader_.join();
    err_.Join();
    return status_;
  }

  // Waits until standard error holds `text`, or closed without it.
  bool WaitForErr(const std::string& text) { return err_.WaitForText(text); }

  std::string Err() { return err_.Text(); }

 private:
  // Runs on outReader_ and owns `fd`. A line may be split over several reads, so the unfinished
  // tail stays in `buf` until its newline arrives.
  void ReadLines(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        onLine_(buf.substr(start, nl - start));
      }
      // Handled lines are removed once per read, not once per line, which avoids moving the rest
      // of the buffer for each of them.
      buf.erase(0, start);
    }
    // Output that ends without a newline is still passed on, so a truncated last line is checked
    // too.
    if (!buf.empty()) onLine_(buf);
    ::close(fd);
  }

  LineFn onLine_;
  pid_t pid_ = -1;
  int status_ = -1;
  int in_ = -1;
  std::thread outReader_;
  Capture err_{kPatience};
};

// The kinds of read request, by the number in a request's id.
enum Kind { kStatus, kListChats, kGetMessages, kGetActivity, kUnknownChat, kKinds };

// The number alone fixes the kind, which lets Transcript::OnReply work out the expected reply from
// the id. For example, q7 gives 7 % 5 = 2, a get_messages, on chats[7 % 10], which is Person(8).
std::string Request(int n, const std::vector<std::string>& chats) {
  std::string id = fmt::format("q{}", n);
  Json people = Json::array();
  for (int k = 1; k <= kPeople; ++k) people.push_back(Person(k));
  // Json keeps insertion order, so the empty type holds its place before the id until the switch
  // fills it in.
  Json env = {{"v", 1}, {"type", ""}, {"id", id}};
  switch (n % kKinds) {
    case kStatus:
      env["type"] = "status";
      break;
    case kListChats:
      env["type"] = "list_chats";
      env["payload"] = {{"include_archived", true}};
      break;
    case kGetMessages:
      env["type"] = "get_messages";
      env["payload"] = {{"chat_id", chats[static_cast<std::size_t>(n) % chats.size()]}, {"limit", 20}};
      break;
    case kGetActivity:
      env["type"] = "get_activity";
      env["payload"] = {{"chat_ids", people}, {"since", "2020-01-01T00:00:00Z"}};
      break;
    default:
      env["type"] = "get_messages";
      // This id matches no Person(k) in the scenario, so the reply has to be a not_found error.
      env["payload"] = {{"chat_id", "15559999999@s.whatsapp.net"}};
      break;
  }
  return env.dump() + "\n";
}

// What the helper wrote, gathered line by line from its reader thread.
class Transcript {
 public:
  explicit Transcript(int requests) : requests_(requests) {}

  // Called on the reader thread. Events of other types add only to the line count.
  void OnLine(const std::string& line) {
    base::MutexLock l(mu_);
    ++lines_;
    // With exceptions off, bad JSON yields a discarded value, which is no object and so fails
    // IsEnvelope instead of throwing on the reader thread.
    Json env = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!IsEnvelope(env)) {
      Problem("not one envelope: " + line);
    } else if (env.contains("id")) {
      OnReply(env, line);
    } else if (env["type"] == "message") {
      const Json& p = env["payload"];
      if (p.is_object() && p.value("message_id", Json()).is_string() && p.value("text", Json()).is_string()) {
        // The key holds the text as well as the id, because an edit brings a second event with the
        // same message id; the two are counted apart.
        ++messageEvents_[{p["message_id"].get<std::string>(), p["text"].get<std::string>()}];
        ++messageEventCount_;
      } else {
        Problem("message event without message_id and text: " + line);
      }
    } else if (env["type"] == "error" || env["type"] == "ok") {
      Problem("reply without id: " + line);
    }
    cv_.NotifyAll();
  }

  // Waits until every request has a reply and `events` message events have
  // come; false when the safety net ran out first.
  bool WaitForAll(int events) {
    base::MutexLock l(mu_);
    // The deadline is set once, so a steady stream of lines cannot keep extending the wait. Only
    // totals are compared here; Finish checks each id and message by itself.
    auto deadline = Clock::now() + kPatience;
    while (replyCount_ < requests_ || messageEventCount_ < events) {
      if (!cv_.WaitUntil(mu_, deadline)) return false;
    }
    return true;
  }

  // Call it after the process has ended and its reader was joined, or late lines would be missed.
  // Problems are appended, since the report already holds those of the login and the phone.
  void Finish(ServeLoadReport& r, const std::vector<std::pair<std::string, std::string>>& expectedMessages) {
    base::MutexLock l(mu_);
    r.linesRead = lines_;
    r.repliesRead = replyCount_;
    r.messageEventsRead = messageEventCount_;
    // A default time point means that no reply came, and `seconds` stays 0. The span ends at the
    // last reply of any kind, the one to shutdown included.
    if (lastReplyAt_ != Clock::time_point{}) r.seconds = std::chrono::duration<double>(lastReplyAt_ - firstAt).count();
    for (int n = 0; n < requests_; ++n) {
      std::string id = fmt::format("q{}", n);
      auto it = replies_.find(id);
      int got = it == replies_.end() ? 0 : it->second;
      if (got != 1) Problem(fmt::format("request {}: {} replies", id, got));
    }
    for (const auto& [id, count] : replies_) {
      if (id != "end" && !(id.starts_with("q") && std::stoi(id.substr(1)) < requests_)) {
        Problem(fmt::format("reply to a request never sent: {} ({} times)", id, count));
      }
    }
    if (replies_["end"] != 1) Problem(fmt::format("shutdown: {} replies", replies_["end"]));
    if (lastReplyId_ != "end") Problem("the last reply is to " + lastReplyId_ + ", not to shutdown");
    for (const auto& key : expectedMessages) {
      // Indexing inserts a zero for a message that never came, so a missing event and a repeated
      // one fail the same check.
      int got = messageEvents_[key];
      if (got != 1) Problem(fmt::format("message {} \"{}\": {} events", key.first, key.second, got));
    }
    r.problems.insert(r.problems.end(), problems_.begin(), problems_.end());
  }

  // Set by the calling thread before the first request is written and read by it in Finish; the
  // reader thread does not touch it, so it needs no lock.
  Clock::time_point firstAt;

 private:
  // Strict on purpose of the checks: `v` must be the integer 1 (1.0 fails), `payload` must be
  // present, an `id` may be absent but not empty, and a key beyond these four is rejected.
  static bool IsEnvelope(const Json& env) {
    if (!env.is_object() || !env.contains("v") || !env["v"].is_number_integer() || env["v"] != 1) return false;
    if (!env.contains("type") || !env["type"].is_string() || !env.contains("payload")) return false;
    if (env.contains("id") && (!env["id"].is_string() || env["id"] == "")) return false;
    for (const auto& [key, value] : env.items()) {
      if (key != "v" && key != "type" && key != "id" && key != "payload") return false;
    }
    return true;
  }

  void OnReply(const Json& env, const std::string& line) FL_REQUIRES(mu_) {
    std::string id = env["id"];
    ++replies_[id];
    lastReplyId_ = id;
    lastReplyAt_ = Clock::now();
    // The shutdown reply is recorded but leaves before replyCount_ grows, so WaitForAll does not
    // take it for the reply to a read request.
    if (id == "end") {
      if (env["type"] != "ok") Problem("shutdown: " + line);
      return;
    }
    ++replyCount_;
    if (!id.starts_with("q")) return;  // listed in Finish
    // The inverse of the choice in Request: q9 gives 9 % 5 = 4, kUnknownChat, so an error is the
    // right answer there, while q10 must get ok.
    bool unknownChat = std::atoi(id.c_str() + 1) % kKinds == kUnknownChat;
    bool fits =
        unknownChat ? env["type"] == "error" && env["payload"].value("code", "") == "not_found" : env["type"] == "ok";
    if (!fits) Problem("unexpected reply: " + line);
  }

  void Problem(std::string text) FL_REQUIRES(mu_) {
    // The first hundred are enough to tell what went wrong.
    if (problems_.size() < 100) problems_.push_back(std::move(text));
  }

  const int requests_;
  base::Mutex mu_;
  base::CondVar cv_;
  int lines_ FL_GUARDED_BY(mu_) = 0;
  int replyCount_ FL_GUARDED_BY(mu_) = 0;
  int messageEventCount_ FL_GUARDED_BY(mu_) = 0;
  std::map<std::string, int> replies_ FL_GUARDED_BY(mu_);
  std::string lastReplyId_ FL_GUARDED_BY(mu_);
  Clock::time_point lastReplyAt_ FL_GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, int> messageEvents_ FL_GUARDED_BY(mu_);
  std::vector<std::string> problems_ FL_GUARDED_BY(mu_);
};

// How far the phone has got, for the request writer to keep pace with it.
class Progress {
 public:
  void Set(int n) {
    base::MutexLock l(mu_);
    done_ = n;
    cv_.NotifyAll();
  }
  // Has no time limit, so the phone thread must reach `n` on every path, also when it fails.
  void WaitFor(int n) {
    base::MutexLock l(mu_);
    while (done_ < n) cv_.Wait(mu_);
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int done_ FL_GUARDED_BY(mu_) = 0;
};

std::vector<std::string> Environment(const std::string& server) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited value is dropped, so that the list holds the variable once and the program
    // cannot pick up another server.
    if (!std::string_view(*e).starts_with("WHATSAPP_SERVER=")) env.emplace_back(*e);
  }
  env.push_back("WHATSAPP_SERVER=" + server);
  return env;
}

void ScanForDigits(const std::string& program, const std::string& err, ServeLoadReport& r) {
  // Five digits in a row pass and six do not, so the account and chat numbers of the scenario
  // would be caught when written whole.
  static const std::regex digitRun("[0-9]{6,}");
  std::size_t start = 0;
  for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    // Adds up over calls, so the report counts the lines of login and serve together.
    ++r.stderrLines;
    std::string line = err.substr(start, nl - start);
    if (std::regex_search(line, digitRun)) r.problems.push_back(program + " stderr shows digits: " + line);
  }
}

}  // namespace

base::Result<ServeLoadReport> RunServeLoad(const ServeLoadOptions& opts) {
  const std::string scenario = opts.workDir + "/scenario.json";
  const std::string data = opts.workDir + "/data";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // simulator is started on it.
  std::ofstream(scenario) << Scenario().dump();
  auto sim = SimProcess::Start(opts.simBinary, {"--scenario", scenario, "--log-level", "error"});
  if (!sim) return base::Fail(sim.error());
  auto call = [&](const Json& request) -> base::Result<Json> {
    auto r = (*sim)->Call(request);
    if (!r) return base::Fail(base::Error::Wrap(request.dump(), r.error()));
    return r;
  };
  const std::vector<std::string> env = Environment((*sim)->wire().String());
  ServeLoadReport report;

  // Pair and sync, as a person would from a terminal.
  {
    Child login({opts.ferrylinkBinary, "login", "--data-dir", data, "--idle", "1h"}, env, [](const std::string&) {});
    if (!login.started()) return base::Fail(base::Error::New("cannot start " + opts.ferrylinkBinary));
    if (auto r = call({{"cmd", "wait"}, {"for", "qr"}, {"count", 1}}); !r) return base::Fail(r.error());
    if (auto r = call({{"cmd", "scan"}}); !r) return base::Fail(r.error());
    if (!login.WaitForErr("Connected. Syncing history")) {
      return base::Fail(base::Error::New("login did not connect: " + login.Err()));
    }
    if (auto r = call({{"cmd", "wait"}, {"for", "acked"}, {"timeout", "5m"}}); !r) return base::Fail(r.error());
    // The interrupt is sent only after the simulator's "acked" wait has succeeded. Login has to
    // handle it and exit with 0; dying from the signal would give 130 and fail the setup.
    login.Signal(SIGINT);
    if (int status = login.Wait(); status != 0) {
      return base::Fail(base::Error::New(fmt::format("login ended with status {}: {}", status, login.Err())));
    }
    ScanForDigits("login", login.Err(), report);
  }

  const std::vector<std::string> chats = Chats();
  // Declared before `serve`, so it is destroyed after it: the Child's destructor joins the reader
  // thread that still calls into the transcript.
  Transcript transcript(opts.requests);
  Child serve({opts.ferrylinkBinary, "serve", "--data-dir", data, "--log-level", opts.logLevel}, env,
              [&](const std::string& line) { transcript.OnLine(line); });
  if (!serve.started()) return base::Fail(base::Error::New("cannot start " + opts.ferrylinkBinary));
  // Every early return comes before the phone thread exists; leaving with that thread unjoined
  // would end the whole test program.
  if (auto r = call({{"cmd", "wait"}, {"for", "connected"}, {"timeout", "5m"}}); !r) return base::Fail(r.error());

  // The phone: live messages round the chats, and every `actionEvery`th
  // one followed by an archive, a mute or an edit of that message.
  std::vector<std::pair<std::string, std::string>> expected;
  std::vector<std::string> phoneErrors;
  Progress progress;
  std::thread phone([&] {
    auto control = ControlClient::Dial((*sim)->control());
    if (!control) {
      phoneErrors.push_back(control.error().message());
      // Reports full progress although nothing was delivered, so that the request writer does not
      // wait forever.
      progress.Set(opts.messages);
      return;
    }
    auto act = [&](const Json& request) {
      if (auto r = (*control)->Call(request); !r) phoneErrors.push_back(request.dump() + ": " + r.error().message());
    };
    for (int i = 0; i < opts.messages; ++i) {
      const std::string& chat = chats[static_cast<std::size_t>(i) % chats.size()];
      std::string id = fmt::format("L{}", i), text = fmt::format("load {}", i);
      act({{"cmd", "deliver"}, {"chat", chat}, {"id", id}, {"text", text}});
      expected.emplace_back(id, text);
      ++report.messagesDelivered;
      // Zero turns the actions off and also keeps the modulo from dividing by zero.
      if (opts.actionEvery > 0 && (i + 1) % opts.actionEvery == 0) {
        // Actions go in rounds of three, and `on` flips each round. With actionEvery 10, messages
        // 9, 19 and 29 bring archive on, mute on and an edit; 39 and 49 bring archive off and mute
        // off.
        bool on = (i / opts.actionEvery / 3) % 2 == 0;
        switch ((i / opts.actionEvery) % 3) {
          case 0:
            act({{"cmd", "archive"}, {"chat", chat}, {"archived", on}});
            ++report.archivesAndMutes;
            break;
          case 1:
            act({{"cmd", "mute"}, {"chat", chat}, {"muted", on}});
            ++report.archivesAndMutes;
            break;
          default:
            act({{"cmd", "edit"}, {"chat", chat}, {"target", id}, {"text", "edited " + text}});
            expected.emplace_back(id, "edited " + text);
            ++report.editsMade;
            break;
        }
      }
      progress.Set(i + 1);
    }
  });

  // The host: requests written in step with the phone, so that both loads
  // overlap whatever their speeds.
  transcript.firstAt = Clock::now();
  std::string batch;
  for (int n = 0; n < opts.requests; ++n) {
    // The share of messages that should be out before request n: with 1000 requests and 500
    // messages, request 100 waits for 50. The product is taken in long long so that large counts
    // do not overflow, and the result stays below opts.messages, so the phone can reach it.
    int due = static_cast<int>(static_cast<long long>(n) * opts.messages / opts.requests);
    // The finished batch is written before the wait below, so serve has requests to answer while
    // the phone catches up.
    if (!batch.empty() && n % 50 == 0) {
      serve.Write(batch);
      batch.clear();
    }
    if (n % 50 == 0) progress.WaitFor(due);
    batch += Request(n, chats);
    ++report.requestsSent;
  }
  // The loop writes a batch only when the next one begins, so the last one, of up to 50 requests,
  // is still pending here.
  serve.Write(batch);
  // The phone fills `expected`, phoneErrors and its counters in the report without a lock; they
  // may be read only after this join.
  phone.join();
  report.problems.insert(report.problems.end(), phoneErrors.begin(), phoneErrors.end());

  if (!transcript.WaitForAll(static_cast<int>(expected.size()))) {
    report.problems.push_back("replies or message events still missing after the safety net");
  }
  // Has to come before Wait, which ends the process and resets the pid to -1.
  report.peakRssKiB = PeakRssKiB(serve.pid());
  serve.Write(R"({"v":1,"type":"shutdown","id":"end"})"
              "\n");
  report.exitStatus = serve.Wait();
  if (report.exitStatus != 0) report.problems.push_back(fmt::format("serve exited with {}", report.exitStatus));
  transcript.Finish(report, expected);
  ScanForDigits("serve", serve.Err(), report);
  return report;
}

}  // namespace ferrylink::testing
