// Clang thread-safety annotations and a std::mutex wrapper that carries them,
// so that `-Wthread-safety` (clang builds) checks which lock guards what.
// With g++ the attributes expand to nothing.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define FL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FL_THREAD_ANNOTATION(x)
#endif

#define FL_CAPABILITY(x) FL_THREAD_ANNOTATION(capability(x))
#define FL_SCOPED_CAPABILITY FL_THREAD_ANNOTATION(scoped_lockable)
#define FL_GUARDED_BY(x) FL_THREAD_ANNOTATION(guarded_by(x))
#define FL_PT_GUARDED_BY(x) FL_THREAD_ANNOTATION(pt_guarded_by(x))
#define FL_REQUIRES(...) FL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FL_EXCLUDES(...) FL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define FL_ACQUIRE(...) FL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FL_RELEASE(...) FL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FL_NO_THREAD_SAFETY_ANALYSIS FL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ferrylink::base {

// A std::mutex that the analysis knows as a capability.
class FL_CAPABILITY("mutex") Mutex {
 public:
  void Lock() FL_ACQUIRE() { mu_.lock(); }
  void Unlock() FL_RELEASE() { mu_.unlock(); }
  // For std::condition_variable_any and std::unique_lock.
  void lock() FL_ACQUIRE() { mu_.lock(); }
  void unlock() FL_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// RAII holder of a Mutex for one scope.
class FL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) FL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() FL_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Condition variable usable with Mutex. Wait() must be called with the mutex
// held; it is released while waiting and held again on return.
class CondVar {
 public:
  void Wait(Mutex& mu) FL_REQUIRES(mu) { cv_.wait(mu); }
  // `t` is taken by value: the wait reads its deadline again after it has
  // let go of `mu`, so a deadline that lives in guarded state (a map key, a
  // member another thread moves) must not be read through a reference.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> t) FL_REQUIRES(mu) {
    return cv_.wait_until(mu, t) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace ferrylink::base
