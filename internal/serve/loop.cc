// Run: the reader thread, the one-item hand-over, the workers and the drain.
#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/thread_annotations.h"
#include "internal/protocol/error.h"
#include "internal/protocol/reader.h"
#include "internal/serve/dispatch.h"
#include "internal/serve/serve.h"
#include "internal/serve/workers.h"

namespace ferrylink::serve {

namespace {

// One non-blank input line as the reader hands it over: the envelope as
// Reader::Next returned it and the error that came with it (none, a
// per-line protocol error, the end of input or a read failure).
struct item {
  protocol::Envelope env;
  base::Error err;
};

// The unbuffered queue from the reader thread to the loop. An Offer
// completes only when the loop has taken the item, so the reader is never
// more than one line ahead of the loop. Close ends every wait for good.
//
// Thread safety: one reader thread offers, the loop's thread takes, and
// whichever thread ends the loop token closes; shared by ownership because
// the reader may outlive Run.
class HandOver {
 public:
  // Waits until the loop has taken `it` (true) or the hand-over is closed
  // (false; `it` is dropped).
  bool Offer(item it) FL_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    slot_ = std::move(it);
    cv_.NotifyAll();
    while (slot_ && !closed_) cv_.Wait(mu_);
    if (!slot_) return true;
    slot_.reset();
    return false;
  }

  // Waits for the next item; none once the hand-over is closed, even when
  // an item is waiting.
  std::optional<item> Take() FL_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    while (!slot_ && !closed_) cv_.Wait(mu_);
    if (closed_) return std::nullopt;
    std::optional<item> taken = std::move(slot_);
    slot_.reset();
    cv_.NotifyAll();
    return taken;
  }

  void Close() FL_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;  // signalled when the slot fills or empties and on Close
  std::optional<item> slot_ FL_GUARDED_BY(mu_);
  bool closed_ FL_GUARDED_BY(mu_) = false;
};

// Body of the reader thread. It owns its protocol::Reader and shares `in`
// and the hand-over, so it touches nothing that Run or its caller destroys.
void readLines(std::shared_ptr<HandOver> handover, std::shared_ptr<base::Reader> in) {
  protocol::Reader reader = protocol::NewReader(*in);
  for (;;) {
    protocol::ReadResult next = reader.Next();
    // Per-line protocol errors let reading go on; anything else ends it.
    bool last = next.err && !base::FindCoded(next.err);
    if (!handover->Offer(item{std::move(next.env), std::move(next.err)}) || last) return;
  }
}

// Writes one reply; a reply that cannot be written is logged and dropped.
void send(protocol::Writer& out, const logging::Logger& log, std::string_view type, std::string_view id,
          const protocol::Payload& payload) {
  if (base::Error err = out.Send(type, id, payload)) log.Error("write response", {{"err", err}});
}

class Loop {
 public:
  Loop(const base::Context& loopCtx, core::Service& svc, protocol::Writer& out, const logging::Logger& log,
       const Options& opts, std::shared_ptr<HandOver> handover)
      : loopCtx_(loopCtx), svc_(svc), out_(out), log_(log), opts_(opts), handover_(std::move(handover)) {
    opts_.maxRunning = std::max(opts_.maxRunning, 1);
  }

  // Takes items until the loop ends; returns Run's result. Running workers
  // are left to the caller to wait for.
  base::Error Serve() {
    for (;;) {
      // At the limit the next line waits with the reader, and the lines
      // after it in the host's pipe.
      workers_->WaitBelow(opts_.maxRunning);
      std::optional<item> next = handover_->Take();
      if (!next) return loopCtx_.Err();
      if (next->err) {
        if (base::FindCoded(next->err)) {
          protocol::Error rejected = protocol::AsError(next->err);
          log_.Warn("rejected command", {{"code", rejected.Code}});
          send(out_, log_, "error", next->env.ID, rejected);
          continue;
        }
        if (base::Is(next->err, base::EndOfInput())) {
          log_.Info("stdin closed, shutting down");
          return base::Error();
        }
        return next->err;
      }
      if (next->env.Type == "shutdown") {
        log_.Info("shutdown requested");
        workers_->WaitBelow(1);
        send(out_, log_, "ok", next->env.ID, protocol::Payload{});
        return base::Error();
      }
      startWorker(std::move(next->env));
    }
  }

  // Waits until no request runs; then the worker threads end.
  void WaitForWorkers() {
    workers_->WaitBelow(1);
    workers_->Close();
  }

 private:
  // Runs the request on a worker thread of its own. When no thread can be
  // started and none is idle, waits for a running request to end (its
  // thread is then idle) and tries again; with none running, the request
  // is answered with that failure.
  void startWorker(protocol::Envelope env) {
    auto request = std::make_shared<const protocol::Envelope>(std::move(env));
    for (;;) {
      base::Error err = workers_->Submit([this, request] { work(*request); });
      if (!err) return;
      int running = workers_->Running();
      if (running == 0) {
        answer(*request, base::Fail(err));
        return;
      }
      workers_->WaitBelow(running);
    }
  }

  void work(const protocol::Envelope& env) {
    base::CancelableContext request = base::WithTimeout(loopCtx_, opts_.requestTimeout);
    if (env.Type == "status") {
      answerStatus(request.ctx, env);
    } else {
      answer(env, dispatch(request.ctx, svc_, env));
    }
    request.cancel();
  }

  // A status reply describes the session as it was when it was computed.
  // Written after a "connected" (or any other event that changed the
  // session) that came in the meantime, it would tell the host the opposite
  // of the line before it; such a reply is computed again. The session
  // changes seldom, so a few rounds suffice; should it keep changing, the
  // last reply goes out as computed.
  void answerStatus(const base::Context& ctx, const protocol::Envelope& env) {
    constexpr int kRounds = 8;
    for (int round = 1;; ++round) {
      const std::uint64_t epoch = svc_.StatusEpoch();
      base::Result<protocol::Payload> result = dispatch(ctx, svc_, env);
      if (!result || round == kRounds) {
        answer(env, result);
        return;
      }
      base::Error err = out_.SendIfCurrent("ok", env.ID, *result, [&] { return svc_.StatusEpoch() == epoch; });
      if (!base::Is(err, protocol::ErrStale())) {
        if (err) log_.Error("write response", {{"err", err}});
        return;
      }
    }
  }

  void answer(const protocol::Envelope& env, const base::Result<protocol::Payload>& result) {
    if (result) {
      send(out_, log_, "ok", env.ID, *result);
      return;
    }
    protocol::Error failed = protocol::AsError(result.error());
    log_.Warn("command failed", {{"type", env.Type}, {"code", failed.Code}});
    send(out_, log_, "error", env.ID, failed);
  }

  // Constant while the loop runs; used by the loop and the workers.
  const base::Context loopCtx_;
  core::Service& svc_;
  protocol::Writer& out_;
  const logging::Logger& log_;
  Options opts_;
  const std::shared_ptr<HandOver> handover_;
  const std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
};

}  // namespace

base::Error Run(const base::Context& ctx, core::Service& svc, std::shared_ptr<base::Reader> in, protocol::Writer& out,
                const logging::Logger& log, Options opts) {
  base::CancelableContext loopToken = base::WithCancel(ctx);
  auto handover = std::make_shared<HandOver>();
  // The reader's and the loop's waits end with the loop token, however it
  // ends: the caller's token, or the cancel below.
  base::Context::Registration closing = loopToken.ctx.OnDone([handover] { handover->Close(); });
  Loop loop(loopToken.ctx, svc, out, log, opts, handover);

  try {
    std::thread(readLines, handover, std::move(in)).detach();
  } catch (const std::system_error& e) {
    return base::Error::New(std::string("start reader: ") + e.what());
  }
  base::Error result = loop.Serve();
  // Drain: every running request writes its reply before the requests'
  // tokens end with the loop token.
  loop.WaitForWorkers();
  loopToken.cancel();
  return result;
}

}  // namespace ferrylink::serve
