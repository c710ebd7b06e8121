/*
 * Connects events arriving on many threads with one command thread that waits for them. sink
 * prints what the user should see, fills the slots under mu_ and notifies changed_; waitConnected
 * and waitIdle loop over the slots under the same mutex, emptying the one they act on, and sleep
 * until the next notification or deadline. Cancellation of the context wakes them through the same
 * condition variable. waitFor stands apart and polls a condition instead.
 */
#include "cmd/ferrylink/watcher.h"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "internal/base/qr_terminal.h"

namespace ferrylink::cmd {

namespace {

// Every end below is computed with base::DeadlineAfter: a --idle or --max
// near the largest duration must give a far end, not an overflow into the
// past that ends the wait at once.
using Clock = base::Context::Clock;

constexpr std::string_view kScanHeading =
    "\nScan this code in WhatsApp \u2192 Settings \u2192 Linked devices \u2192 Link a device:\n";

}  // namespace

void watcher::sink(std::string_view type, const protocol::Payload& payload) {
  if (type == "qr") {
    if (const auto* qr = std::get_if<protocol::QREvent>(&payload)) drawQR(qr->Code);
  } else if (type == "paired") {
    (void)errOut_.Write("Paired. Waiting for connection and history sync\u2026\n");
  } else if (type == "connected") {
    base::MutexLock lock(mu_);
    nonBlocking(connected_, true);
    changed_.NotifyAll();
  } else if (type == "logged_out") {
    if (const auto* ev = std::get_if<protocol::LoggedOutEvent>(&payload)) {
      offerFailure(base::Error::New(fmt::format("logged out ({})", ev->Reason)));
    }
  } else if (type == "error") {
    if (const auto* err = std::get_if<protocol::Error>(&payload)) offerFailure(*err);
    // A ban whose end is known comes with the end beside the code and
    // message; the terminal reports it as any other error.
    if (const auto* ban = std::get_if<protocol::TemporaryBanEvent>(&payload)) {
      offerFailure(protocol::Error{ban->Code, ban->Message});
    }
  } else if (type == "history_sync_progress") {
    if (const auto* p = std::get_if<protocol::HistorySyncProgressEvent>(&payload)) {
      (void)errOut_.Write(fmt::format("history sync ({}): {}% \u2014 {} chats, {} messages stored\n", p->SyncType,
                                      p->Progress, p->TotalChats, p->TotalMessages));
    }
  }
  // Reached for every event type, unknown ones included, so each event counts as activity. The
  // branches above have released mu_ by now, and a failure is already in its slot when the
  // activity is offered.
  base::MutexLock lock(mu_);
  nonBlocking(activity_, true);
  changed_.NotifyAll();
}

void watcher::offerFailure(base::Error err) {
  base::MutexLock lock(mu_);
  nonBlocking(failed_, std::move(err));
  changed_.NotifyAll();
}

void watcher::drawQR(std::string_view code) {
  base::Result<std::string> drawing = base::RenderQR(code);
  if (!drawing) {
    (void)errOut_.Write(fmt::format("cannot draw the QR code: {}\n", drawing.error().message()));
    return;
  }
  // One write, so that a second code never lands inside the first.
  (void)out_.Write(std::string(kScanHeading) + *drawing);
}

base::Error watcher::waitConnected(const base::Context& ctx, base::Duration limit) {
  const Clock::time_point deadline = base::DeadlineAfter(Clock::now(), limit);
  // The callback takes mu_ so that its notification cannot fall between the waiter's check of ctx
  // and its sleep, where it would be lost.
  base::Context::Registration wake = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    changed_.NotifyAll();
  });
  // Locked only after the registration, because a callback run at once on this thread would need
  // mu_ itself. On return the lock is released before the registration is taken down.
  base::MutexLock lock(mu_);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    // Failure is looked at before connection, so when both are pending the failure wins and the
    // connected signal stays in its slot.
    if (failed_) {
      base::Error err = std::move(*failed_);
      failed_.reset();
      return err;
    }
    if (connected_) {
      connected_.reset();
      return {};
    }
    // Tested after the slots, so a signal that is already pending at the deadline still decides
    // the result.
    if (Clock::now() >= deadline) return base::Error::New("timed out waiting for connection");
    changed_.WaitUntil(mu_, deadline);
  }
}

base::Error watcher::waitIdle(const base::Context& ctx, base::Duration idle, base::Duration max) {
  const Clock::time_point end = base::DeadlineAfter(Clock::now(), max);
  Clock::time_point idleEnd = base::DeadlineAfter(Clock::now(), idle);
  base::Context::Registration wake = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    changed_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  for (;;) {
    if (ctx.Done()) return {};
    if (failed_) {
      base::Error err = std::move(*failed_);
      failed_.reset();
      return err;
    }
    // With an idle time of 10 s, activity seen 4 s into the wait moves idleEnd to 14 s, while end
    // never moves. The mutex stays held across the continue, so the next pass finds the slot empty
    // and reaches the time tests even under a steady stream of events.
    if (activity_) {
      activity_.reset();
      idleEnd = base::DeadlineAfter(Clock::now(), idle);
      continue;
    }
    Clock::time_point now = Clock::now();
    if (now >= end || now >= idleEnd) return {};
    changed_.WaitUntil(mu_, std::min(end, idleEnd));
  }
}

std::shared_ptr<watcher> newWatcher(base::Writer& out, base::Writer& errOut) {
  return std::make_shared<watcher>(out, errOut);
}

void waitFor(const base::Context& ctx, const std::function<bool()>& cond, base::Duration limit) {
  const Clock::time_point deadline = base::DeadlineAfter(Clock::now(), limit);
  for (;;) {
    // Tested before the deadline and ctx, so the condition is evaluated at least once, even with a
    // zero limit, and once more after the last sleep.
    if (cond()) return;
    if (Clock::now() >= deadline) return;
    if (ctx.Done()) return;
    (void)ctx.WaitUntil(Clock::now() + std::chrono::milliseconds(200));
  }
}

}  // namespace ferrylink::cmd
