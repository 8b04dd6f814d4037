/*
 * Builds a tree of contexts in which a cancellation travels from parent to child through
 * callbacks, while a deadline is merely compared with the steady clock when somebody asks.
 * WithCancel hangs a callback on the parent; CancelWith stores the error, raises the flag and runs
 * the callbacks, which cancel the children in turn. A child holds its parent strongly but is
 * itself held weakly by that callback, so dropping the last handle to a child destroys and unhooks
 * it.
 */
#include "update/context.h"

#include <condition_variable>
#include <mutex>

namespace update {
namespace {

// One lock for the callbacks of every context. Callbacks run under it, so
// that RemoveCallback can promise that its callback is not running; it is
// recursive because a callback may cancel a child, whose own callbacks run
// (and may unregister themselves) on the same thread.
std::recursive_mutex& ContextLock() {
  static std::recursive_mutex mu;
  return mu;
}

}  // namespace

const base::Error& ErrCanceled() {
  static const base::Error err("context canceled");
  return err;
}

const base::Error& ErrDeadlineExceeded() {
  static const base::Error err("context deadline exceeded");
  return err;
}

Ctx Context::Background() {
  static const Ctx background(new Context());
  return background;
}

Ctx Context::WithCancel(const Ctx& parent) {
  Ctx child(new Context());
  child->parent_ = parent;
  child->deadline_ = parent->deadline_;
  std::weak_ptr<Context> weak = child;
  std::weak_ptr<Context> weak_parent = parent;
  // When the parent is already cancelled, AddCallback runs this at once and the child is returned
  // cancelled, with the parent's error.
  child->parent_callback_ = parent->AddCallback([weak, weak_parent] {
    Ctx c = weak.lock();
    Ctx p = weak_parent.lock();
    if (c && p) c->CancelWith(p->Err().value_or(ErrCanceled()));
  });
  return child;
}

Ctx Context::WithTimeout(const Ctx& parent, std::chrono::nanoseconds timeout) {
  Ctx child = WithCancel(parent);
  SteadyTime at =
      SteadyClock::now() +
      std::chrono::duration_cast<SteadyClock::duration>(timeout);
  // A child can only shorten what it inherited: with 10 s left on the parent, a timeout of 25 s
  // still leaves 10 s.
  if (!child->deadline_ || at < *child->deadline_) child->deadline_ = at;
  return child;
}

Context::~Context() {
  if (parent_ && parent_callback_ >= 0) parent_->RemoveCallback(parent_callback_);
}

void Context::Cancel() {
  if (deadline_ && SteadyClock::now() >= *deadline_) {
    CancelWith(ErrDeadlineExceeded());
  } else {
    CancelWith(ErrCanceled());
  }
}

void Context::CancelWith(const base::Error& err) {
  std::lock_guard<std::recursive_mutex> lock(ContextLock());
  if (cancelled_.load(std::memory_order_acquire)) return;
  // Stored before the flag is raised, so a thread that sees cancelled_ may read err_ without the
  // lock.
  err_ = err;
  cancelled_.store(true, std::memory_order_release);
  // By id, not by iterator: a callback may unregister others.
  std::vector<int> ids;
  for (const auto& [id, fn] : callbacks_) ids.push_back(id);
  for (int id : ids) {
    auto it = callbacks_.find(id);
    if (it == callbacks_.end()) continue;
    // Copied, because the callback may erase its own map entry while it runs.
    std::function<void()> fn = it->second;
    fn();
  }
}

bool Context::Done() const {
  if (cancelled_.load(std::memory_order_acquire)) return true;
  return deadline_ && SteadyClock::now() >= *deadline_;
}

std::optional<base::Error> Context::Err() const {
  if (cancelled_.load(std::memory_order_acquire)) return err_;
  if (deadline_ && SteadyClock::now() >= *deadline_) {
    return ErrDeadlineExceeded();
  }
  return std::nullopt;
}

bool Context::SleepFor(std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  bool woke = false;
  int id = AddCallback([&] {
    std::lock_guard<std::mutex> l(mu);
    woke = true;
    cv.notify_all();
  });
  SteadyTime until =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
  if (deadline_ && *deadline_ < until) until = *deadline_;
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_until(l, until, [&] { return woke; });
  }
  // Must happen before mu, cv and woke go out of scope, since the callback refers to them.
  RemoveCallback(id);
  return !Done();
}

int Context::AddCallback(std::function<void()> fn) {
  std::lock_guard<std::recursive_mutex> lock(ContextLock());
  int id = next_id_++;
  if (cancelled_.load(std::memory_order_acquire)) {
    // The id is handed out but never stored, so removing it later erases nothing.
    fn();
    return id;
  }
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveCallback(int id) {
  std::lock_guard<std::recursive_mutex> lock(ContextLock());
  callbacks_.erase(id);
}

}  // namespace update
