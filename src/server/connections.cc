#include "server/connections.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// How often a connection waiting for a request or for more of a body looks
// whether the service is stopping.
constexpr auto kStopTick = std::chrono::milliseconds(100);
// How long a closing connection keeps reading what its client still sends.
constexpr auto kLingerTime = std::chrono::seconds(2);

// Set when the reply just written asks to close the connection (a handler
// that refused a request without reading its body); each connection is
// served on one thread from start to end.
thread_local bool t_reply_closes = false;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// Waits until `fd` is ready for `events` or `timeout` passed; > 0 when
// ready (a hang-up counts: the next read or write reports it).
int PollFor(int fd, short events, Clock::duration timeout) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto ms = std::clamp<int64_t>(
      duration_cast<milliseconds>(timeout).count(), 0, INT_MAX);
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(ms));
  } while (r < 0 && errno == EINTR);
  return r;
}

ssize_t Recv(int fd, char* p, size_t n) {
  ssize_t r;
  do {
    r = ::recv(fd, p, n, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

void AddressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char host[NI_MAXHOST] = {};
  socklen_t len =
      addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host,
                    sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
    ip = host;
  }
  if (addr.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
}

// One connection's socket as the library reads and writes it: buffered
// reads (the library reads headers a byte at a time), each wait bounded by
// the phase's time limit.
class ConnectionStream final : public httplib::Stream {
 public:
  // `listener` is the service's listening socket, INVALID_SOCKET once it
  // stops: a read waiting for a slow body gives up then.
  ConnectionStream(int fd, const ConnectionLimits& limits,
                   const std::atomic<socket_t>& listener)
      : fd_(fd), limits_(limits), listener_(listener) {}

  bool is_readable() const override {
    return pos_ < len_ || WaitReadable() > 0;
  }
  bool is_writable() const override {
    return PollFor(fd_, POLLOUT, limits_.write_timeout) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (WaitReadable() <= 0) return -1;
      if (size >= sizeof buf_) return Recv(fd_, ptr, size);
      ssize_t n = Recv(fd_, buf_, sizeof buf_);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, kSendFlags);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      AddressOf(addr, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      AddressOf(addr, ip, port);
    }
  }
  socket_t socket() const override { return fd_; }

  bool HasBuffered() const { return pos_ < len_; }
  // Until ClearDeadline, no read waits past `deadline`.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }

 private:
  // > 0 when input is there (or the connection ended) within the read
  // time limit, the deadline and the life of the service.
  int WaitReadable() const {
    Clock::time_point until = Clock::now() + limits_.read_timeout;
    until = std::min(until, deadline_);
    for (;;) {
      const Clock::duration left = until - Clock::now();
      if (left <= Clock::duration::zero()) return 0;
      const int r =
          PollFor(fd_, POLLIN, std::min<Clock::duration>(left, kStopTick));
      if (r != 0) return r;
      if (listener_ == INVALID_SOCKET) return 0;
    }
  }

  const int fd_;
  const ConnectionLimits& limits_;
  const std::atomic<socket_t>& listener_;
  Clock::time_point deadline_ = Clock::time_point::max();
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Closes our side first, then reads and drops what the client still sends
// for a moment: closing with input unread would reset the connection and
// could discard the reply before the client reads it.
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + kLingerTime;
  char sink[16384];
  while (PollFor(fd, POLLIN, until - Clock::now()) > 0) {
    if (Recv(fd, sink, sizeof sink) <= 0) break;
  }
  ::close(fd);
}

}  // namespace

GuardedHttpServer::GuardedHttpServer(const ConnectionLimits& limits)
    : limits_(limits) {
  // Called after each reply is written.
  set_logger([](const httplib::Request&, const httplib::Response& res) {
    if (res.get_header_value("Connection") == "close") t_reply_closes = true;
  });
}

size_t GuardedHttpServer::WaitingConnections() const {
  base::MutexLock lock(&mu_);
  return waiting_count_;
}

std::list<GuardedHttpServer::Waiter>::iterator GuardedHttpServer::BeginWaiting(
    int fd) {
  base::MutexLock lock(&mu_);
  if (waiting_count_ >= limits_.max_waiting) {
    for (Waiter& w : waiting_) {
      if (!w.evicted) {
        // Its worker sees the end of input and closes it.
        ::shutdown(w.fd, SHUT_RDWR);
        w.evicted = true;
        --waiting_count_;
        break;
      }
    }
  }
  ++waiting_count_;
  return waiting_.insert(waiting_.end(), Waiter{fd});
}

void GuardedHttpServer::EndWaiting(std::list<Waiter>::iterator it) {
  base::MutexLock lock(&mu_);
  if (!it->evicted) --waiting_count_;
  waiting_.erase(it);
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
#ifdef SO_NOSIGPIPE
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
  ConnectionStream strm(sock, limits_, svr_sock_);
  bool ret = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    auto waiter = BeginWaiting(sock);
    bool waiting = true;
    auto end_waiting = [&] {
      if (waiting) EndWaiting(waiter);
      waiting = false;
    };
    // The next request's first byte, within the idle time; the accept loop
    // closes its socket when the service stops.
    bool arrived = strm.HasBuffered();
    for (auto until = Clock::now() + limits_.idle_timeout;
         !arrived && svr_sock_ != INVALID_SOCKET && Clock::now() < until;) {
      arrived = PollFor(sock, POLLIN,
                        std::min<Clock::duration>(kStopTick,
                                                  until - Clock::now())) > 0;
    }
    if (!arrived) {
      end_waiting();
      break;
    }
    strm.SetDeadline(Clock::now() + limits_.header_timeout);
    bool closed = false;
    t_reply_closes = false;
    ret = process_request(strm, left == 1, closed, [&](httplib::Request&) {
      // The headers are in: the body has its own limit.
      strm.SetDeadline(Clock::now() + limits_.body_timeout);
      end_waiting();
    });
    end_waiting();
    strm.ClearDeadline();
    if (!ret || closed || t_reply_closes) break;
  }
  LingeringClose(sock);
  return ret;
}

}  // namespace server
