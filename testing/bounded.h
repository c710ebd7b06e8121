// Calls a test waits for with a bound, so that a call that never returns
// fails the test instead of hanging the whole test program. Header-only, for
// GoogleTest programs.
//
// The call runs on a detached thread that owns its side of the result: the
// future handed back is not one of std::async, so neither a time-out nor
// dropping it waits for the call. A call still running after its bound keeps
// using whatever the test gave it, so the test can neither go on nor unwind
// (destructors would free what the call uses, or wait for it themselves).
// RunWithin and Settle therefore report the failure and end the test program
// at once with a failing status; ReadyWithin only reports, for a test that
// can still make the call return (by opening the gate it is stuck behind)
// and then settles it.
//
// Thread safety: every function may be called from any thread; each future
// belongs to the thread that waits on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <source_location>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace ferrylink::testing {

using Bound = std::chrono::milliseconds;

// Starts `fn` on a detached thread of its own and returns the future of its
// result (or of the exception it threw).
template <typename Fn>
auto StartDetached(Fn fn) -> std::future<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> result = promise->get_future();
  std::thread([promise, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }).detach();
  return result;
}

// Waits at most `bound` for `call`; when it is not ready then, reports a
// failure at the caller's line naming `what` and returns false. The call
// goes on; the caller must make it return and Settle it before anything it
// uses goes.
template <typename T>
bool ReadyWithin(const std::future<T>& call, Bound bound, std::string_view what,
                 std::source_location at = std::source_location::current()) {
  if (call.wait_for(bound) == std::future_status::ready) return true;
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
      << what << " did not return within " << bound.count() << " ms";
  return false;
}

// Ends the test program after a call that is still running: see the top of
// this file for why nothing else is safe.
[[noreturn]] inline void AbandonStuckCall(std::string_view what, std::source_location at) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::fflush(stdout);
  std::fprintf(stderr, "%s:%u: %s.%s: %.*s is still running; ending the test program\n", at.file_name(), at.line(),
               test != nullptr ? test->test_suite_name() : "?", test != nullptr ? test->name() : "?",
               static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

// Waits at most `bound` for `call` and returns its result; when it is not
// ready then, reports the failure and ends the test program.
template <typename T>
T Settle(std::future<T>& call, Bound bound, std::string_view what,
         std::source_location at = std::source_location::current()) {
  if (!ReadyWithin(call, bound, what, at)) AbandonStuckCall(what, at);
  return call.get();
}

// Runs `fn` with a bound: its result once it returned within `bound`;
// otherwise reports the failure and ends the test program.
template <typename Fn>
auto RunWithin(Bound bound, std::string_view what, Fn fn, std::source_location at = std::source_location::current())
    -> std::invoke_result_t<Fn&> {
  auto call = StartDetached(std::move(fn));
  return Settle(call, bound, what, at);
}

}  // namespace ferrylink::testing
