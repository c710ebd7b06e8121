#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ferrylink-e2e-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out, err;
};

// Runs the program with stdin from /dev/null and its output in files.
Outcome Ferrylink(const TempDir& tmp, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string bin = FERRYLINK_BIN;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string out = tmp / "stdout", err = tmp / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome o;
  if (rc != 0) return o;
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  o.out = ReadFile(out);
  o.err = ReadFile(err);
  return o;
}

TEST(FerrylinkTest, UsageAndExitStatus) {
  TempDir tmp;
  Outcome none = Ferrylink(tmp, {});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.substr(0, none.err.find('\n') + 1), "ferrylink \xe2\x80\x94 Tallowmere WhatsApp connector\n");
  EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 19);

  Outcome help = Ferrylink(tmp, {"help", "extra"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, none.err);

  Outcome unknown = Ferrylink(tmp, {"Chats"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "unknown command \"Chats\"\n\n" + none.err);
}

TEST(FerrylinkTest, CommandOpensItsDataDirectory) {
  TempDir tmp;
  Outcome got = Ferrylink(tmp, {"status", "--log-level", "debug", "--data-dir", tmp / "new/data"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "ferrylink status: not built yet\n");
  struct stat st;
  ASSERT_EQ(::stat((tmp / "new/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
