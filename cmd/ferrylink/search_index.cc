/*
 * Drives the store's index build batch by batch until its state says complete, either in the
 * calling thread with progress lines or on a background thread that logs. Both start from the
 * stored state, so a finished index costs one query and prints nothing.
 */
#include "cmd/ferrylink/search_index.h"

#include <fmt/format.h>

namespace ferrylink::cmd {

namespace {

// Messages (by storage position) indexed per transaction: small enough that
// a writer waiting for the lock meanwhile waits some tens of milliseconds.
constexpr std::int64_t kBatch = 5000;

int percent(const store::SearchIndexProgress& p) {
  // Multiplying first keeps the fraction: 1 of 3 gives 33, where dividing first would give 0. An
  // empty total counts as finished and avoids a division by zero.
  return p.total <= 0 ? 100 : static_cast<int>(p.done * 100 / p.total);
}

}  // namespace

base::Error buildSearchIndex(const base::Context& ctx, store::Store& s, base::Writer& progress) {
  auto state = s.SearchIndexState(ctx);
  if (!state) return state.error();
  if (state->complete) return {};
  int shown = -1;
  while (!state->complete) {
    int now = percent(*state) / 10 * 10;
    if (now != shown) {
      (void)progress.Write(fmt::format("Building the search index: {}%\n", now));
      shown = now;
    }
    state = s.BuildSearchIndex(ctx, kBatch);
    if (!state) return state.error();
  }
  (void)progress.Write("Search index built.\n");
  return {};
}

BackgroundIndexBuild::BackgroundIndexBuild(const base::Context& ctx, store::Store& s, logging::Logger log)
    : ctx_(base::WithCancel(ctx)) {
  thread_ = std::thread([this, &s, log = std::move(log)] {
    const base::Context& c = ctx_.ctx;
    auto state = s.SearchIndexState(c);
    if (!state || state->complete) return;
    log.Debug("building the search index", {{"messages", state->total - state->done}});
    while (state && !state->complete) state = s.BuildSearchIndex(c, kBatch);
    if (!state) {
      // A build stopped through the context is a normal end, so it is not logged as a failure.
      if (!c.Done()) log.Warn("build search index", {{"err", state.error()}});
      return;
    }
    log.Debug("search index built");
  });
}

void BackgroundIndexBuild::Wait() {
  if (thread_.joinable()) thread_.join();
}

BackgroundIndexBuild::~BackgroundIndexBuild() {
  // Cancelling comes before the wait; otherwise destruction would last as long as the whole
  // remaining build.
  ctx_.cancel();
  Wait();
}

}  // namespace ferrylink::cmd
