// One client connection of the Service (internal to service.cc and
// session.cc). Every field below `conn` is guarded by Service::mu_.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sim/service.h"
#include "whatsapp/net/secure_channel.h"
#include "whatsapp/proto/wire.pb.h"

namespace ferrylink::sim {

struct Service::Session {
  enum class Phase {
    kHello,    // waiting for the first frame
    kPairing,  // showing QR references
    kOnline,   // a linked device: delivering its queue
    kDone,     // ending: only the outbox and the ending are still written
  };

  // Constant after the accept thread made it; the reader thread is joined
  // by whoever removes the session.
  std::uint64_t id = 0;
  std::unique_ptr<whatsapp::net::SecureConn> conn;  // the reader thread runs its handshake first
  std::thread reader;

  Phase phase = Phase::kHello;
  std::string device;  // the linked device's id while online
  waproto::Hello hello;

  // Pairing.
  std::string ref;     // the reference on show
  int ref_number = 0;  // 1-based; 0 before the first
  Clock::time_point ref_deadline{};
  Clock::time_point first_shown{};
  std::string scanned;                           // the new device's id once a scan linked it
  std::optional<waproto::PairEvent> pair_event;  // a failure or passkey kind to send

  // Writing. The outbox goes first (pairing frames, Connected, responses),
  // then the ending, then the device's queue from `next_send` on.
  std::deque<std::string> outbox;
  bool close_after_outbox = false;
  std::optional<std::string> ending;
  std::uint64_t next_send = 0;
  bool drop = false;         // close at once, without a word
  bool reader_done = false;  // the peer closed or the read failed
  bool finished = false;     // the reader thread is returning; ready to be joined

  // Pairing and no scan has linked a device yet.
  bool AwaitingScan() const { return phase == Phase::kPairing && scanned.empty(); }
  // Awaiting a scan with a reference on show: what a scan can act on.
  bool ShowsCode() const { return AwaitingScan() && ref_number != 0; }
};

// Takes the name and version a device announces in its Hello.
void TakeAnnouncement(LinkedDevice& d, const waproto::Hello& hello);

}  // namespace ferrylink::sim
