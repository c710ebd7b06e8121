// Building the search index of a store opened from a version without one
// (store::Store::BuildSearchIndex): in the foreground for a terminal
// command, with progress on standard error, or on a thread of its own while
// serve answers requests.
#pragma once

#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/logging/logging.h"
#include "internal/store/store.h"

namespace ferrylink::cmd {

// Builds the rest of the index under `ctx`. When there is something to
// build, writes "Building the search index: N%" lines to `progress` (at
// most one per tenth) and "Search index built." at the end. Returns the
// store's error or the context's.
base::Error buildSearchIndex(const base::Context& ctx, store::Store& s, base::Writer& progress);

// Builds the index on a thread of its own from construction until done,
// the context ends or the object is destroyed; the destructor stops the
// build between two batches and waits for the thread, so the store must
// outlive this object. Its start and end are logged at debug level, so
// that serve's records at other levels stay as they were. A failure is
// logged as a warning and ends the build
// (search_messages keeps answering that the index is being built until a
// later run completes it).
class BackgroundIndexBuild {
 public:
  BackgroundIndexBuild(const base::Context& ctx, store::Store& s, logging::Logger log);
  ~BackgroundIndexBuild();
  BackgroundIndexBuild(const BackgroundIndexBuild&) = delete;
  BackgroundIndexBuild& operator=(const BackgroundIndexBuild&) = delete;

  // Waits until the build has ended: complete, failed or stopped.
  void Wait();

 private:
  base::CancelableContext ctx_;
  std::thread thread_;
};

}  // namespace ferrylink::cmd
