// Cancellation and deadlines for the update client.
//
// A Context ends when it is cancelled, when its deadline passes, or when its
// parent ends. Work that may block (a transfer, a pause, a wait for answers)
// takes a context and returns soon after it ends:
//
//   auto ctx = Context::WithTimeout(Context::Background(), 25s);
//   auto race = Context::WithCancel(ctx);   // race->Cancel() stops the fetches
//
// Contexts are shared (std::shared_ptr) and thread-safe: any thread may
// cancel, any thread may ask Done()/Err() or wait.
#ifndef PAPERTRIM_UPDATE_CONTEXT_H_
#define PAPERTRIM_UPDATE_CONTEXT_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"

namespace update {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The error of a cancelled context: "context canceled".
const base::Error& ErrCanceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const base::Error& ErrDeadlineExceeded();

class Context;
using Ctx = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends.
  static Ctx Background();
  // A child that ends with its parent or when Cancel() is called.
  static Ctx WithCancel(const Ctx& parent);
  // A child that also ends `timeout` from now.
  static Ctx WithTimeout(const Ctx& parent, std::chrono::nanoseconds timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends this context and its children with ErrCanceled() (or the deadline
  // error when the deadline has already passed). Idempotent.
  void Cancel();

  bool Done() const;
  // Why the context ended; nullopt while it has not.
  std::optional<base::Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyTime> Deadline() const { return deadline_; }

  // Sleeps for `d` or until the context ends. Returns true when the full
  // time passed, false when the context ended first.
  bool SleepFor(std::chrono::nanoseconds d);

  // Registers `fn` to run once when the context is cancelled (by Cancel() or
  // through its parent; a passing deadline runs nothing, so waiters must
  // also wait on Deadline()). Runs `fn` at once when it is already
  // cancelled. `fn` runs on the cancelling thread and must not block.
  // After RemoveCallback returns, `fn` is not running and will not run.
  int AddCallback(std::function<void()> fn);
  void RemoveCallback(int id);

 private:
  Context() = default;
  void CancelWith(const base::Error& err);

  Ctx parent_;
  int parent_callback_ = -1;
  std::optional<SteadyTime> deadline_;
  std::atomic<bool> cancelled_{false};
  std::optional<base::Error> err_;  // written once before cancelled_
  // Guarded by the process-wide context lock.
  std::map<int, std::function<void()>> callbacks_;
  int next_id_ = 0;
};

// Cancels a context when it goes out of scope.
class CancelOnExit {
 public:
  explicit CancelOnExit(Ctx ctx) : ctx_(std::move(ctx)) {}
  ~CancelOnExit() { ctx_->Cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Ctx ctx_;
};

}  // namespace update

#endif  // PAPERTRIM_UPDATE_CONTEXT_H_
