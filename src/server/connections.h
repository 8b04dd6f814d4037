// The service's HTTP connections: time limits for each phase of a request
// and a cap on connections that hold a worker without sending a request.
//
// The library serves each accepted connection on a worker thread of a small
// pool. A client that opens connections and sends nothing, or trickles its
// headers a byte at a time, would hold one worker per connection; twenty
// such connections used to leave no worker for the page. Here
//   - the request line and headers must arrive within `header_timeout` of
//     the request's first byte, and a kept-alive connection may sit idle for
//     `idle_timeout` before its next request;
//   - a body may pause at most `read_timeout` between two reads (long
//     enough for a browser reading from a network share or a cloud
//     placeholder file) and must be whole within `body_timeout` (a 600 MiB
//     upload at a slow 350 KB/s); a reply may stall at most `write_timeout`
//     between two writes;
//   - at most `max_waiting` connections may wait for a request (idle or
//     still reading headers) at once: when one more starts waiting, the one
//     that has waited longest is closed, so that a connection whose request
//     arrives whole (every browser's) always gets served.
// A reply with "Connection: close" ends its connection. A connection that
// ends with input unread is closed gracefully (our side
// first, then what is still in flight is read and dropped for a moment), so
// that a client still sending a refused body reads the refusal.
#ifndef PAPERTRIM_SERVER_CONNECTIONS_H_
#define PAPERTRIM_SERVER_CONNECTIONS_H_

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <list>

#include "base/mutex.h"

namespace server {

struct ConnectionLimits {
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds idle_timeout{5000};
  std::chrono::milliseconds read_timeout{120000};
  std::chrono::milliseconds body_timeout{30 * 60000};
  std::chrono::milliseconds write_timeout{5000};
  size_t max_waiting = 6;
};

// Takes the library's logger for itself; do not set another.
class GuardedHttpServer : public httplib::Server {
 public:
  explicit GuardedHttpServer(const ConnectionLimits& limits);

  // Connections now waiting for a request (idle or reading headers).
  size_t WaitingConnections() const EXCLUDES(mu_);

 private:
  struct Waiter {
    int fd;
    bool evicted = false;
  };

  bool process_and_close_socket(socket_t sock) override;

  // Marks the connection as waiting for a request; closes the longest
  // waiting one when the cap is reached. The returned position stays valid
  // until EndWaiting.
  std::list<Waiter>::iterator BeginWaiting(int fd) EXCLUDES(mu_);
  void EndWaiting(std::list<Waiter>::iterator it) EXCLUDES(mu_);

  const ConnectionLimits limits_;
  mutable base::Mutex mu_;
  // Oldest first.
  std::list<Waiter> waiting_ GUARDED_BY(mu_);
  size_t waiting_count_ GUARDED_BY(mu_) = 0;
};

}  // namespace server

#endif  // PAPERTRIM_SERVER_CONNECTIONS_H_
