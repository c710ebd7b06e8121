// The private data directory: what it refuses (a planted link, FIFO, file of
// another user or directory, and a directory others could plant in), that a
// refusal comes without blocking and touches nothing outside, and what it
// does to the files it accepts; the lock.
#include "internal/base/private_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace ferrylink::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far longer than any check takes: only an open that blocks reaches it.
constexpr auto kBound = 10s;

// Another user's id for chown, which only a privileged test run may do.
constexpr uid_t kOtherUser = 65534;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Runs `op` on a thread of its own and waits for it at most kBound: the
// error it returned ("" for success), or nullopt when it did not return in
// time. An op stuck opening a FIFO in `dir` for reading is then let go by
// opening the FIFO's other end, so that the test reports it and goes on.
std::optional<std::string> Bounded(std::function<Error()> op, const std::string& dir) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> got;
  };
  auto shared = std::make_shared<Shared>();
  std::thread worker([shared, op = std::move(op)] {
    Error err = op();
    std::lock_guard lock(shared->mu);
    shared->got = err.message();
    shared->cv.notify_all();
  });
  std::optional<std::string> got;
  {
    std::unique_lock lock(shared->mu);
    if (shared->cv.wait_for(lock, kBound, [&] { return shared->got.has_value(); })) got = shared->got;
  }
  if (!got) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_fifo()) {
        int fd = ::open(e.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  std::unique_lock lock(shared->mu);
  if (shared->cv.wait_for(lock, kBound, [&] { return shared->got.has_value(); })) {
    lock.unlock();
    worker.join();
  } else {
    worker.detach();  // still stuck: the failure below says so
  }
  return got;
}

template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// A data directory of the user's beside a directory of the victim's files,
// which nothing done in the data directory may touch.
class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0700), 0);
    std::ofstream(victim_) << "victim";
    ASSERT_EQ(::chmod(victim_.c_str(), 0644), 0);
  }

  // The victim's file as it was, and nothing new beside it.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(Read(victim_), "victim");
    EXPECT_EQ(ModeOf(victim_), 0644u);
    EXPECT_EQ(Entries(outside_), std::set<std::string>{"victim.db"});
  }

  std::unique_ptr<PrivateDir> MustOpen(const std::string& path) {
    auto dir = PrivateDir::Open(path);
    EXPECT_TRUE(dir) << dir.error().message();
    return dir ? std::move(*dir) : nullptr;
  }

  testing::TempDir tmp_;
  std::string data_ = tmp_.File("data");
  std::string outside_ = tmp_.File("outside");
  std::string victim_ = outside_ + "/victim.db";
};

enum class Plant { kLinkToVictim, kLinkToMissing, kFifo, kDirectory, kOthersFile };

struct PlantCase {
  std::string name;  // what is planted in the data directory
  Plant plant;
};

std::string PlantName(Plant p) {
  switch (p) {
    case Plant::kLinkToVictim:
      return "LinkToVictim";
    case Plant::kLinkToMissing:
      return "LinkToMissing";
    case Plant::kFifo:
      return "Fifo";
    case Plant::kDirectory:
      return "Directory";
    case Plant::kOthersFile:
      return "OthersFile";
  }
  return "?";
}

void PrintTo(const PlantCase& c, std::ostream* os) { *os << PlantName(c.plant) << " at " << c.name; }

class PlantedTest : public PrivateDirTest, public ::testing::WithParamInterface<PlantCase> {};

// Each object someone else could plant, at each name the program opens in
// its data directory: the open is refused at once with the file and the
// reason, and nothing is created, tightened or written, there or outside.
TEST_P(PlantedTest, IsRefusedAtOnceAndTouchesNothing) {
  const PlantCase& c = GetParam();
  const std::string at = data_ + "/" + c.name;
  std::string want;
  switch (c.plant) {
    case Plant::kLinkToVictim:
      ASSERT_EQ(::symlink(victim_.c_str(), at.c_str()), 0);
      want = at + ": is a symbolic link";
      break;
    case Plant::kLinkToMissing:
      ASSERT_EQ(::symlink((outside_ + "/missing.db").c_str(), at.c_str()), 0);
      want = at + ": is a symbolic link";
      break;
    case Plant::kFifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
      want = at + ": not a regular file";
      break;
    case Plant::kDirectory:
      ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
      want = at + ": not a regular file";
      break;
    case Plant::kOthersFile:
      std::ofstream(at) << "theirs";
      ASSERT_EQ(::chmod(at.c_str(), 0644), 0);
      if (::chown(at.c_str(), kOtherUser, kOtherUser) != 0) {
        GTEST_SKIP() << "giving a file to another user needs privileges this run lacks";
      }
      want = at + ": owned by another user";
      break;
  }
  const mode_t plantedMode = ModeOf(at);

  std::unique_ptr<PrivateDir> dir = MustOpen(data_);
  ASSERT_NE(dir, nullptr);
  const PrivateDir& d = *dir;
  const std::string name = c.name;
  std::optional<std::string> got = Bounded(
      [&d, name]() -> Error {
        if (name == "lock") return ErrorOf(d.TryLock(name));
        // The database whose file or side file this is.
        std::string db = name.substr(0, name.find(".db") + 3);
        return ErrorOf(d.PrepareDatabase(db));
      },
      data_);
  ASSERT_TRUE(got) << "the open blocked";
  EXPECT_EQ(*got, want);

  EXPECT_EQ(ModeOf(at), plantedMode) << "the planted object was changed";
  ExpectOutsideUntouched();
  if (c.plant == Plant::kOthersFile) {
    EXPECT_EQ(Read(at), "theirs");
  }
}

std::vector<PlantCase> PlantCases() {
  std::vector<PlantCase> cases;
  for (const char* name : {"store.db", "store.db-wal", "store.db-shm", "store.db-journal", "session.db",
                           "session.db-wal", "session.db-shm", "session.db-journal", "lock"}) {
    for (Plant p : {Plant::kLinkToVictim, Plant::kLinkToMissing, Plant::kFifo, Plant::kDirectory, Plant::kOthersFile})
      cases.push_back({name, p});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryName, PlantedTest, ::testing::ValuesIn(PlantCases()),
                         [](const ::testing::TestParamInfo<PlantCase>& info) {
                           std::string n;
                           for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n + "_" + PlantName(info.param.plant);
                         });

// A directory others could plant in, or that leads elsewhere, is refused
// with the way to mend it, and left as it was.
TEST_F(PrivateDirTest, ADirectoryOthersCouldPlantInIsRefused) {
  struct Case {
    std::string path;
    std::function<void(const std::string&)> make;
    std::string want;
  };
  auto dirWithMode = [](mode_t mode) {
    return [mode](const std::string& p) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
  };
  auto linkTo = [](const std::string& target) {
    return [target](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); };
  };
  const std::string quoted = tmp_.File("open dir");
  Case cases[] = {
      {tmp_.File("everyone"), dirWithMode(0777),
       tmp_.File("everyone") + ": others may write to it (mode 0777); fix it with: chmod 700 " + tmp_.File("everyone")},
      {tmp_.File("sticky"), dirWithMode(01777),
       tmp_.File("sticky") + ": others may write to it (mode 1777); fix it with: chmod 700 " + tmp_.File("sticky")},
      {tmp_.File("group"), dirWithMode(0770),
       tmp_.File("group") + ": the group may write to it (mode 0770); fix it with: chmod 700 " + tmp_.File("group")},
      {quoted, dirWithMode(0722),
       quoted + ": others may write to it (mode 0722); fix it with: chmod 700 '" + quoted + "'"},
      {tmp_.File("link"), linkTo(data_),
       tmp_.File("link") + ": is a symbolic link; give the directory it leads to instead"},
      {tmp_.File("link") + "/", [](const std::string&) {},
       tmp_.File("link") + "/: is a symbolic link; give the directory it leads to instead"},
      {tmp_.File("dangling"), linkTo(outside_ + "/none"),
       tmp_.File("dangling") + ": is a symbolic link; give the directory it leads to instead"},
      {tmp_.File("missing"), [](const std::string&) {}, "open " + tmp_.File("missing") + ": No such file or directory"},
      {victim_, [](const std::string&) {}, "open " + victim_ + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    c.make(c.path);
    const mode_t before = ModeOf(c.path);
    std::optional<std::string> got = Bounded([&c] { return ErrorOf(PrivateDir::Open(c.path)); }, data_);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(ModeOf(c.path), before);
  }
  EXPECT_EQ(Entries(data_), std::set<std::string>{});
  ExpectOutsideUntouched();

  // Last, as it needs privileges a run may lack.
  const std::string theirs = tmp_.File("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  if (::chown(theirs.c_str(), kOtherUser, kOtherUser) != 0) {
    GTEST_SKIP() << "giving a directory to another user needs privileges this run lacks";
  }
  auto refused = PrivateDir::Open(theirs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), theirs + ": owned by another user; use a directory of your own");
}

// Directories the user may keep their data in: readable by others, named
// with a trailing separator, or reached through a link above them; the path
// SQLite opens has no link left in it, since a connection refuses one.
TEST_F(PrivateDirTest, AcceptsTheUsersOwnDirectoryAndResolvesLinksAboveIt) {
  ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
  const std::string above = tmp_.File("above");
  ASSERT_EQ(::symlink(tmp_.path().c_str(), above.c_str()), 0);
  const std::string real = fs::canonical(data_).string();
  for (const std::string& path : {data_, data_ + "/", above + "/data"}) {
    SCOPED_TRACE(path);
    std::unique_ptr<PrivateDir> dir = MustOpen(path);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->path(), path);
    EXPECT_EQ(dir->File("store.db"), (path.ends_with("/") ? path : path + "/") + "store.db");
    EXPECT_EQ(dir->RealPath("store.db"), real + "/store.db");
  }
  EXPECT_EQ(ModeOf(data_), 0755u) << "an accepted directory keeps its mode";
}

// A database is created the user's alone whatever the umask, and an
// existing one and every side file it has are tightened through their
// descriptors.
TEST_F(PrivateDirTest, PrepareDatabaseMakesTheFileAndItsSideFilesPrivate) {
  std::unique_ptr<PrivateDir> dir = MustOpen(data_);
  ASSERT_NE(dir, nullptr);
  mode_t old = ::umask(0);
  auto fresh = dir->PrepareDatabase("fresh.db");
  ::umask(old);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(*fresh, fs::canonical(data_).string() + "/fresh.db");
  EXPECT_EQ(ModeOf(data_ + "/fresh.db"), 0600u);
  EXPECT_EQ(Entries(data_), std::set<std::string>{"fresh.db"}) << "no side file is made";

  for (const char* side : {"", "-wal", "-shm", "-journal"}) {
    std::string path = data_ + "/old.db" + side;
    std::ofstream(path) << "x";
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  }
  ASSERT_TRUE(dir->PrepareDatabase("old.db"));
  for (const char* side : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_EQ(ModeOf(data_ + "/old.db" + side), 0600u) << side;
    EXPECT_EQ(Read(data_ + "/old.db" + side), "x") << side;
  }

  // The form for a database given by its path checks its directory too.
  ASSERT_EQ(::chmod(data_.c_str(), 0777), 0);
  auto refused = PreparePrivateDatabase(data_ + "/old.db");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), data_ + ": others may write to it (mode 0777); fix it with: chmod 700 " + data_);
}

// One holder at a time, named by its process id; the lock goes with the
// descriptor (as it goes with a process that ends), and a later holder
// replaces the id a former one left.
TEST_F(PrivateDirTest, TheLockHasOneHolderAtATime) {
  std::unique_ptr<PrivateDir> dir = MustOpen(data_);
  ASSERT_NE(dir, nullptr);
  std::ofstream(data_ + "/lock") << "4242424\n";  // a former holder's id
  const std::string self = std::to_string(::getpid()) + "\n";
  {
    auto held = dir->TryLock("lock");
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(Read(data_ + "/lock"), self);
    EXPECT_EQ(ModeOf(data_ + "/lock"), 0600u);
    EXPECT_EQ(dir->LockHolder("lock"), static_cast<long>(::getpid()));

    // Another open of the file, as a second process makes.
    std::unique_ptr<PrivateDir> again = MustOpen(data_);
    ASSERT_NE(again, nullptr);
    auto second = again->TryLock("lock");
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), ErrLocked()));
    EXPECT_EQ(second.error().message(), data_ + "/lock: locked");
    EXPECT_EQ(Read(data_ + "/lock"), self) << "the refused one writes nothing";
  }
  auto after = dir->TryLock("lock");
  EXPECT_TRUE(after) << after.error().message();

  EXPECT_EQ(dir->LockHolder("missing"), 0);
  std::ofstream(data_ + "/garbled") << "12ab";
  EXPECT_EQ(dir->LockHolder("garbled"), 0);
}

}  // namespace
}  // namespace ferrylink::base
