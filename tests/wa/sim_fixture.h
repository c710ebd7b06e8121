// The adapter against a real wa-sim process: the simulator on free ports
// with the small known account, the adapter on a session.db in a temporary
// directory with a recording receiver, and the process's standard error
// captured so that every test can check that no phone number reached it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/logging/logging.h"
#include "internal/wa/client.h"
#include "testing/sim_fixture.h"
#include "tests/wa/recorder.h"
#include "whatsapp/client.h"

namespace ferrylink::wa::testing {

using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;

// Where a test's standard error goes while it runs: a file, put back on the
// real standard error afterwards.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }

  // Puts standard error back and returns what was written meanwhile; the
  // text is also copied to the real standard error.
  std::string Restore() {
    if (saved_ < 0) return text_;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    text_ = ss.str();
    std::fwrite(text_.data(), 1, text_.size(), stderr);
    return text_;
  }

 private:
  std::string path_;
  int saved_ = -1;
  std::string text_;
};

// The lines of `text` that hold a run of six or more ASCII digits.
inline Lines LinesWithDigitRuns(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    int run = 0;
    for (char ch : line) {
      run = (ch >= '0' && ch <= '9') ? run + 1 : 0;
      if (run >= 6) {
        out.push_back(line);
        break;
      }
    }
  }
  return out;
}

class SimAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { capture_ = std::make_unique<StderrCapture>(dir_.File("stderr.log")); }
  void TearDown() override {
    if (c_) {
      EXPECT_FALSE(c_->Close());
    }
    c_.reset();
    if (sim_) sim_->Stop();
    std::string err = capture_->Restore();
    EXPECT_EQ(LinesWithDigitRuns(err), Lines{}) << "phone numbers reached standard error";
  }

  void StartSim(std::vector<std::string> args = {}) {
    args.insert(args.begin(),
                {"--scenario", dir_.Write("scenario.json", sim::testing::kScenario), "--log-level", "warn"});
    sim_ = sim::testing::StartSim(std::move(args));
    ASSERT_TRUE(sim_);
  }

  // `handlerWait`: how long the library waits for a stuck handler.
  Options AdapterOptions(base::Duration handlerWait = std::chrono::seconds(5)) {
    whatsapp::net::Address server = sim_->wire();
    return Options{
        .SessionPath = dir_.File("session.db"),
        .Log = logging::NewTo(stderr_, logging::kDebug),
        .LibraryLogLevel = logging::kDebug,
        // Short backoff: reconnection is part of what is tested, not its pace.
        .NewLibraryClient = [server, handlerWait](std::shared_ptr<whatsapp::Device> d,
                                                  std::shared_ptr<whatsapp::Logger> l,
                                                  whatsapp::ClientOptions o) -> std::shared_ptr<whatsapp::Client> {
          o.server = server;
          o.min_backoff = std::chrono::milliseconds(5);
          o.max_backoff = std::chrono::milliseconds(50);
          o.handler_wait = handlerWait;
          return whatsapp::NewClient(std::move(d), std::move(l), std::move(o));
        },
    };
  }
  void OpenAdapter() { OpenAdapter(AdapterOptions()); }
  void OpenAdapter(Options opt) {
    auto c = Open(base::Background(), rec_, std::move(opt));
    ASSERT_TRUE(c) << c.error().message();
    c_ = std::move(*c);
  }
  // Closes the adapter, as a program exit does.
  void CloseAdapter() {
    ASSERT_FALSE(c_->Close());
    c_.reset();
  }

  // How many lines written to standard error so far contain `text`.
  std::size_t StderrLinesWith(std::string_view text) {
    std::ifstream in(dir_.File("stderr.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  // The records written to standard error so far that contain `text`,
  // without their time field.
  Lines StderrRecords(std::string_view text) {
    std::ifstream in(dir_.File("stderr.log"));
    Lines out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) == std::string::npos) continue;
      if (line.starts_with("time=")) line.erase(0, line.find(' ') + 1);
      out.push_back(line);
    }
    return out;
  }

  Json Sim(const Json& request) { return sim::testing::Must(*sim_, request); }

  // Starts pairing and scans the first code: "qr", "paired" and
  // "connected" must come in that order. What the phone then sends (app state,
  // history) is handled before this returns; its reports go to *after*.
  void Pair(Lines* after = nullptr) {
    ASSERT_FALSE(c_->StartPairing(pairing_.ctx));
    std::string qr = rec_.Next();  // before the reference is asked: the code is showing then
    ASSERT_EQ(qr, "qr " + CurrentRef() + " 1m0s");
    Sim({{"cmd", "scan"}});
    Lines between;
    ASSERT_EQ(PairedAndConnected(&between), "paired connected");
    Sim({{"cmd", "wait"}, {"for", "acked"}});
    Lines rest = rec_.Drain();
    between.insert(between.end(), rest.begin(), rest.end());
    if (after != nullptr) *after = std::move(between);
  }
  // Reads reports until "paired" and "connected" were both seen and returns
  // them in the order they came. The adapter promises "paired" first: the
  // event thread holds "connected" back until the pairing task has reported
  // its success. Other reports (the phone's changes) go to *others in the
  // order they came.
  std::string PairedAndConnected(Lines* others = nullptr) {
    Lines two;
    while (two.size() < 2) {
      std::string line = rec_.Next();
      if (line == "paired" || line == "connected") {
        two.push_back(line);
      } else if (line == "nothing") {
        return "nothing";
      } else if (others != nullptr) {
        others->push_back(line);
      }
    }
    return two[0] + " " + two[1];
  }
  // The reference of the newest pairing's current code.
  std::string CurrentRef() {
    auto codes = Sim({{"cmd", "qr"}})["codes"];
    if (codes.empty()) return "<none>";
    return codes.back()["ref"].get<std::string>();
  }

  ferrylink::testing::TempDir dir_;
  std::unique_ptr<StderrCapture> capture_;
  base::FdWriter stderr_{2};
  Recorder rec_;
  std::unique_ptr<ferrylink::testing::SimProcess> sim_;
  // The service's long-lived token, which bounds pairings.
  base::CancelableContext pairing_ = base::WithCancel(base::Background());
  std::shared_ptr<Client> c_;
};

}  // namespace ferrylink::wa::testing
