// Starting a program with its standard streams on pipes, for the end-to-end
// tests, the serve load run and the benchmarks. Header-only; no GoogleTest.
//
// Every descriptor kept in this process is close-on-exec, so a child started
// later does not hold another child's pipes open. The caller owns what
// Spawn returns: it closes the descriptors and reaps the process
// (testing/child_exit.h waits with a bound).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace ferrylink::testing {

struct SpawnOptions {
  bool searchPath = false;                        // argv[0] is looked up on PATH
  bool pipeStderr = true;                         // false: the child writes to this process's standard error
  const std::vector<std::string>* env = nullptr;  // the child's environment; this process's when null
};

struct Spawned {
  pid_t pid = -1;
  int in = -1;    // the write end of the child's standard input
  int out = -1;   // the read end of its standard output
  int err = -1;   // the read end of its standard error; -1 unless piped
  int error = 0;  // on failure: the errno-style code, and nothing is left open
};

// Starts `args` (args[0] is the program) with its standard input and output,
// and standard error unless told otherwise, on pipes.
inline Spawned Spawn(const std::vector<std::string>& args, SpawnOptions opts = {}) {
  Spawned s;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      (opts.pipeStderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    s.error = errno;
    closeAll();
    return s;
  }
  std::vector<std::string> argS = args;
  std::vector<char*> argv;
  for (auto& a : argS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS;
  std::vector<char*> envp;
  if (opts.env != nullptr) {
    envS = *opts.env;
    for (auto& e : envS) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (opts.pipeStderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char** childEnv = opts.env != nullptr ? envp.data() : environ;
  int rc = opts.searchPath ? posix_spawnp(&s.pid, argv[0], &actions, nullptr, argv.data(), childEnv)
                           : posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), childEnv);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    s.pid = -1;
    s.error = rc;
    closeAll();
    return s;
  }
  // The child's ends stay with the child only.
  for (int fd : {in[0], out[1], err[1]}) {
    if (fd >= 0) ::close(fd);
  }
  s.in = in[1];
  s.out = out[0];
  s.err = err[0];
  return s;
}

}  // namespace ferrylink::testing
