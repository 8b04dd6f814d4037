// Shared pieces of the job tests: the real service on a port the system
// picks with a private temporary folder, multipart uploads over a real
// socket, and polling a job to its end.
#ifndef PAPERTRIM_TESTS_SERVER_JOBS_JOBS_TESTING_H_
#define PAPERTRIM_TESTS_SERVER_JOBS_JOBS_TESTING_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/strings.h"
#include "server/jobs.h"
#include "server/runlog.h"
#include "server/server.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace jobs_testing {

inline constexpr char kBoundary[] = "----PapertrimTestBoundary7MA4YWxk";

struct Part {
  std::string name;
  std::string filename;  // "" for a plain field
  std::string data;
};

// A multipart/form-data body as browsers write it.
inline std::string MultipartBody(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += std::string("--") + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) {
      body += "; filename=\"" + p.filename +
              "\"\r\nContent-Type: application/octet-stream";
    }
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

// The intake's path; with "?lang=en" the refusals and the job are English.
inline constexpr char kCompressPath[] = "/api/compress";

inline std::string MultipartHead(int port, const std::string& method,
                                 const std::string& length_header,
                                 const std::string& path = kCompressPath) {
  return method + " " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Type: multipart/form-data; "
         "boundary=" +
         kBoundary + "\r\n" + length_header + "\r\n";
}

// POSTs the parts to `path` (the intake's) with a Content-Length.
inline testing_util::HttpReply PostParts(
    int port, const std::vector<Part>& parts,
    const std::string& path = kCompressPath) {
  std::string body = MultipartBody(parts);
  return testing_util::RawHttp(
      port,
      MultipartHead(port, "POST",
                    "Content-Length: " + std::to_string(body.size()) + "\r\n",
                    path) +
          body,
      std::chrono::seconds(60));
}

// Uploads `data` as the file part named `filename`, with form fields.
inline testing_util::HttpReply Upload(
    int port, const std::string& filename, const std::string& data,
    const std::map<std::string, std::string>& fields = {},
    const std::string& path = kCompressPath) {
  std::vector<Part> parts = {{"file", filename, data}};
  for (const auto& [k, v] : fields) parts.push_back({k, "", v});
  return PostParts(port, parts, path);
}

// Sends `head`, then the pieces `next` produces until it returns false,
// while reading the reply; stops sending once the server answered or
// closed. Returns everything received.
inline std::string StreamRequest(
    int port, const std::string& head,
    const std::function<bool(std::string&)>& next,
    std::chrono::seconds timeout = std::chrono::seconds(120)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  std::string out = head, received;
  size_t off = 0;
  bool sending = true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    if (sending && off == out.size()) {
      out.clear();
      off = 0;
      // No half-close at the end: the library takes a peer that closed its
      // side for gone and does not answer.
      if (!next(out)) sending = false;
    }
    pollfd pfd{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&pfd, 1, 1000) < 0) break;
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
      sending = false;  // answered: the rest of the body is not wanted
      continue;
    }
    if (sending && (pfd.revents & POLLOUT)) {
      ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        sending = false;
        continue;
      }
      off += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return received;
}

// The first reply in `raw`: status and body (Content-Length bodies only).
inline testing_util::HttpReply ParseReply(const std::string& raw) {
  testing_util::HttpReply r;
  r.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  std::string head = base::ToLowerASCII(raw.substr(0, end));
  size_t cl = head.find("\r\ncontent-length:");
  size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 17));
  r.body = raw.substr(end + 4, len);
  return r;
}

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline base::Json ParseJson(const std::string& s) {
  return base::Json::parse(s, nullptr, false);
}

// Folders "papertrim_j…" in `dir`.
inline std::vector<std::string> JobFolders(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("papertrim_j")) out.push_back(name);
  }
  return out;
}

// The service on a system-chosen port in a private temporary folder, with
// its own job store, cache and run log.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corpus_ = testing_util::CorpusDir();
    if (corpus_.empty()) GTEST_SKIP() << "the shared corpus is absent";
    StartServer();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Jobs().WaitIdle(std::chrono::minutes(2)));
    }
    server_.reset();
    base::SetClockOffsetForTesting(std::chrono::nanoseconds(0));
  }

  // (Re)starts the service with these job options (legacy converter, test
  // hooks); a running one is closed first.
  void StartServer(server::JobOptions jobs = {}) {
    server_.reset();
    server::ServerOptions opt;
    opt.port = 0;
    opt.jobs = std::move(jobs);
    auto s = server::Start(opt);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    port_ = server_->Port();
  }

  server::JobStore& Store() { return server_->Jobs().store(); }
  // Whether a line of the service's run log holds `text`.
  bool LogHas(const std::string& text) {
    for (const std::string& line : server_->Log().Tail(0)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<server::JobRecord> FindJob(const std::string& id) {
    return Store().Find(id);
  }
  bool WaitIdle() { return server_->Jobs().WaitIdle(std::chrono::minutes(1)); }

  std::string Corpus(const std::string& rel) const {
    return corpus_ + "/" + rel;
  }
  std::string CorpusBytes(const std::string& rel) const {
    return ReadFileBytes(Corpus(rel));
  }

  // Uploads and returns the job identifier (fails the test on a refusal).
  std::string Submit(const std::string& filename, const std::string& data,
                     const std::map<std::string, std::string>& fields = {},
                     const std::string& path = kCompressPath) {
    auto r = Upload(port_, filename, data, fields, path);
    EXPECT_EQ(r.status, 200) << r.raw;
    base::Json j = ParseJson(r.body);
    EXPECT_TRUE(j.is_object() && j.value("ok", false)) << r.body;
    return j.is_object() ? j.value("id", "") : "";
  }

  testing_util::HttpReply Get(const std::string& target) {
    return testing_util::Get(port_, target);
  }

  // The status object (raw text) of a job.
  std::string StatusText(const std::string& id) {
    return Get("/api/jobs/" + id).body;
  }

  // Polls the status until "done" (or a minute passed); returns it.
  base::Json WaitDone(const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    base::Json j;
    while (std::chrono::steady_clock::now() < deadline) {
      j = ParseJson(StatusText(id));
      if (j.is_object() && j.value("done", false)) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "job " << id << " did not end: " << j.dump();
    return j;
  }

  std::string JobRoot(const std::string& id) {
    auto job = FindJob(id);
    return job ? job->root_dir : "";
  }

  testing_util::ScopedTempDir tmp_;
  std::string corpus_;
  std::unique_ptr<server::Server> server_;
  int port_ = 0;
};

}  // namespace jobs_testing

#endif  // PAPERTRIM_TESTS_SERVER_JOBS_JOBS_TESTING_H_
