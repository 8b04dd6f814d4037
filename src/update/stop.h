// When update work must stop: when its owner asks, through a std::stop_token
// whose std::stop_source the owner keeps, or when a deadline passes,
// whichever comes first. Work that may block (a transfer, a pause, a wait for
// answers) takes a Stop and returns soon after either:
//
//   std::stop_source cancel;                             // kept by the owner
//   auto r = Check(Stop::After(25s, cancel.get_token()), version);
//   ...
//   cancel.request_stop();                               // from any thread
//
// A Stop is a small value (a token and a time): copy it freely, to other
// threads too. Waiting on it never needs a callback list of our own: waits
// use std::condition_variable_any with the token, a transfer registers a
// std::stop_callback that wakes its poll.
#ifndef PAPERTRIM_UPDATE_STOP_H_
#define PAPERTRIM_UPDATE_STOP_H_

#include <chrono>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace update {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The error of work stopped on request: "context canceled", code kCancelled.
const base::Error& ErrCancelled();
// The error of work whose deadline passed: "context deadline exceeded", code
// kTimeout.
const base::Error& ErrDeadlineExceeded();

struct Stop {
  // Requested by the owner; a default token is never requested.
  std::stop_token token;
  // nullopt: no deadline.
  std::optional<SteadyTime> deadline;

  // `timeout` from now, and `token`.
  static Stop After(std::chrono::nanoseconds timeout,
                    std::stop_token token = {});

  // Why the work must stop, nullopt while it may go on: ErrDeadlineExceeded()
  // once the deadline has passed (whether or not a stop was also requested),
  // else ErrCancelled() once a stop was requested.
  std::optional<base::Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // Sleeps for `d`, or until a stop is requested or the deadline passes.
  // Returns true when the full time passed and the work may go on.
  bool SleepFor(std::chrono::nanoseconds d) const;
};

// A stop source for a part of some work, such as the fetches one check
// starts: it is requested when `parent`'s token is, and when it goes out of
// scope, so that what was started under it ends with it. stop() carries the
// parent's deadline.
class ScopedStopSource {
 public:
  explicit ScopedStopSource(const Stop& parent);
  ~ScopedStopSource() { source_.request_stop(); }
  ScopedStopSource(const ScopedStopSource&) = delete;
  ScopedStopSource& operator=(const ScopedStopSource&) = delete;

  Stop stop() const { return Stop{source_.get_token(), deadline_}; }

 private:
  struct RequestStop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };

  std::stop_source source_;
  std::optional<SteadyTime> deadline_;
  // After source_: it is unregistered (and a run on another thread waited
  // for) before source_ goes.
  std::stop_callback<RequestStop> link_;
};

}  // namespace update

#endif  // PAPERTRIM_UPDATE_STOP_H_
