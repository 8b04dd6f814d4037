#include "update/stop.h"

#include <condition_variable>
#include <mutex>

namespace update {

// The texts are those of the network errors the update client was first
// written against; the run log shows them, so they stay.
const base::Error& ErrCancelled() {
  static const base::Error err("context canceled", base::ErrorCode::kCancelled);
  return err;
}

const base::Error& ErrDeadlineExceeded() {
  static const base::Error err("context deadline exceeded",
                               base::ErrorCode::kTimeout);
  return err;
}

Stop Stop::After(std::chrono::nanoseconds timeout, std::stop_token token) {
  return Stop{std::move(token),
              SteadyClock::now() +
                  std::chrono::duration_cast<SteadyClock::duration>(timeout)};
}

std::optional<base::Error> Stop::Err() const {
  // The deadline first: the owner of a race stops its fetches on the way
  // out, often because the deadline passed, and that is the truer reason.
  if (deadline && SteadyClock::now() >= *deadline) return ErrDeadlineExceeded();
  if (token.stop_requested()) return ErrCancelled();
  return std::nullopt;
}

bool Stop::SleepFor(std::chrono::nanoseconds d) const {
  SteadyTime until =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
  if (deadline && *deadline < until) until = *deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // Nothing notifies cv but the token: the wait ends at `until` or on a stop.
  cv.wait_until(lock, token, until, [] { return false; });
  return !Done();
}

ScopedStopSource::ScopedStopSource(const Stop& parent)
    : deadline_(parent.deadline), link_(parent.token, RequestStop{&source_}) {}

}  // namespace update
