// Mutexes that clang's thread-safety analysis understands: thin wrappers of std::mutex and
// std::shared_mutex with annotated lock and unlock, scoped holders, and a condition
// variable that waits on a Mutex.
//
//   Mutex mu_;
//   std::deque<Job> jobs_ TM_GUARDED_BY(mu_);
//   ...
//   MutexLock lock(&mu_);
//   jobs_.push_back(job);
#ifndef TALLOWMARCH_PLATFORM_BASE_MUTEX_H_
#define TALLOWMARCH_PLATFORM_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/base/thread_annotations.h"

namespace tallowmarch {

class CondVar;

// A non-recursive exclusive lock.
class TM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() TM_ACQUIRE() { mu_.lock(); }
  // Takes the lock when it is free, without waiting: true when taken.
  bool TryLock() TM_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void Unlock() TM_RELEASE() { mu_.unlock(); }
  // For the analysis only: states that the caller holds the lock.
  void AssertHeld() TM_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A reader/writer lock: many holders of the shared side, or one of the exclusive side.
class TM_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() TM_ACQUIRE() { mu_.lock(); }
  void Unlock() TM_RELEASE() { mu_.unlock(); }
  void LockShared() TM_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() TM_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its lifetime.
class TM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) TM_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() TM_RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Holds the exclusive side of a SharedMutex for its lifetime.
class TM_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex* mu) TM_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterLock() TM_RELEASE() { mu_->Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds the shared side of a SharedMutex for its lifetime.
class TM_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* mu) TM_ACQUIRE_SHARED(mu) : mu_(mu) { mu_->LockShared(); }
  ~ReaderLock() TM_RELEASE() { mu_->UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds, for its lifetime, any other lock type whose lock() and unlock() carry TM_ACQUIRE
// and TM_RELEASE (a capability of a module's own, such as a fair lock).
template <typename M>
class TM_SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M* mu) TM_ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~ScopedLock() TM_RELEASE() { mu_->unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  M* const mu_;
};

// A condition variable waited on with a Mutex held; the analysis checks that it is.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases mu while waiting and holds it again on return. May wake spuriously.
  void Wait(Mutex* mu) TM_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // As Wait, giving up at deadline; false when the deadline passed first.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Duration> deadline) TM_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tallowmarch

#endif  // TALLOWMARCH_PLATFORM_BASE_MUTEX_H_
