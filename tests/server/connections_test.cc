// Clients that hold connections open: slow headers, idle sockets and
// uploads that stall must not keep the page from being served.
#include "server/connections.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "server/server.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A raw client socket to 127.0.0.1.
class Conn {
 public:
  explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return ok_; }
  // False once the service has closed the connection.
  bool Send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(s.size());
  }
  // True when the service closed the connection within `wait`; what it
  // sent before is in `got`.
  bool ClosedWithin(Clock::duration wait, std::string* got = nullptr) {
    const auto until = Clock::now() + wait;
    char buf[4096];
    for (;;) {
      auto left =
          std::chrono::duration_cast<milliseconds>(until - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 ||
          ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (got != nullptr) got->append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool ok_ = false;
};

std::unique_ptr<Server> StartWith(const ConnectionLimits& limits) {
  ServerOptions opt;
  opt.port = 0;
  opt.connections = limits;
  auto s = Start(opt);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST(ConnectionsTest, TrickledHeadersNeitherStarveThePageNorLinger) {
  testing_util::ScopedTempDir tmp;
  ConnectionLimits limits;
  limits.header_timeout = milliseconds(1500);
  limits.max_waiting = 4;
  auto server = StartWith(limits);
  ASSERT_TRUE(server);
  const int port = server->Port();
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";

  // More trickling clients than there are request threads, each sending a
  // byte every 100 ms: never pausing long, but never finishing in time.
  constexpr int kClients = 40;
  std::atomic<int> cut_short{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Conn c(port);
      for (char ch : request) {
        if (!c.Send(std::string(1, ch))) {
          ++cut_short;
          return;
        }
        std::this_thread::sleep_for(milliseconds(100));
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(500));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(testing_util::Get(port, "/").status, 200) << "request " << i;
    std::this_thread::sleep_for(milliseconds(200));
  }
  for (auto& t : clients) t.join();
  // The header time limit ended every one of them.
  EXPECT_EQ(cut_short.load(), kClients);
}

TEST(ConnectionsTest, IdleConnectionsAreClosedOldestFirstBeyondTheCap) {
  testing_util::ScopedTempDir tmp;
  ConnectionLimits limits;
  limits.idle_timeout = seconds(30);
  limits.max_waiting = 3;
  auto server = StartWith(limits);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<Conn>> idle;
  for (size_t i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Conn>(server->Port()));
    ASSERT_TRUE(idle.back()->ok());
    // Each waits before the next one opens, so that the order of waiting
    // is the order of opening whichever worker thread runs first.
    const auto until = Clock::now() + seconds(10);
    while (server->WaitingConnections() < i + 1 && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(server->WaitingConnections(), i + 1);
  }
  EXPECT_FALSE(idle[0]->ClosedWithin(milliseconds(100)));
  // A fourth waiting connection (this request's) makes room by closing the
  // oldest; the request itself is served.
  EXPECT_EQ(testing_util::Get(server->Port(), "/").status, 200);
  EXPECT_TRUE(idle[0]->ClosedWithin(seconds(5)));
  EXPECT_FALSE(idle[2]->ClosedWithin(milliseconds(100)));
}

TEST(ConnectionsTest, UploadsBeyondTheCapAreRefusedAndTheRefusalArrives) {
  testing_util::ScopedTempDir tmp;
  ConnectionLimits limits;
  limits.read_timeout = seconds(30);
  auto server = StartWith(limits);
  ASSERT_TRUE(server);
  const int port = server->Port();
  auto upload_head = [&](size_t length) {
    return "POST /api/compress HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(port) +
           "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n\r\n--XyZ\r\n";
  };
  // Uploads that stall after a few bytes, each holding its slot.
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < kMaxUploads; ++i) {
    stalled.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(stalled.back()->Send(upload_head(1 << 20)));
  }
  std::this_thread::sleep_for(milliseconds(500));

  // One more is refused before its body is read; the client, still
  // sending, reads the refusal.
  Conn extra(port);
  ASSERT_TRUE(extra.Send(upload_head(4 << 20)));
  std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 8; ++i) extra.Send(chunk);
  std::string got;
  EXPECT_TRUE(extra.ClosedWithin(seconds(10), &got));
  EXPECT_NE(got.find("同时上传的文件过多，请稍后再试"), std::string::npos)
      << got;
  // The page is still served.
  EXPECT_EQ(testing_util::Get(port, "/").status, 200);

  // A slot comes back when its upload ends.
  stalled.pop_back();
  std::this_thread::sleep_for(milliseconds(500));
  testing_util::HttpReply reply =
      testing_util::RawHttp(port, upload_head(20) + "garbage\r\n--XyZ--\r\n");
  EXPECT_EQ(reply.body.find("同时上传的文件过多"), std::string::npos)
      << reply.body;
}

// A multipart upload of a small Word file, as the page sends it.
std::string UploadRequest(int port, std::string* body_out) {
  testing_util::ScopedTempDir tmp;
  const std::string path = tmp.path() + "/a.docx";
  testing_util::WritePackage(
      path,
      testing_util::MinimalDocx(
          "<w:p/>", "", {{"word/media/image1.png", testing_util::TinyPng()}}));
  auto file = base::ReadFile(path);
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"a.docx\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
      (file ? *file : std::string()) +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\n"
      "clean\r\n--XyZ--\r\n";
  *body_out = body;
  return "POST /api/compress HTTP/1.1\r\nHost: 127.0.0.1:" +
         std::to_string(port) +
         "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
}

TEST(ConnectionsTest, AnUploadMayPauseButNotLastForEver) {
  testing_util::ScopedTempDir tmp;
  {
    // A pause longer than a few seconds, as a browser reading from a
    // network share makes, with the service's own limits.
    auto server = StartWith(ConnectionLimits{});
    ASSERT_TRUE(server);
    std::string body;
    const std::string head = UploadRequest(server->Port(), &body);
    Conn c(server->Port());
    ASSERT_TRUE(c.Send(head + body.substr(0, body.size() / 2)));
    std::this_thread::sleep_for(seconds(7));
    ASSERT_TRUE(c.Send(body.substr(body.size() / 2)));
    std::string got;
    EXPECT_TRUE(c.ClosedWithin(seconds(20), &got));
    EXPECT_NE(got.find("{\"ok\":true,\"id\":"), std::string::npos) << got;
  }
  {
    // A body that never ends is cut off at the body's time limit, however
    // steadily it trickles.
    ConnectionLimits limits;
    limits.body_timeout = milliseconds(1500);
    auto server = StartWith(limits);
    ASSERT_TRUE(server);
    std::string body;
    const std::string head = UploadRequest(server->Port(), &body);
    Conn c(server->Port());
    ASSERT_TRUE(c.Send(head));
    const auto start = Clock::now();
    bool cut = false;
    for (char ch : body) {
      if (!c.Send(std::string(1, ch))) {
        cut = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(50));
      if (Clock::now() - start > seconds(20)) break;
    }
    EXPECT_TRUE(cut);
  }
}

}  // namespace
}  // namespace server
