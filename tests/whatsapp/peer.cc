/*
 * Plays the service's end of a connection for client tests, and turns events and log lines into
 * strings a test can compare. A Peer listens on loopback; Accept takes a raw connection from
 * AcceptRaw, wraps it in a SecureConn, runs the handshake and consumes the client's first frame,
 * after which Read, Send and WaitClosed work on the connection it returned. Errors are recorded as
 * non-fatal gtest failures, so a helper still returns and the test goes on, with a null pointer or
 * a default frame where nothing could be read.
 */
#include "tests/whatsapp/peer.h"

#include <fmt/format.h>

namespace ferrylink::whatsapp::testing {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the lambda by the event's
// type. An alternative of Event that no lambda accepts is a compile error, so a new event type
// needs its own case in Describe.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string Describe(const Event& ev) {
  return std::visit(
      Overload{
          [](const events::Connected&) -> std::string { return "connected"; },
          [](const events::Disconnected&) -> std::string { return "disconnected"; },
          [](const events::LoggedOut& e) { return fmt::format("logged_out {} on_connect={}", e.reason, e.on_connect); },
          [](const events::ConnectFailure& e) { return fmt::format("connect_failure {} {}", e.reason, e.message); },
          [](const events::ClientOutdated&) -> std::string { return "client_outdated"; },
          [](const events::TemporaryBan& e) { return fmt::format("temporary_ban {} {}s", e.code, e.expire.count()); },
          [](const events::StreamReplaced&) -> std::string { return "stream_replaced"; },
          [](const events::Message& e) {
            return fmt::format("message {} {} from {}{}", e.info.chat.String(), e.info.id, e.info.sender.String(),
                               e.content ? " " + e.content->ShortDebugString() : "");
          },
          [](const events::HistorySync& e) { return "history_sync " + e.data.ShortDebugString(); },
          [](const events::PushName& e) { return "push_name " + e.jid.String() + " " + e.push_name; },
          [](const events::Contact& e) { return "contact " + e.jid.String(); },
          [](const events::GroupInfo& e) { return "group_info " + e.jid.String() + " " + e.name.value_or("-"); },
          [](const events::JoinedGroup& e) { return "joined_group " + e.jid.String() + " " + e.name; },
          [](const events::Archive& e) { return "archive " + e.jid.String(); },
          [](const events::Mute& e) { return "mute " + e.jid.String(); },
          [](const events::MarkChatAsRead& e) { return "mark_chat_as_read " + e.jid.String(); },
          [](const events::DeleteChat& e) { return "delete_chat " + e.jid.String(); },
          [](const events::ClearChat& e) { return "clear_chat " + e.jid.String(); },
          [](const events::DeleteForMe& e) { return "delete_for_me " + e.jid.String() + " " + e.message_id; },
          [](const events::Receipt& e) { return "receipt " + e.chat.String() + " " + e.type; },
          [](const events::Presence& e) { return "presence " + e.from.String(); },
          [](const events::ChatPresence& e) { return "chat_presence " + e.chat.String() + " " + e.state; },
      },
      ev);
}

std::string LogRecorder::WaitFor(std::vector<std::string> prefixes) {
  // Lines that match no prefix are consumed and dropped, so a later wait cannot find them: wait
  // for lines in the order they are logged. The safety net starts afresh with each line taken, and
  // running into it gives an empty string.
  auto line = lines.TakeUntil([&](const std::string& l) {
    for (const std::string& p : prefixes) {
      if (l.starts_with(p)) return true;
    }
    return false;
  });
  return line.value_or("");
}

Peer::Peer() {
  auto l = net::Listener::Listen({"127.0.0.1", 0});
  if (!l) {
    ADD_FAILURE() << l.error().message();
    return;
  }
  listener_ = std::move(*l);
}

std::unique_ptr<net::Conn> Peer::AcceptRaw() {
  auto c = listener_->Accept();
  if (!c) {
    ADD_FAILURE() << c.error().message();
    return nullptr;
  }
  // A safety net: a read that waits this long fails instead of hanging.
  EXPECT_FALSE((*c)->SetReadTimeout(kSafetyNet));
  return std::move(*c);
}

std::unique_ptr<net::SecureConn> Peer::Accept(waproto::Hello* hello) {
  auto raw = AcceptRaw();
  if (!raw) return nullptr;
  auto c = std::make_unique<net::SecureConn>(std::move(raw));
  net::ServiceKeys keys{.key = key_, .secret_of = [](const std::string&) { return std::string(kPeerSecret); }};
  // A failed handshake is recorded but does not end the call: the read of the Hello still runs,
  // and the caller gets a non-null connection.
  if (auto err = c->Accept(keys)) ADD_FAILURE() << "handshake: " << err.message();
  waproto::ClientFrame first = Read(*c);
  EXPECT_TRUE(first.has_hello()) << first.ShortDebugString();
  if (hello) *hello = first.hello();
  return c;
}

waproto::ClientFrame Peer::Read(net::SecureConn& c) {
  waproto::ClientFrame f;
  if (auto err = c.ReadFrame(f)) ADD_FAILURE() << "read client frame: " << err.message();
  return f;
}

void Peer::Send(net::SecureConn& c, const std::string& frame_text) {
  auto f = Parse<waproto::ServerFrame>(frame_text);
  if (auto err = c.WriteFrame(f)) ADD_FAILURE() << "send: " << err.message();
}

bool Peer::WaitClosed(net::SecureConn& c, std::vector<std::string>* frames) {
  for (;;) {
    waproto::ClientFrame f;
    base::Error err = c.ReadFrame(f);
    // The end of the stream is itself an error value, so it must be tested before the general
    // check, which would otherwise report a normal close as a failure.
    if (base::Is(err, base::EndOfInput())) return true;
    if (err) {
      ADD_FAILURE() << "waiting for the client to close: " << err.message();
      return false;
    }
    if (frames != nullptr) frames->push_back(f.ShortDebugString());
  }
}

}  // namespace ferrylink::whatsapp::testing
