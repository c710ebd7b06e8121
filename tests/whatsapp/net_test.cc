#include "whatsapp/net/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>

#include "whatsapp/proto/wire.pb.h"

namespace ferrylink::whatsapp::net {
namespace {

TEST(AddressTest, OnlyLoopback) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {"127.0.0.1:0", true},  {"127.1.2.3:80", true},     {"localhost:5", true},     {"[::1]:9", true},
      {"0.0.0.0:80", false},  {"10.0.0.1:80", false},     {"example.com:80", false}, {"127.0.0.1", false},
      {"127.0.0.1:x", false}, {"127.0.0.1:70000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLoopbackAddress(c.in).has_value(), c.ok) << c.in;
  EXPECT_EQ(ParseLoopbackAddress("[::1]:9")->String(), "[::1]:9");
  EXPECT_EQ(ParseLoopbackAddress("10.0.0.1:80").error().message(), "address \"10.0.0.1:80\": not a loopback address");
  EXPECT_EQ(ParseLoopbackAddress("\"x\"\t").error().message(), R"(address "\"x\"\t": want host:port)");
}

// Both ends of a loopback connection on the test's own thread: the kernel
// completes the connection before Accept, and every exchange fits the socket
// buffers, so nothing here waits on a peer that has given up. The read
// timeouts only turn a missing frame into a failure instead of a hang.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> client, server;
};

Pair Connect() {
  Pair p;
  auto l = Listener::Listen({"127.0.0.1", 0});
  if (!l) {
    ADD_FAILURE() << "listen: " << l.error().message();
    return p;
  }
  p.listener = std::move(*l);
  auto c = Dial(p.listener->address());
  if (!c) {
    ADD_FAILURE() << "dial: " << c.error().message();
    return p;
  }
  auto s = p.listener->Accept();
  if (!s) {
    ADD_FAILURE() << "accept: " << s.error().message();
    return p;
  }
  p.client = std::move(*c);
  p.server = std::move(*s);
  for (Conn* conn : {p.client.get(), p.server.get()}) {
    if (base::Error err = conn->SetReadTimeout(std::chrono::seconds(30))) ADD_FAILURE() << err.message();
  }
  return p;
}

TEST(ConnTest, FramesRoundTripAndBadFramesFail) {
  Pair p = Connect();
  ASSERT_NE(p.server, nullptr);
  ASSERT_NE(p.listener->address().port, 0);
  waproto::ClientFrame f;
  f.set_request_id(7);
  f.mutable_logout();
  ASSERT_FALSE(p.client->WriteFrame(f));

  waproto::ClientFrame in;
  base::Error err = p.server->ReadFrame(in);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(in.request_id(), 7u);
  EXPECT_TRUE(in.has_logout());
  waproto::ServerFrame out;
  out.set_request_id(in.request_id());
  out.mutable_ok();
  ASSERT_FALSE(p.server->WriteFrame(out));
  // An oversized length, then nothing.
  const char huge[4] = {'\x7f', '\x00', '\x00', '\x00'};
  ASSERT_FALSE(p.server->WriteAll(std::string_view(huge, 4)));

  waproto::ServerFrame reply;
  err = p.client->ReadFrame(reply);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(reply.request_id(), 7u);
  EXPECT_TRUE(reply.has_ok());
  EXPECT_EQ(p.client->ReadFrame(reply).message(), "frame too large: 2130706432 bytes");
}

// What a hostile peer may send: each stream is read frame by frame until
// the first error, which must name what went wrong.
TEST(ConnTest, HostileStreamsEndWithTheirErrors) {
  auto frame = [](std::size_t text_bytes) {
    waproto::ServerFrame f;
    f.mutable_error()->set_text(std::string(text_bytes, 'x'));
    return *EncodeFrame(f);
  };
  auto header = [](std::uint32_t len) {
    return std::string{static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                       static_cast<char>(len)};
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> reads;  // "ok <text size>" or the error
  } cases[] = {
      {"frames across read chunks",
       frame(3) + frame(200 << 10) + frame(0),
       {"ok 3", "ok 204800", "ok 0", "end of input"}},
      {"empty frame", header(0), {"ok 0", "end of input"}},
      {"truncated header", std::string("\0\0", 2), {"read: unexpected end of stream"}},
      {"length promises more than comes", header(kMaxFrameSize) + "abc", {"read: unexpected end of stream"}},
      {"truncated after a chunk", frame(100 << 10).substr(0, 80 << 10), {"read: unexpected end of stream"}},
      {"length above the limit", header(kMaxFrameSize + 1), {"frame too large: 16777217 bytes"}},
      {"bytes that do not parse", header(3) + "\xff\xff\xff", {"malformed frame"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Conn reader(fds[0]);
    Conn writer(fds[1]);
    std::thread peer([&] {
      EXPECT_FALSE(writer.WriteAll(c.bytes));
      writer.CloseWrite();
    });
    std::vector<std::string> reads;
    for (;;) {
      waproto::ServerFrame f;
      base::Error err = reader.ReadFrame(f);
      if (err) {
        reads.push_back(base::Is(err, base::EndOfInput()) ? "end of input" : err.message());
        break;
      }
      reads.push_back("ok " + std::to_string(f.error().text().size()));
    }
    peer.join();
    EXPECT_EQ(reads, c.reads);
  }
}

TEST(ConnTest, CleanCloseIsEndOfInput) {
  Pair p = Connect();
  ASSERT_NE(p.server, nullptr);
  p.server.reset();
  waproto::ServerFrame f;
  EXPECT_TRUE(base::Is(p.client->ReadFrame(f), base::EndOfInput()));
}

// The half-close delivers what was written, then the end of the stream,
// while the other direction still works; a read timeout turns a silent peer
// into an error instead of a hang.
TEST(ConnTest, CloseWriteAndReadTimeout) {
  auto l = Listener::Listen({"127.0.0.1", 0});
  ASSERT_TRUE(l);
  auto c = Dial((*l)->address());
  ASSERT_TRUE(c);
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->WriteAll("bye"));
  (*s)->CloseWrite();
  char buf[8];
  ASSERT_FALSE((*c)->ReadFull(buf, 3));
  EXPECT_EQ(std::string_view(buf, 3), "bye");
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ASSERT_FALSE((*c)->WriteAll("ok"));
  ASSERT_FALSE((*s)->ReadFull(buf, 2));
  EXPECT_EQ(std::string_view(buf, 2), "ok");

  ASSERT_FALSE((*s)->SetReadTimeout(std::chrono::milliseconds(1)));
  n = (*s)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "read: Resource temporarily unavailable");
}

TEST(ListenerTest, CloseWakesAcceptAndStopsListening) {
  auto l = Listener::Listen({"127.0.0.1", 0});
  ASSERT_TRUE(l);
  // Accept fails whether Close comes before or while it waits.
  std::thread server([&] { EXPECT_FALSE((*l)->Accept()); });
  (*l)->Close();
  server.join();
  EXPECT_FALSE((*l)->Accept());
  auto c = Dial((*l)->address());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "dial " + (*l)->address().String() + ": Connection refused");
}

}  // namespace
}  // namespace ferrylink::whatsapp::net
