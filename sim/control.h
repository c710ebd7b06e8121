// The control interface of wa-sim: JSON lines on a second loopback socket,
// one request object per line and one reply line per request, in order.
//
//   request: {"cmd": "deliver", "chat": "...", "text": "hi", "req": 7}
//   reply:   {"req": 7, "ok": true, "result": {...}}
//            {"req": 7, "ok": false, "error": "chat \"x\": want an id ..."}
//
// "req" is optional and echoed as given; it has a name of its own because
// "id" is the message id of the message-making commands. A line longer than 8 MiB gets an
// error reply and the connection is closed. Unknown members are refused, so a
// misspelt argument never passes silently. docs/wa-sim.md lists every
// command with an example; "help" lists them on the socket.
//
// Threads: one accept thread and one thread per control connection; a
// "wait" request blocks only its own connection. Stop() closes the listener
// and every connection and joins the threads.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/logging.h"
#include "sim/service.h"
#include "whatsapp/net/socket.h"

namespace ferrylink::sim {

// One row of the command table: its name, its arguments and what it does.
struct ControlCommandDoc {
  std::string_view name;
  std::string_view args;
  std::string_view help;
};
// Every command, in the order the help lists them.
std::span<const ControlCommandDoc> ControlCommands();

class ControlServer {
 public:
  // `service` must outlive the server.
  ControlServer(Service& service, logging::Logger log) : service_(service), log_(std::move(log)) {}
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  base::Error Start(const whatsapp::net::Address& listen);
  const whatsapp::net::Address& address() const { return address_; }
  void Stop();

  // Handles one request line and returns the reply line (without newline).
  // Thread-safe: the Service is.
  std::string Handle(std::string_view line);

 private:
  struct Client {
    std::unique_ptr<whatsapp::net::Conn> conn;
    std::thread thread;
    bool done = false;
  };
  void AcceptLoop();
  void Serve(Client& c);

  Service& service_;
  const logging::Logger log_;
  whatsapp::net::Address address_;
  std::unique_ptr<whatsapp::net::Listener> listener_;
  std::thread accept_thread_;

  base::Mutex mu_;
  std::list<Client> clients_ FL_GUARDED_BY(mu_);
  bool stopping_ FL_GUARDED_BY(mu_) = false;
};

}  // namespace ferrylink::sim
