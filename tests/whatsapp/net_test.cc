/*
 * Exercises the loopback transport from address parsing through listening, dialling and framed
 * reads and writes, plus the estimate that limits how much memory a frame may take once parsed.
 * Connections come from TCP on the loopback interface, or from a socketpair where raw bytes have
 * to be fed in. Frames travel as a four-byte big-endian length followed by a serialised message,
 * and the tests check both that good ones arrive and that bad streams end in a definite error.
 */
#include "whatsapp/net/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/whatsapp/hostile_frames.h"
#include "whatsapp/net/parsed_size.h"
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

// On a failure the pair comes back without client and server, since both are moved in only at the
// end; callers test p.server before using either. ADD_FAILURE is used because a fatal assertion
// cannot return a value.
Pair Connect() {
  Pair p;
  // Port 0 lets the kernel choose a free port, and address() then gives the chosen one for Dial.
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
  // These bytes follow the valid reply at once, so the client must take exactly one frame first.
  // The length is 0x7f000000, or 2130706432, and is refused from the header alone, since no body
  // ever comes.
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
  // The length goes out highest byte first: 16777217 is written as 01 00 00 01.
  auto header = [](std::uint32_t len) {
    return std::string{static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                       static_cast<char>(len)};
  };
  // The flood row holds 67108864 / 64 = 1048576 conversations of two bytes each, about 2 MiB on
  // the wire and so well within the frame limit, yet over the limit once parsed. The frame(1)
  // after it must not be reached, because reading ends at the first error. With 1000 conversations
  // the same shape passes and the next frame is read.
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
      {"a nested length past the end", header(4) + "\x3a\x05\x08\x01", {"malformed frame"}},
      {"empty conversations beyond what parsing may take",
       testing::EmptyConversationsFrame(kMaxParsedSize / 64) + frame(1),
       {"frame too large once parsed: more than 67108864 bytes"}},
      {"empty conversations within it",
       testing::EmptyConversationsFrame(1000) + frame(1),
       {"ok 0", "ok 1", "end of input"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Conn reader(fds[0]);
    Conn writer(fds[1]);
    // Writing needs its own thread: a frame of 204800 bytes may not fit the socket buffer, and
    // WriteAll would then wait for a reader that has not started.
    std::thread peer([&] {
      EXPECT_FALSE(writer.WriteAll(c.bytes));
      // Without this the reader would wait for more after the last frame, because the writer stays
      // open until the end of the round.
      writer.CloseWrite();
    });
    std::vector<std::string> reads;
    for (;;) {
      waproto::ServerFrame f;
      base::Error err = reader.ReadFrame(f);
      if (err) {
        // An end between frames is told apart from one inside a header or body, which gives an
        // ordinary error text.
        reads.push_back(base::Is(err, base::EndOfInput()) ? "end of input" : err.message());
        break;
      }
      reads.push_back("ok " + std::to_string(f.error().text().size()));
    }
    peer.join();
    EXPECT_EQ(reads, c.reads);
  }
}

// The estimate of what parsing takes is never below what a parsed frame
// holds, and not far above it for the frames a service really sends.
TEST(ParsedSizeTest, EstimateBoundsWhatParsingTakes) {
  auto history = [](int conversations, int messages) {
    waproto::ServerFrame f;
    f.set_seq(9);
    waproto::HistorySync* h = f.mutable_event()->mutable_history_sync()->mutable_data();
    h->set_sync_type(waproto::HistorySync::RECENT);
    for (int c = 0; c < conversations; ++c) {
      waproto::Conversation* conv = h->add_conversations();
      conv->set_id(std::to_string(15550000000 + c) + "@s.whatsapp.net");
      conv->set_name("Chat " + std::to_string(c));
      for (int m = 0; m < messages; ++m) {
        waproto::WebMessageInfo* info = conv->add_messages()->mutable_message();
        info->mutable_key()->set_remote_jid(conv->id());
        info->mutable_key()->set_id("3EB0" + std::to_string(m));
        info->set_message_timestamp(1700000000 + m);
        info->mutable_message()->set_conversation(std::string(static_cast<std::size_t>(20 + m % 200), 'w'));
      }
    }
    return f;
  };
  struct Case {
    const char* name;
    waproto::ServerFrame frame;
    std::string extra;  // appended to the serialised frame: unknown fields
  } cases[] = {
      {"a history chunk", history(20, 200), ""},
      {"settings of many chats", history(2000, 0), ""},
      {"an empty frame", waproto::ServerFrame(), ""},
      {"unknown fields", history(1, 1),
       std::string("\xf8\x07\x01\xfa\x07\x03"
                   "abc\xfd\x07\x01\x02\x03\x04",
                   15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.frame.SerializeAsString() + c.extra;
    waproto::ServerFrame parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    // SpaceUsedLong counts the message object and the memory it holds, which is what the estimate
    // has to cover.
    const std::size_t real = parsed.SpaceUsedLong();
    auto estimate = EstimateParsedSize(bytes, *waproto::ServerFrame::descriptor(), kMaxParsedSize);
    ASSERT_TRUE(estimate);
    EXPECT_GE(*estimate, real);
    // The factor allows twice the real size; the 1024 bytes leave room for small frames, where
    // fixed costs outweigh the content.
    EXPECT_LE(*estimate, 2 * real + 1024) << "real " << real;
  }
  // Counting stops soon after the limit.
  std::string flood = testing::EmptyConversationsFrame(1 << 20).substr(4);
  // The flood has lost its four-byte length prefix, as the estimate works on the body alone.
  // Passing the limit is not an error here: a value above it comes back, and the caller has to
  // compare. A result under 2 MiB shows the early stop, because the same 1048576 conversations
  // exceed 64 MiB in the hostile streams.
  auto stopped = EstimateParsedSize(flood, *waproto::ServerFrame::descriptor(), 1 << 20);
  ASSERT_TRUE(stopped);
  EXPECT_GT(*stopped, std::size_t{1} << 20);
  EXPECT_LT(*stopped, std::size_t{2} << 20);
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
  // Zero bytes without an error is how Read reports the end of the stream.
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ASSERT_FALSE((*c)->WriteAll("ok"));
  ASSERT_FALSE((*s)->ReadFull(buf, 2));
  EXPECT_EQ(std::string_view(buf, 2), "ok");

  ASSERT_FALSE((*s)->SetReadTimeout(std::chrono::milliseconds(1)));
  n = (*s)->Read(buf);
  ASSERT_FALSE(n);
  // The text is the system's for EAGAIN, which a socket read gives when its receive timeout runs
  // out.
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
  // The address can still be read after Close, and dialling it is refused because nothing listens
  // on the port any more.
  auto c = Dial((*l)->address());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "dial " + (*l)->address().String() + ": Connection refused");
}

}  // namespace
}  // namespace ferrylink::whatsapp::net
