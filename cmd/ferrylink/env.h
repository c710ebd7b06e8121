// The per-command environment: the three standard streams, the two common
// flags, and what a command opens before its work and closes after it (the
// logger, the data directory and, for the commands that connect, its lock,
// store.db in it, the core service around the store, and the WhatsApp
// adapter on session.db attached to the service).
//
// Life of an env, one per run: run() creates it with the streams; the
// handler builds its flag set with flags(), adds its own flags, calls
// parse(), checks its values, then open(). Only after open() succeeded does
// the handler make a CloseOnExit, so close() runs exactly once per
// successful open() on every way out of the handler. open() releases what
// it opened itself when it fails.
//
// Thread safety: an env is used from the main thread only.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/flags.h"
#include "internal/base/io.h"
#include "internal/base/private_dir.h"
#include "internal/core/service.h"
#include "internal/logging/logging.h"
#include "internal/store/store.h"
#include "internal/wa/client.h"

namespace ferrylink::cmd {

// The sentinel "usage": a handler returns it (or an error wrapping it) after
// it has printed its usage message, and run() exits with status 2 printing
// nothing more.
const base::Error& errUsage();

// Whether a command takes the data directory for itself: the commands that
// connect do, since two of them on one session would take the linked
// session from each other; the offline ones only read and take nothing.
enum class DataDirLock { kNone, kExclusive };

struct env {
  env(base::Reader& in, base::Writer& out, base::Writer& errOut) : in(in), out(out), errOut(errOut) {}
  env(const env&) = delete;
  env& operator=(const env&) = delete;

  // A new flag set named `name` that prints to stderr, with "data-dir" and
  // "log-level" registered on dataDir and logLevel (reset to "" and "info").
  base::FlagSet flags(std::string name);

  // Builds the logger at the level of logLevel, settles dataDir (the
  // default when empty), creates it with any missing parents (mode 0700
  // before the umask; an existing directory keeps its mode) and opens it as
  // a base::PrivateDir, which refuses a directory that is a symbolic link,
  // is another user's or that group or others may write to. With
  // DataDirLock::kExclusive it then takes the directory's lock (the file
  // "lock" in it, holding this process's id), so that one connecting
  // command at a time uses the directory. Then opens store.db in it under
  // `ctx`, creates the service around the store with `sink` (none: events
  // are dropped; `historyChats` as Service::New has it), refusing writes
  // when `readOnly`, opens the adapter on session.db in the data directory
  // (asking the phone for its full history when pairing if `fullHistory`)
  // with the service as its receiver, and attaches it. Starts no
  // connection. Errors: "find data directory: <cause>", "create data
  // directory: <cause>", "data directory: <the refusal>", "data directory
  // <dir> is in use by another ferrylink (process <pid>)", the store's own
  // error, or the adapter's ("open session db: <cause>", ...); nothing is
  // left open then.
  base::Error open(const base::Context& ctx, DataDirLock lock, bool readOnly, bool fullHistory, core::Sink sink,
                   bool historyChats);

  // Closes what open() set up, each part only if it is set, in the order
  // service (its background work awaited), adapter, store, and lets go of
  // them; errors while closing are ignored. Each goes as soon as nothing
  // holds it any more: a task the adapter leaves behind holds the adapter
  // or the service it still calls (and the service holds the store), so
  // what it touches lives until it ends. The directory's lock is kept until
  // the process ends (the system drops it then, however the process ends),
  // so that such a task never writes unlocked.
  void close();

  // The process's standard streams, owned by the caller of run(). Not named
  // stdin/stdout/stderr: those may be macros of the C library.
  base::Reader& in;  // read only by serve
  base::Writer& out;
  base::Writer& errOut;  // flag output, user messages, log records
  std::string dataDir;   // --data-dir; filled with the default by open()
  std::string logLevel;  // --log-level
  // Built by open(); until then it drops every record.
  logging::Logger log;
  // Held from a successful open() until close(); shared with the tasks
  // that may outlive the command (see close()).
  std::unique_ptr<base::PrivateDir> dir;
  base::Fd lock;  // holds nothing for the offline commands
  std::shared_ptr<store::Store> store;
  std::shared_ptr<core::Service> svc;
  std::shared_ptr<wa::Client> wa;
};

// The lowest level of the WhatsApp library's own records that the adapter
// passes on at the run's `level`: all of them (debug) at debug or below,
// else warn and above.
int libraryLogLevel(int level);

// Calls e.close() when it goes out of scope.
class CloseOnExit {
 public:
  explicit CloseOnExit(env& e) : e_(e) {}
  ~CloseOnExit() { e_.close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  env& e_;
};

// Parses `args` with `set`. Returns the empty error, the set's help error
// (exit 0), or errUsage() after a parse error or when arguments are left
// over (then "unexpected arguments: [a b]" is written to the set's output).
base::Error parse(base::FlagSet& set, std::span<const std::string> args);

// "<user config dir>/Brindlecove/whatsapp". The user config dir is
// $XDG_CONFIG_HOME when it holds an absolute path, else $HOME/.config (on
// macOS "$HOME/Library/Application Support"); an error when none is known.
base::Result<std::string> DefaultDataDir();

}  // namespace ferrylink::cmd
