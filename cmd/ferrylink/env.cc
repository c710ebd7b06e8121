#include "cmd/ferrylink/env.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace ferrylink::cmd {

namespace {

// The data directory's lock file, held by the command that connects.
constexpr char kLockFile[] = "lock";
// The store's file in the data directory, also the name its errors begin with.
constexpr char kStoreFile[] = "store.db";

// Creates `path` and its missing parents with `perm`. An existing directory
// is accepted as it is; an existing file of another kind is ENOTDIR.
base::Error mkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  // A link as the data directory is left to the check that refuses it.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir " + path, ENOTDIR);
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;  // trailing separators belong to this element
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (base::Error err = mkdirAll(path.substr(0, j - 1), perm)) return err;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int saved = errno;
    // Someone else may have made it meanwhile, or the path ends in "/.".
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir " + path, saved);
  }
  return {};
}

base::Result<std::string> userConfigDir() {
  const char* home = std::getenv("HOME");
#if defined(__APPLE__)
  if (home == nullptr || *home == '\0') return base::Fail(base::Error::New("$HOME is not defined"));
  return std::string(home) + "/Library/Application Support";
#else
  // A relative value is not a valid base directory and is ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  if (home == nullptr || *home == '\0') {
    return base::Fail(base::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return std::string(home) + "/.config";
#endif
}

}  // namespace

const base::Error& errUsage() {
  static const base::Error e = base::Error::Sentinel("usage");
  return e;
}

base::FlagSet env::flags(std::string name) {
  base::FlagSet set(std::move(name), errOut);
  set.StringVar(&dataDir, "data-dir", "", "data directory");
  set.StringVar(&logLevel, "log-level", "info", "log level: debug, info, warn, error");
  return set;
}

base::Error parse(base::FlagSet& set, std::span<const std::string> args) {
  if (base::Error err = set.Parse(args)) {
    return base::Is(err, base::ErrHelp()) ? err : errUsage();
  }
  if (!set.Args().empty()) {
    (void)set.output().Write(fmt::format("unexpected arguments: [{}]\n", fmt::join(set.Args(), " ")));
    return errUsage();
  }
  return {};
}

base::Result<std::string> DefaultDataDir() {
  base::Result<std::string> dir = userConfigDir();
  if (!dir) return dir;
  return (std::filesystem::path(*dir) / "Brindlecove" / "whatsapp").string();
}

int libraryLogLevel(int level) { return level <= logging::kDebug ? logging::kDebug : logging::kWarn; }

base::Error env::open(const base::Context& ctx, DataDirLock lockDir, bool readOnly, bool fullHistory, core::Sink sink,
                      bool historyChats) {
  const int level = logging::ParseLevel(logLevel);
  log = logging::NewTo(errOut, level);
  if (dataDir.empty()) {
    base::Result<std::string> dir = DefaultDataDir();
    if (!dir) return base::Error::Wrap("find data directory", dir.error());
    dataDir = *dir;
  }
  if (base::Error err = mkdirAll(dataDir, 0700)) return base::Error::Wrap("create data directory", err);
  base::Result<std::unique_ptr<base::PrivateDir>> checked = base::PrivateDir::Open(dataDir);
  if (!checked) return base::Error::Wrap("data directory", checked.error());
  // Before anything in the directory is opened: a second helper must not
  // touch the session or the store under the one that holds the lock.
  if (lockDir == DataDirLock::kExclusive) {
    base::Result<base::Fd> held = (*checked)->TryLock(kLockFile);
    if (!held && base::Is(held.error(), base::ErrLocked())) {
      long pid = (*checked)->LockHolder(kLockFile);
      return base::Error::New(fmt::format("data directory {} is in use by another ferrylink{}", dataDir,
                                          pid > 0 ? fmt::format(" (process {})", pid) : ""));
    }
    if (!held) return base::Error::Wrap("data directory", held.error());
    lock = std::move(*held);
  }
  base::Result<std::unique_ptr<store::Store>> opened = store::Store::Open(ctx, **checked, kStoreFile);
  if (!opened) {
    lock = base::Fd();
    return opened.error();
  }
  dir = std::move(*checked);
  store = std::move(*opened);
  // The system clock and the local time zone: no clock, no zone.
  svc = core::Service::New(store, std::move(sink), readOnly, log, nullptr, std::nullopt, historyChats);
  // The adapter reports to the service, so it comes after it; it is
  // attached afterwards, before anything connects.
  base::Result<std::shared_ptr<wa::Client>> client = wa::Open(
      ctx, svc,
      wa::Options{
          .SessionPath = dir->File("session.db"),
          .SessionDir = dir.get(),
          .FullHistory = fullHistory,
          .Log = log,
          .LibraryLogLevel = libraryLogLevel(level),
          // What the service stores for an event is on disk
          // before the event is acknowledged; a run of
          // events shares one sync.
          .DeferWrites = [s = store] { return s->DeferSyncs(); },
          .SyncWrites = [s = store] { return base::Error::Wrap(kStoreFile, s->SyncDeferred(base::Background())); }});
  if (!client) {
    svc.reset();
    (void)store->Close();
    store.reset();
    dir.reset();
    lock = base::Fd();
    return client.error();
  }
  wa = std::move(*client);
  svc->Attach(wa.get());
  return {};
}

void env::close() {
  if (svc) svc->Close();
  if (wa) (void)wa->Close();
  if (store) (void)store->Close();
  wa.reset();
  svc.reset();
  store.reset();
  // The lock stays until the process ends: a task the adapter left behind
  // may still write through the service it holds.
  static auto& retired = *new std::vector<base::Fd>;
  if (lock.valid()) retired.push_back(std::move(lock));
  dir.reset();
}

}  // namespace ferrylink::cmd
