// Keeping a process's memory out of core files.
//
// The programs hold secrets in memory (a linked device's keys), and a core
// file written on a crash would put them on disk, readable wherever the
// system's core pattern leaves it. Called first thing in main, before any
// secret is read and before any thread starts.
#pragma once

#include "internal/base/error.h"

namespace ferrylink::base {

// Sets the core file size limit, soft and hard, to zero (so a child cannot
// raise it again), and on Linux marks the process not dumpable
// (PR_SET_DUMPABLE 0), which also stops a core handed to a pipe and keeps
// other processes of the same user from reading its memory through /proc or
// ptrace. Errors: "disable core dumps: <reason>"; the caller decides whether
// to go on.
Error DisableCoreDumps();

}  // namespace ferrylink::base
