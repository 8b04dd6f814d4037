/*
 * Besides sockets and processes, the code here changes process-wide state (TMPDIR, the file size
 * limit, a signal disposition) and puts it back in destructors, so such objects must end in the
 * reverse order of their creation. Get() builds on Request(), which composes the text that
 * RawHttp() sends and parses into an HttpReply. Run() is a Child that is spawned, waited for and
 * cleaned up in one call. A Child copies the environment when it is constructed, so a
 * ScopedTempDir has to exist before it to be seen by the child. Failures are mostly reported as
 * values (status 0, exit code -1, empty text) rather than by exceptions.
 */
#include "testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing_util {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 0x7F can be when char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower((unsigned char)c));
  return s;
}

// A file that cannot be opened reads as "", the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkdtemp overwrites the six X in place, hence the writable buffer. The folder is made in /tmp
// whatever TMPDIR says, so the capture files of a Child do not show up inside a ScopedTempDir.
// Returns "" on failure.
std::string MakeTempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  char* p = mkdtemp(tmpl.data());
  return p ? std::string(p) : std::string();
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  const char* old = std::getenv("TMPDIR");
  // Remembered apart from the value, so that an unset TMPDIR is unset again later rather than left
  // as an empty one.
  had_tmpdir_ = old != nullptr;
  if (old) old_tmpdir_ = old;
  path_ = MakeTempDir("pt_test_");
  setenv("TMPDIR", path_.c_str(), 1);
}

ScopedTempDir::~ScopedTempDir() {
  if (had_tmpdir_) {
    setenv("TMPDIR", old_tmpdir_.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // increment(ec) replaces ++, which would throw; an error midway ends the loop and keeps the
  // names found so far. Subfolders are listed by name like files.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string HttpReply::header(const std::string& name) const {
  // RawHttp() stores the names in lower case, so any spelling of `name` matches. A missing header
  // and an empty one both give "".
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

HttpReply RawHttp(int port, const std::string& request,
                  std::chrono::milliseconds timeout) {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return reply;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the test process.
    ssize_t n =
        ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early (e.g. on a huge line)
    sent += static_cast<size_t>(n);
  }
  // One deadline covers the whole reply, so a server that sends a byte now and then cannot extend
  // it. The time spent connecting and sending is not counted.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Must be checked before poll(), which takes a negative timeout as "wait forever".
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.raw.append(buf, static_cast<size_t>(n));
    // A whole reply with a length: no need to wait for the server to close
    // (it keeps connections open after some errors).
    size_t end = reply.raw.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::string head = Lower(reply.raw.substr(0, end));
    // The leading line break ties the match to the start of a header line; the pattern is 17
    // characters long, hence cl + 17. With "HTTP/1.1 200 OK" and "Content-Length: 5", the head
    // ends at 34 and the reply is whole at 34 + 4 + 5 = 43 bytes.
    size_t cl = head.find("\r\ncontent-length:");
    if (cl != std::string::npos &&
        reply.raw.size() >= end + 4 + std::stoul(head.substr(cl + 17))) {
      break;
    }
  }
  ::close(fd);

  size_t head_end = reply.raw.find("\r\n\r\n");
  // Without a complete head, status stays 0, but raw still holds what came.
  if (head_end == std::string::npos) return reply;
  std::istringstream head(reply.raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code takes characters 9 to 11, so a line shorter than 12 has none.
  if (line.size() >= 12) reply.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps its last value.
    reply.headers[Lower(line.substr(0, colon))] = value;
  }
  // The body is left as received; chunked framing is not removed.
  reply.body = reply.raw.substr(head_end + 4);
  return reply;
}

HttpReply Request(int port, const std::string& method,
                  const std::string& target, const std::string& host,
                  const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: close\r\n";
  // A POST states its length even when that is 0, so the server can tell that no body follows.
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return RawHttp(port, req);
}

HttpReply Get(int port, const std::string& target) {
  return Request(port, "GET", target, "127.0.0.1:" + std::to_string(port));
}

Listener::Listener(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int yes = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd_, 16) != 0) {
    ::close(fd_);
    // Makes ok() false and keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
    return;
  }
  // Port 0 lets the kernel choose, so the real number has to be asked for.
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) {
  // The moved-from object no longer owns the socket and will not close it.
  o.fd_ = -1;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// Tries up to 200 random bases and returns 0 when none fits. Each probe is closed again at once,
// so the ports are found free but not reserved. With count 3 and base 41000 it probes 41000, 41001
// and 41002. A count above 5536 could run past port 65535.
int FreePortRun(int count) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> dist(20000, 60000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int base = dist(rng);
    bool all = true;
    for (int p = base; p < base + count && all; ++p) {
      Listener l(p);
      all = l.ok();
    }
    if (all) return base;
  }
  return 0;
}

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
  // Ignored before the limit drops, and restored only after the limit is lifted, so no write in
  // between can kill the process. An ignored signal stays ignored across exec, which covers the
  // children.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_;
  // Only the soft limit is lowered: it may not exceed the hard one, and keeping the hard one lets
  // an unprivileged process raise it again.
  small.rlim_cur = std::min(bytes, old_.rlim_max);
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &old_);
  std::signal(SIGXFSZ, old_handler_);
}

Child::Child(const std::vector<std::string>& argv,
             const std::vector<std::string>& extra_env) {
  static int counter = 0;
  std::string dir = MakeTempDir("pt_child_");
  out_path_ = dir + "/out" + std::to_string(++counter);
  err_path_ = dir + "/err" + std::to_string(counter);

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool overridden = false;
    for (const auto& x : extra_env) {
      // Compares the names up to and including '='. With "TMPDIR=/x" in extra_env, an inherited
      // "TMPDIR=/tmp" is dropped, so the child sees one value.
      if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) {
        overridden = true;
      }
    }
    if (!overridden) env_store.push_back(kv);
  }
  for (const auto& x : extra_env) env_store.push_back(x);
  std::vector<char*> envp;
  // The pointers refer into env_store, which must not grow from here until the spawn.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Input ends at once. Output goes to files, not pipes, so the child never blocks on an unread
  // pipe and Out() can read while it runs.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path. After a failure pid_ is -1,
  // Kill() does nothing and Wait() returns exit code -1.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  pid_ = pid;
}

Child::~Child() {
  // The child is ended and reaped first, so it no longer writes into the folder being removed.
  Kill();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(out_path_).parent_path(),
                              ec);
}

void Child::Kill() {
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    rusage usage{};
    ::wait4(pid_, &status_, 0, &usage);
    max_rss_kb_ = usage.ru_maxrss;
    reaped_ = true;
  }
}

std::string Child::Out() const { return ReadAll(out_path_); }

ProcessResult Child::Wait(std::chrono::milliseconds timeout) {
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && !reaped_) {
    rusage usage{};
    // Polls every 10 ms, since wait4 has no timeout of its own. Status and usage are kept in
    // members, so a later Wait() gives the same result.
    pid_t got = ::wait4(pid_, &status_, WNOHANG, &usage);
    if (got == pid_) {
      max_rss_kb_ = usage.ru_maxrss;
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Kill();
      // Overrides the status Kill() collected: a child that exits by itself just after the last
      // poll still counts as timed out.
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reaped_ && status_ != -1 && WIFEXITED(status_)) {
    r.exit_code = WEXITSTATUS(status_);
  }
  r.out = ReadAll(out_path_);
  r.err = ReadAll(err_path_);
  r.max_rss_kb = max_rss_kb_;
  return r;
}

ProcessResult Run(const std::vector<std::string>& argv,
                  const std::vector<std::string>& extra_env,
                  std::chrono::milliseconds timeout) {
  Child c(argv, extra_env);
  // The result holds copies of the output, made before the destructor of `c` deletes the files.
  return c.Wait(timeout);
}

std::string BinaryDir() {
  const char* d = std::getenv("PT_BINARY_DIR");
  // The variable wins over the built-in default, even when it is set but empty.
  return d ? d : PT_BINARY_DIR_DEFAULT;
}

std::string SourceDir() {
  const char* d = std::getenv("PT_SOURCE_DIR");
  return d ? d : PT_SOURCE_DIR_DEFAULT;
}

std::map<std::string, std::string> ReadFolder(const std::string& path) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // With the error_code overload, a folder that cannot be opened yields no entries instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    if (e.is_regular_file()) {
      files[e.path().filename().string()] = ReadAll(e.path().string());
    }
  }
  return files;
}

std::map<std::string, std::string> FuzzSeeds(const std::string& corpus) {
  const std::string dir = SourceDir() + "/fuzz/corpus/" + corpus;
  std::map<std::string, std::string> seeds = ReadFolder(dir);
  // ADD_FAILURE does not stop the test, so the caller goes on with an empty map.
  if (seeds.empty()) ADD_FAILURE() << "no seeds in " << dir;
  return seeds;
}

}  // namespace testing_util
