// Helpers shared by the tests: private temporary folders, raw HTTP over a
// real socket, and child processes.
#ifndef PAPERTRIM_TESTS_TESTING_TESTING_H_
#define PAPERTRIM_TESTS_TESTING_TESTING_H_

#include <sys/resource.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace base {
// In the tests, a text the program made equals a string when its Chinese
// words do (the tests hold today's texts), and prints as those words.
inline bool operator==(const Phrase& p, std::string_view zh) {
  return p.in(Lang::kZh) == zh;
}
inline void PrintTo(const Phrase& p, std::ostream* os) {
  *os << p.in(Lang::kZh);
}
inline std::ostream& operator<<(std::ostream& os, const Phrase& p) {
  return os << p.in(Lang::kZh);
}
}  // namespace base

namespace testing_util {

// A fresh folder that TMPDIR points to while the object lives; removed with
// its contents afterwards.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

// The names in `dir` (not its subfolders), sorted; none when it cannot be
// read.
std::vector<std::string> FilesIn(const std::string& dir);

// A full disk, for this process and the children it starts while the object
// lives: a write that would make a file larger than `bytes` fails with
// EFBIG (SIGXFSZ is ignored meanwhile). Restores both on destruction.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = nullptr;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;  // everything received
  std::string header(const std::string& name) const;
};

// Sends `request` as it is to 127.0.0.1:port and reads until the server
// closes the connection (or `timeout`). status stays 0 when nothing came.
HttpReply RawHttp(int port, const std::string& request,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// GET `target` with "Host: 127.0.0.1:<port>" and "Connection: close".
HttpReply Get(int port, const std::string& target);
// Any method, with the given Host header.
HttpReply Request(int port, const std::string& method,
                  const std::string& target, const std::string& host,
                  const std::string& body = "");

// A listening socket on 127.0.0.1, closed with the object.
class Listener {
 public:
  explicit Listener(int port);  // 0: any port
  ~Listener();
  Listener(Listener&& o) noexcept;
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The first port P such that P … P+count-1 are all free on 127.0.0.1,
// searched from a random point of a high range.
int FreePortRun(int count);

struct ProcessResult {
  int exit_code = -1;  // -1: killed or did not end in time
  std::string out;
  std::string err;
  // The largest resident size the child reached (the kernel's count, in
  // KiB; with the children it waited for), once it has ended; else 0.
  long max_rss_kb = 0;
};

// A running child process with its standard output and error captured.
class Child {
 public:
  Child(const std::vector<std::string>& argv,
        const std::vector<std::string>& extra_env);
  ~Child();  // kills the child if it still runs
  int pid() const { return pid_; }
  // Waits for the end; kills it after `timeout`.
  ProcessResult Wait(std::chrono::milliseconds timeout);
  // The standard output so far.
  std::string Out() const;
  void Kill();

 private:
  int pid_ = -1;
  std::string out_path_, err_path_;
  bool reaped_ = false;
  int status_ = 0;
  long max_rss_kb_ = 0;
};

// Runs a program to its end (killed after `timeout`).
ProcessResult Run(const std::vector<std::string>& argv,
                  const std::vector<std::string>& extra_env = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The build folder (executables) and the source folder, from the test
// environment.
std::string BinaryDir();
std::string SourceDir();

// The Chinese words of texts the program made, for the tests that hold
// them to today's texts.
inline const std::string& Zh(const base::Phrase& p) {
  return p.in(base::Lang::kZh);
}
inline std::vector<std::string> Zh(const std::vector<base::Phrase>& list) {
  std::vector<std::string> out;
  for (const base::Phrase& p : list) out.push_back(p.in(base::Lang::kZh));
  return out;
}

// name -> content of every regular file directly in the folder `path`;
// empty when the folder is missing or holds no file.
std::map<std::string, std::string> ReadFolder(const std::string& path);

// name -> content of every seed in fuzz/corpus/<corpus> of the source
// folder. Fails the running test (and returns nothing) when there is none:
// a replay that reads no seed must not pass.
std::map<std::string, std::string> FuzzSeeds(const std::string& corpus);

}  // namespace testing_util

#endif  // PAPERTRIM_TESTS_TESTING_TESTING_H_
