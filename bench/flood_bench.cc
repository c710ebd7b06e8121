// The client library's memory under a hostile service: each flood runs in a
// child process of its own against a service played here over loopback,
// and prints that process's peak resident memory (getrusage) beside its
// memory before the flood. A last part measures what wa-sim's own history
// chunks take once parsed, against the limit on a frame's parsed size.
// Figures only; it fails only when a flood cannot be set up.
//
// Floods:
//  - qr: 40 pairing references of 15 MiB each, then one of normal length,
//    while nobody takes from the pairing channel;
//  - backlog: 100,000 message events of 4 KiB while a handler holds the
//    first one and a request waits for a response that never comes;
//  - chunk: one history chunk of 16 MiB of empty conversations.
//
// Usage: flood_bench [qr|backlog|chunk|legit]   (all of them without one)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "internal/store/store.h"
#include "sim/generate.h"
#include "sim/history.h"
#include "tests/whatsapp/hostile_frames.h"
#include "whatsapp/client.h"
#include "whatsapp/net/parsed_size.h"
#include "whatsapp/net/secure_channel.h"
#include "whatsapp/sqlstore.h"

namespace ferrylink {
namespace {

using namespace std::chrono_literals;
namespace wa = whatsapp;

constexpr std::size_t kMiB = 1 << 20;

long PeakKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "flood_bench: %s\n", what.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

// Prints the peak and leaves at once: threads may still be blocked on the
// flood, and nothing here needs cleaning up.
[[noreturn]] void Report(const char* flood, long before_kib, const std::string& held) {
  long peak = PeakKiB();
  std::printf("%-8s peak RSS %7.1f MiB (%6.1f MiB before the flood, +%.1f MiB); %s\n", flood, peak / 1024.0,
              before_kib / 1024.0, (peak - before_kib) / 1024.0, held.c_str());
  std::fflush(stdout);
  ::_exit(0);
}

// A device on an in-memory session database, paired or not, and the
// service's end of its client's first connection.
struct Setup {
  std::unique_ptr<base::sqlite::DB> db;
  std::unique_ptr<wa::Container> container;
  std::shared_ptr<wa::Device> device;
  std::unique_ptr<wa::net::Listener> listener;

  explicit Setup(bool paired) {
    auto opened = base::sqlite::DB::Open(store::DSN(":memory:"));
    if (!opened) Fail(opened.error().message());
    db = std::move(*opened);
    auto c = wa::NewSQLContainer(*db, "sqlite", nullptr);
    if (!c || (*c)->Upgrade(base::Background())) Fail("session database");
    container = std::move(*c);
    device = container->NewDevice();
    if (paired && device->Save(base::Background(), wa::DeviceInfo{.id = wa::JID{"15550000001", 7, "s.whatsapp.net"},
                                                                  .secret = "sekrit",
                                                                  .identity = device->Info().identity})) {
      Fail("pair the device");
    }
    auto l = wa::net::Listener::Listen({"127.0.0.1", 0});
    if (!l) Fail(l.error().message());
    listener = std::move(*l);
  }
  wa::ClientOptions Options() const { return {.server = listener->address()}; }

  // Plays the service in a child process of its own, so that what it
  // allocates does not count in the client's peak: `serve` gets the
  // client's first connection after its Hello; the child then reads until
  // the client closes. Call before the client starts any thread.
  void Serve(const std::function<void(wa::net::SecureConn&)>& serve) {
    std::fflush(stdout);
    service_ = ::fork();
    if (service_ < 0) Fail("fork");
    if (service_ > 0) return;
    auto accepted = listener->Accept();
    if (!accepted) Fail(accepted.error().message());
    wa::net::SecureConn conn(std::move(*accepted));
    wa::net::ServiceKeys keys{.key = wa::net::KeyPair::Generate(),
                              .secret_of = [](const std::string&) { return std::optional<std::string>("sekrit"); }};
    if (auto err = conn.Accept(keys)) Fail("handshake: " + err.message());
    waproto::ClientFrame hello;
    if (auto err = conn.ReadFrame(hello)) Fail("hello: " + err.message());
    serve(conn);
    for (waproto::ClientFrame f; !conn.ReadFrame(f);) {
    }
    ::_exit(0);
  }
  ~Setup() {
    if (service_ > 0) ::kill(service_, SIGKILL);
  }

 private:
  pid_t service_ = 0;
};

// A logger that tells when the client's connection thread has ended.
class EndWatch final : public wa::Logger {
 public:
  bool Enabled(wa::LogLevel) const override { return true; }
  void Log(wa::LogLevel, std::string_view text) override {
    if (text.starts_with("connection ended") && !done_.exchange(true)) promise_.set_value();
  }
  std::shared_ptr<wa::Logger> Sub(std::string_view) override { return wa::NopLogger(); }

 private:
  std::atomic<bool> done_ = false;
  std::promise<void> promise_;

 public:
  std::future<void> future = promise_.get_future();
};

void Send(wa::net::SecureConn& conn, const waproto::ServerFrame& frame) {
  if (auto err = conn.WriteFrame(frame)) Fail("send: " + err.message());
}

void QRFlood() {
  Setup s(/*paired=*/false);
  constexpr int kCodes = 40;
  s.Serve([](wa::net::SecureConn& conn) {
    for (int i = 0; i < kCodes + 1; ++i) {
      waproto::ServerFrame f;
      f.mutable_pair_ref()->set_ref(i < kCodes ? std::string(15 * kMiB, static_cast<char>('a' + i % 26)) : "R-last");
      f.mutable_pair_ref()->set_ttl_ms(20000);
      Send(conn, f);
    }
    waproto::ServerFrame end;
    end.mutable_pair_event()->set_kind("timeout");
    Send(conn, end);
  });
  long before = PeakKiB();
  auto ended = std::make_shared<EndWatch>();
  auto client = wa::NewClient(s.device, ended, s.Options());
  auto ch = client->GetQRChannel(base::Background());
  if (!ch) Fail(ch.error().message());
  if (auto err = client->Connect()) Fail(err.message());
  // Nobody takes a code until the client has read everything: the
  // connection ends after "timeout", which comes last.
  if (ended->future.wait_for(120s) != std::future_status::ready) Fail("pairing did not end");
  std::size_t codes = 0, bytes = 0;
  while (auto item = (*ch)->Next()) {
    if (item->kind != wa::kQRCode) continue;
    ++codes;
    bytes += item->code.size();
  }
  Report("qr", before,
         fmt::format("{} codes of 15 MiB sent, the channel held {} code(s) of {} bytes", kCodes, codes, bytes));
}

void BacklogFlood() {
  Setup s(/*paired=*/true);
  constexpr int kEvents = 100'000;
  s.Serve([](wa::net::SecureConn& conn) {
    waproto::ServerFrame connected;
    connected.mutable_connected();
    Send(conn, connected);
    // The flood starts once a request waits for its response (which never comes).
    for (;;) {
      waproto::ClientFrame f;
      if (auto err = conn.ReadFrame(f)) Fail("read the request: " + err.message());
      if (f.has_group_info()) break;
    }
    waproto::ServerFrame f;
    waproto::MessageInfo* info = f.mutable_event()->mutable_message()->mutable_info();
    info->set_chat("15550000002@s.whatsapp.net");
    info->set_sender("15550000002@s.whatsapp.net");
    info->set_timestamp_ms(1700000000000);
    f.mutable_event()->mutable_message()->mutable_message()->set_conversation(std::string(4096, 'w'));
    for (int seq = 1; seq <= kEvents; ++seq) {
      f.set_seq(static_cast<std::uint64_t>(seq));
      info->set_id(fmt::format("M{}", seq));
      if (conn.WriteFrame(f)) break;
    }
  });
  long before = PeakKiB();
  auto client = wa::NewClient(s.device, wa::NopLogger(), s.Options());
  std::promise<void> held;
  std::promise<void> never;
  client->AddEventHandler([&held, &never](const wa::Event& ev) {
    if (std::holds_alternative<wa::events::Message>(ev)) {
      held.set_value();
      never.get_future().wait();  // a handler that never returns
    }
  });
  if (auto err = client->Connect()) Fail(err.message());
  // A request that is never answered, waiting before the flood starts.
  std::thread asker([&client] {
    for (;;) {
      auto r = client->GetGroupInfo(base::Background(), wa::JID{"120363000000000001", 0, "g.us"});
      if (r || !base::Is(r.error(), wa::ErrNotConnected())) return;
      std::this_thread::yield();  // the session is not up yet
    }
  });
  asker.detach();
  held.get_future().wait();
  // The client stops reading once its bound is reached and the flood
  // stalls; the figure is taken after a bounded wait. Without a bound the
  // client reads everything meanwhile (the whole flood takes a few seconds).
  auto until = std::chrono::steady_clock::now() + 15s;
  std::size_t peak_before = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    std::size_t peak = static_cast<std::size_t>(PeakKiB());
    if (peak == peak_before && peak > 0) break;  // no longer growing
    peak_before = peak;
  }
  Report("backlog", before,
         fmt::format("{} events of 4 KiB sent while a handler held the first one and a request waited", kEvents));
}

void ChunkFlood() {
  Setup s(/*paired=*/true);
  s.Serve([](wa::net::SecureConn& conn) {
    waproto::ServerFrame connected;
    connected.mutable_connected();
    Send(conn, connected);
    // As many empty conversations as the largest frame holds.
    std::string frame = wa::testing::EmptyConversationsFrame((wa::net::kMaxFrameSize - 64) / 2);
    if (auto err = conn.WriteEncoded(frame)) Fail("send: " + err.message());
  });
  long before = PeakKiB();
  auto client = wa::NewClient(s.device, wa::NopLogger(), s.Options());
  std::promise<std::string> outcome;
  client->AddEventHandler([&outcome, done = false](const wa::Event& ev) mutable {
    if (done) return;
    if (const auto* h = std::get_if<wa::events::HistorySync>(&ev)) {
      done = true;
      outcome.set_value(fmt::format("the chunk was parsed: {} conversations", h->data.conversations_size()));
    } else if (std::holds_alternative<wa::events::Disconnected>(ev)) {
      done = true;
      outcome.set_value("the chunk was refused and the connection closed");
    }
  });
  if (auto err = client->Connect()) Fail(err.message());
  auto result = outcome.get_future();
  if (result.wait_for(120s) != std::future_status::ready) Fail("the client neither took nor refused the chunk");
  Report("chunk", before, result.get());
}

// What wa-sim's own chunks take once parsed, at its default chunk size.
void Legit() {
  auto account = sim::Generate({.chats = 500, .messages = 100'000, .seed = 1}, base::Now());
  std::size_t chunks = 0, max_wire = 0, max_estimate = 0, max_parsed = 0;
  double max_ratio = 0, min_cover = 1e9;  // estimate / wire, estimate / parsed
  sim::BuildHistory(account, {.full = true}, [&](waproto::HistorySync& h) {
    waproto::ServerFrame f;
    f.set_seq(1);
    f.mutable_event()->mutable_history_sync()->mutable_data()->Swap(&h);
    std::string bytes = f.SerializeAsString();
    f.mutable_event()->mutable_history_sync()->mutable_data()->Swap(&h);
    auto estimate = wa::net::EstimateParsedSize(bytes, *waproto::ServerFrame::descriptor(), SIZE_MAX);
    waproto::ServerFrame parsed;
    if (!estimate || !parsed.ParseFromString(bytes)) Fail("a chunk does not parse");
    ++chunks;
    max_wire = std::max(max_wire, bytes.size());
    max_estimate = std::max(max_estimate, *estimate);
    max_parsed = std::max(max_parsed, parsed.SpaceUsedLong());
    max_ratio = std::max(max_ratio, static_cast<double>(*estimate) / static_cast<double>(bytes.size()));
    min_cover = std::min(min_cover, static_cast<double>(*estimate) / static_cast<double>(parsed.SpaceUsedLong()));
  });
  std::printf(
      "legit    %zu wa-sim chunks (default size): largest %.2f MiB on the wire, %.2f MiB parsed, estimate %.2f MiB "
      "(at most %.1fx the wire, at least %.2fx the parsed size); the limit is %zu MiB\n",
      chunks, max_wire / double(kMiB), max_parsed / double(kMiB), max_estimate / double(kMiB), max_ratio, min_cover,
      wa::net::kMaxParsedSize / kMiB);
  std::fflush(stdout);
}

int RunOne(const std::string& name) {
  if (name == "qr") QRFlood();
  if (name == "backlog") BacklogFlood();
  if (name == "chunk") ChunkFlood();
  if (name == "legit") {
    Legit();
    return 0;
  }
  std::fprintf(stderr, "usage: flood_bench [qr|backlog|chunk|legit]\n");
  return 2;
}

}  // namespace
}  // namespace ferrylink

int main(int argc, char** argv) {
  if (argc > 1) return ferrylink::RunOne(argv[1]);
  // Each part in a process of its own, so that each peak is its own.
  int status = 0;
  for (const char* name : {"qr", "backlog", "chunk", "legit"}) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(ferrylink::RunOne(name));
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
  }
  return status;
}
