// Locks whose rules the compiler checks. Under clang the macros below become
// its thread-safety attributes and `scripts/check-clang.sh` turns every
// broken rule into an error; under g++ they expand to nothing and the types
// are plain std::mutex and std::condition_variable.
//
//   class Store {
//    public:
//     void Add(Item item) EXCLUDES(mu_) {
//       base::MutexLock lock(&mu_);
//       items_.push_back(std::move(item));
//     }
//    private:
//     void DropOldLocked() REQUIRES(mu_);  // the caller holds mu_
//     base::Mutex mu_;
//     std::vector<Item> items_ GUARDED_BY(mu_);
//   };
//
// Lambdas are checked on their own, without the locks of the function that
// makes them: take the lock inside the lambda, or move the guarded data out
// under the lock first.
#ifndef PAPERTRIM_BASE_MUTEX_H_
#define PAPERTRIM_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PT_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) PT_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY PT_THREAD_ANNOTATION(scoped_lockable)
// A field or global read and written only while holding the lock.
#define GUARDED_BY(lock) PT_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose pointee is read and written only while holding the lock.
#define PT_GUARDED_BY(lock) PT_THREAD_ANNOTATION(pt_guarded_by(lock))
// Lock order: this lock is taken before (after) the named ones.
#define ACQUIRED_BEFORE(...) PT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold the locks (exclusively, or at least shared).
#define REQUIRES(...) PT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  PT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) PT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes, releases or tries to take the locks (the object
// itself when none are named).
#define ACQUIRE(...) PT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  PT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A run-time check that the lock is held; the analysis believes it after.
#define ASSERT_CAPABILITY(lock) PT_THREAD_ANNOTATION(assert_capability(lock))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(lock) PT_THREAD_ANNOTATION(lock_returned(lock))
// Turns the analysis off for one function; say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS \
  PT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

class CondVar;

// A non-recursive mutex. Not copyable or movable.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // True when the lock was free and is now held by the caller.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock where it cannot see it;
  // checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction. Unlock() releases it early
// and Lock() takes it again; the destructor releases it only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_->Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// A condition variable waited on with a base::Mutex held. Wakeups may be
// spurious: wait in a loop that tests the condition, in the function that
// holds the lock, so that the analysis sees the guarded reads.
//
//   base::MutexLock lock(&mu_);
//   while (!done_) done_cv_.Wait(&mu_);
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu` while blocked and holds it again on return.
  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // `mu` stays held by the caller
  }
  // As Wait, for at most `timeout`; false when the time ran out.
  template <typename Rep, typename Period>
  bool WaitFor(Mutex* mu, std::chrono::duration<Rep, Period> timeout)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    const bool woken =
        cv_.wait_for(lock, timeout) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace base

#endif  // PAPERTRIM_BASE_MUTEX_H_
