/*
 * Runs whole commands inside the test process and compares exit status, standard output and
 * standard error with exact texts. Invoke is the common path: it calls run with an empty input and
 * two buffers and returns what they caught. The first tests cover dispatch, usage and flag
 * listings, and the later ones look at the file system to see what a command created or refused to
 * touch. Tests that need a data directory place it under a TempDir, while the default directory is
 * tested by changing environment variables. The umask and those variables belong to the whole
 * process, so each change is confined to its test.
 */
#include "cmd/ferrylink/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/ferrylink/env.h"
#include "internal/base/context.h"
#include "internal/base/io.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/unanswered_values.h"

namespace ferrylink::cmd {
namespace {

namespace fs = std::filesystem;

// Compared as a whole, both alone and after an "unknown command" line, so any change to the
// wording, spacing or order of the real usage text has to be made here too. The three escaped
// bytes are the UTF-8 form of a dash.
const std::string kUsage =
    "ferrylink \xe2\x80\x94 Tallowmere WhatsApp connector\n"
    "\n"
    "Usage:\n"
    "  ferrylink <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  serve        speak the helper protocol on stdin/stdout (used by the app)\n"
    "  login        link this helper to WhatsApp by scanning a QR code\n"
    "  sync         connect and fetch new messages, then exit when idle\n"
    "  chats        list chats from the local store\n"
    "  unanswered   list chats waiting for your reply\n"
    "  search       find messages in the local store by their words\n"
    "  status       show session and store state\n"
    "  logout       unlink this device and delete local data\n"
    "\n"
    "Common flags (every command):\n"
    "  --data-dir DIR     data directory (default: <user config dir>/Brindlecove/whatsapp)\n"
    "  --log-level LEVEL  debug, info, warn, error (default: info)\n"
    "\n"
    "Run \"ferrylink <command> -h\" for command flags.\n";

// The two flags every command has, as the flag listing prints them.
const std::string kDataDirHelp =
    "  -data-dir string\n"
    "    \tdata directory\n";
const std::string kLogLevelHelp =
    "  -log-level string\n"
    "    \tlog level: debug, info, warn, error (default \"info\")\n";

// Built from the two strings above when the program starts. Constants in one source file are
// initialized from top to bottom, so this has to stay below them.
const std::string kStatusHelp = "Usage of status:\n" + kDataDirHelp + kLogLevelHelp;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome Invoke(const std::vector<std::string>& args) {
  base::StringReader in("");
  base::BufferWriter out, err;
  int status = run(base::Background(), args, in, out, err);
  return {status, out.str(), err.str()};
}

using testing::TempDir;

// Returns 0 when the path cannot be examined, which matches none of the modes expected here. stat
// follows symbolic links, so a link reports its target's mode. The mask drops the file type and
// keeps the permission, set-id and sticky bits.
mode_t Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Asking for help exits with 0 and a usage mistake with 2, yet the text goes to standard error in
// both cases. As the first word, "-h" and "--help" are accepted but "-help" is taken for an
// unknown command, and command names are case-sensitive. In "--log-level debug now" the flag
// consumes "debug", so only "now" is left over.
TEST(RunTest, DispatchUsageAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, kUsage},
      {{"help"}, 0, kUsage},
      {{"-h"}, 0, kUsage},
      {{"--help", "extra"}, 0, kUsage},
      {{"-help"}, 2, "unknown command \"-help\"\n\n" + kUsage},
      {{"Chats"}, 2, "unknown command \"Chats\"\n\n" + kUsage},
      {{"status", "-h"}, 0, kStatusHelp},
      {{"status", "now"}, 2, "unexpected arguments: [now]\n"},
      {{"status", "--log-level", "debug", "now"}, 2, "unexpected arguments: [now]\n"},
      {{"status", "now", "later"}, 2, "unexpected arguments: [now later]\n"},
      {{"status", "--bogus"}, 2, "flag provided but not defined: -bogus\n" + kStatusHelp},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    Outcome got = Invoke(c.args);
    EXPECT_EQ(got.status, c.status) << line;
    EXPECT_EQ(got.err, c.err) << line;
    EXPECT_EQ(got.out, "") << line;
  }
}

// Each listing holds the command's flags and the common ones, in name order.
TEST(RunTest, EveryCommandListsItsFlags) {
  // The shared flags fall at different places in each listing: "allow-write" sorts before
  // "data-dir", while "max" sorts after "log-level". That is why the two common texts are separate
  // constants and not one block.
  struct Case {
    std::string command;
    std::string help;
  } cases[] = {
      {"serve",
       "Usage of serve:\n"
       "  -allow-write\n"
       "    \tallow send_text and archive_chat (default: read-only)\n" +
           kDataDirHelp +
           "  -idle duration\n"
           "    \thistory_sync_done after no activity for this long (0: 30s after pairing, 15s otherwise)\n" +
           kLogLevelHelp},
      {"login", "Usage of login:\n" + kDataDirHelp +
                    "  -full-history\n"
                    "    \task the phone for the full message history (slower, more data)\n"
                    "  -idle duration\n"
                    "    \texit after no sync activity for this long (default 30s)\n" +
                    kLogLevelHelp +
                    "  -max duration\n"
                    "    \tmaximum time to stay connected for the initial sync (default 15m0s)\n"},
      {"sync", "Usage of sync:\n" + kDataDirHelp +
                   "  -idle duration\n"
                   "    \texit after no activity for this long (default 15s)\n" +
                   kLogLevelHelp +
                   "  -max duration\n"
                   "    \tmaximum time to stay connected (default 5m0s)\n"},
      {"chats",
       "Usage of chats:\n"
       "  -archived\n"
       "    \tinclude archived chats\n" +
           kDataDirHelp +
           "  -json\n"
           "    \tprint JSON (same shape as the protocol)\n"
           "  -limit int\n"
           "    \tmaximum number of chats (0 = all) (default 50)\n" +
           kLogLevelHelp},
      {"unanswered",
       "Usage of unanswered:\n" + kDataDirHelp +
           "  -days float\n"
           "    \tonly chats whose last message is older than this many days (default 2)\n"
           "  -groups\n"
           "    \tinclude group chats\n"
           "  -json\n"
           "    \tprint JSON (same shape as the protocol)\n" +
           kLogLevelHelp +
           "  -max-days float\n"
           "    \tskip chats whose last message is older than this many days (0 = no limit) (default 30)\n"
           "  -muted\n"
           "    \tinclude muted chats\n"},
      {"status", kStatusHelp},
      {"logout", "Usage of logout:\n" + kDataDirHelp + kLogLevelHelp},
  };
  for (const auto& c : cases) {
    Outcome got = Invoke({c.command, "--help"});
    EXPECT_EQ(got.status, 0) << c.command;
    EXPECT_EQ(got.err, c.help) << c.command;
  }
}

TEST(RunTest, UnansweredChecksItsValuesBeforeOpening) {
  // One directory name serves each case in turn, and the commands must find it missing at the
  // start.
  TempDir tmp;
  for (const auto& c : testing::UnansweredValueCases()) {
    std::string dir = tmp.File("data");
    std::vector<std::string> args = {"unanswered", "--data-dir", dir};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // Joined only to label a failure; the command receives the separate arguments.
    std::string flags;
    for (const auto& f : c.flags) flags += f + " ";
    Outcome got = Invoke(args);
    EXPECT_EQ(got.status, c.status) << flags;
    EXPECT_EQ(got.err, c.err) << flags;
    // Only accepted values get as far as opening the store.
    EXPECT_EQ(fs::exists(dir + "/store.db"), c.status == 0) << flags;
    // Without this, a store left by an accepted case would still be there for the next one, and a
    // refused case would look as if it had opened the store.
    fs::remove_all(dir);
  }
}

// An SQLite database starts with these 16 bytes, the last of them a NUL. The explicit length keeps
// that NUL in the comparison string, which would otherwise end after 15 characters. A missing or
// shorter file makes the read fail and gives false.
bool IsDatabase(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string header(16, '\0');
  in.read(header.data(), 16);
  return in && header == std::string("SQLite format 3\0", 16);
}

TEST(RunTest, DataDirIsCreatedPrivateAndAnExistingOneKeepsItsMode) {
  TempDir tmp;
  std::string created = tmp.File("a/b/c/"), existing = tmp.File("existing");
  // A fixed umask makes the result independent of the caller's. With 022, directories made with
  // mode 0755 or 0777 would both end up as 0755, so the 0700 expected below must come from the
  // program itself.
  mode_t old = ::umask(022);
  Outcome first = Invoke({"status", "--data-dir", created});
  ::mkdir(existing.c_str(), 0755);
  ::chmod(existing.c_str(), 0751);
  Outcome second = Invoke({"status", "--data-dir=" + existing});
  ::umask(old);

  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  // The missing parents must be private as well, not just the last directory.
  for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(Mode(tmp.File(dir)), 0700u) << dir;
  EXPECT_TRUE(IsDatabase(created + "store.db"));
  EXPECT_EQ(second.err, "");
  // 0751 is neither the 0700 given to new directories nor the 0755 from mkdir, so a command that
  // reset the mode would be noticed.
  EXPECT_EQ(Mode(existing), 0751u);
  EXPECT_TRUE(IsDatabase(existing + "/store.db"));

  std::string file = tmp.File("file");
  ::close(::creat(file.c_str(), 0600));
  // A regular file stands where a parent directory is needed. The error names that file, not the
  // "sub" below it, because creation already stops there.
  Outcome blocked = Invoke({"status", "--data-dir", file + "/sub"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err, "ferrylink status: create data directory: mkdir " + file + ": Not a directory\n");
}

// A data directory someone else could plant files in, or one that leads
// elsewhere, is refused before anything is made in it, with the way to mend
// it; so is an offline command's, which has no lock to take.
TEST(RunTest, DataDirOthersCouldPlantInIsRefused) {
  TempDir tmp;
  const std::string open = tmp.File("open"), real = tmp.File("real"), link = tmp.File("link");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // chmod sets the bits exactly, whereas a mode given to mkdir is reduced by the umask: 0777 under
  // 022 would become 0755 and the directory would no longer be writable by others.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  struct Case {
    std::string dir, want;
  } cases[] = {
      {open, "ferrylink chats: data directory: " + open +
                 ": others may write to it (mode 0777); fix it with: chmod 700 " + open + "\n"},
      {link,
       "ferrylink chats: data directory: " + link + ": is a symbolic link; give the directory it leads to instead\n"},
  };
  for (const Case& c : cases) {
    Outcome got = Invoke({"chats", "--data-dir", c.dir});
    EXPECT_EQ(got.status, 1) << c.dir;
    EXPECT_EQ(got.err, c.want);
  }
  // The command only tells the user how to mend the mode and must not change it itself.
  EXPECT_EQ(Mode(open), 0777u);
  // The directory behind the link is checked too, since a command that followed the link would
  // have left its files there.
  for (const std::string& dir : {open, real}) EXPECT_TRUE(fs::is_empty(dir)) << dir;
}

TEST(RunTest, DataDirWithUriCharactersOpensItsOwnStore) {
  TempDir tmp;
  // Each special character would do harm if the path were pasted into an SQLite URI unescaped: "?"
  // starts the parameters, "mode=ro" asks for a read-only database, "#" starts a fragment and
  // "%41" decodes to "A". The name would be cut to "my data".
  const std::string name = "my data?mode=ro#x%41";
  Outcome got = Invoke({"chats", "--data-dir", tmp.File(name)});
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(IsDatabase(tmp.File(name + "/store.db")));
  // Nothing was created under a truncated or decoded name.
  std::vector<std::string> entries;
  // Lists the parent directory, where a store opened under a wrong name would appear as a second
  // entry.
  for (const auto& entry : fs::directory_iterator(tmp.path())) entries.push_back(entry.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{name});
}

using testing::ScopedEnv;

#if !defined(__APPLE__)
// Only an absolute XDG_CONFIG_HOME is used. When it is empty, relative or unset, the result falls
// back to ".config" under HOME, and with neither variable set there is an error instead of a path.
// std::nullopt stands for an unset variable, which is a different case from an empty one.
TEST(DefaultDataDirTest, FollowsTheUserConfigDirectory) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // the directory or the error text
  } cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/Brindlecove/whatsapp"},
      {"", "/home/u", "/home/u/.config/Brindlecove/whatsapp"},
      {"relative/cfg", "/home/u", "/home/u/.config/Brindlecove/whatsapp"},
      {std::nullopt, "/home/u", "/home/u/.config/Brindlecove/whatsapp"},
      {std::nullopt, std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that the settings last for one case only.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
    base::Result<std::string> got = DefaultDataDir();
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }

  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt), home("HOME", std::nullopt);
  // Without --data-dir the command has to work out the default, so the lookup error reaches the
  // user with the command's name and "find data directory" in front, and the exit status is 1, not
  // the 2 of a usage mistake.
  Outcome got = Invoke({"status"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "ferrylink status: find data directory: neither $XDG_CONFIG_HOME nor $HOME are defined\n");
}
#endif

}  // namespace
}  // namespace ferrylink::cmd
