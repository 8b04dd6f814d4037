// Everywhere but macOS: LibreOffice headless converts the file.
#ifndef __APPLE__

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "legacyconv/legacyconv.h"

extern char** environ;

namespace legacyconv {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kProgram = "soffice";
// How often a running conversion is checked for its end or its time limit.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// What the user reads when LibreOffice ran and made nothing: whatever it
// printed is about its own start-up as often as about the file, so the
// sentence says what to do instead; the log keeps the details.
tl::unexpected<base::Error> CouldNotOpen(std::string_view next_ext) {
  return base::Fail(base::Say("legacy.could_not_open", next_ext));
}

tl::unexpected<base::Error> CouldNotPrepare(const base::Error& cause) {
  return base::WrapFail(cause, base::Say("legacy.prepare_failed_prefix"));
}

// The executable `name` in a folder of PATH, or "". Empty and relative
// entries are skipped: the service's working folder is nobody's choice.
std::string FindInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = base::JoinPath(dir, name);
    struct stat st;
    if (dir.starts_with('/') && ::stat(candidate.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

// "file://" URL of an absolute path, every segment escaped.
std::string FileURL(std::string_view path) {
  std::string url = "file://";
  while (!path.empty()) {
    const size_t slash = path.find('/', 1);
    const std::string_view segment = path.substr(0, slash);
    url += '/';
    url += base::PathSegmentEscape(
        segment.substr(segment.starts_with('/') ? 1 : 0));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return url;
}

// The end of soffice's output on one line, cut at a character boundary.
std::string OutputTail(const std::string& log_path) {
  auto text = base::ReadFile(log_path);
  if (!text) return "";
  std::string out(base::TrimSpace(*text));
  if (out.size() > kLogTailBytes) {
    size_t start = out.size() - kLogTailBytes;
    while (start < out.size() &&
           (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) {
      ++start;
    }
    out = "…" + out.substr(start);
  }
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return out;
}

// A folder removed with everything in it unless it is kept.
class OwnedFolder {
 public:
  explicit OwnedFolder(std::string path) : path_(std::move(path)) {}
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  ~OwnedFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

struct RunOutcome {
  bool timed_out = false;
  int status = 0;  // wait status of the leader when it ended
};

// Runs `argv` as the leader of a new process group with stdin from
// /dev/null and stdout and stderr into `log_path`, inheriting no other
// descriptors. soffice is a script that starts oosplash, which starts
// soffice.bin; only the group reaches them all, so the whole group is killed
// at the time limit and whatever the leader leaves behind when it ends.
base::Result<RunOutcome> RunGroup(const std::vector<std::string>& argv,
                                  const std::string& log_path,
                                  std::chrono::milliseconds time_limit) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
#if defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The service's sockets and files must not live on in a stray office.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int err =
      ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    return base::Fail(
        base::Say("legacy.start_failed", argv[0], std::strerror(err)));
  }

  RunOutcome outcome;
  const auto deadline = SteadyClock::now() + time_limit;
  while (true) {
    siginfo_t info{};
    // WNOWAIT: the leader stays unreaped, so the group id cannot be reused
    // before the group is killed below.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      break;
    }
    if (SteadyClock::now() >= deadline) {
      outcome.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}

// `reason`, then ": " and the end of soffice's output if it printed any,
// into the caller's log.
void LogFailure(const ConvertOptions& options, std::string reason,
                const std::string& log_path) {
  if (!options.log) return;
  const std::string tail = OutputTail(log_path);
  if (!tail.empty()) reason += ": " + tail;
  options.log(reason);
}

std::string Seconds(std::chrono::milliseconds d) {
  return fmt::format("{:g}", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

ConverterState FindConverter() {
  return FindInPath(kProgram).empty() ? ConverterState::kNotInstalled
                                      : ConverterState::kReady;
}

base::Result<std::string> ConvertWithOptions(const std::string& path,
                                             std::string_view ext,
                                             const ConvertOptions& options) {
  const auto next_ext = LegacyExt(ext);
  if (!next_ext) return base::Fail(base::Say("legacy.not_legacy_ext", ext));
  const std::string soffice = FindInPath(kProgram);
  if (soffice.empty()) return base::Fail(kNotInstalledText);

  std::error_code ec;
  const std::string source = fs::absolute(path, ec).string();
  if (ec || !fs::is_regular_file(source, ec)) {
    return CouldNotPrepare(base::Error(base::Say("legacy.read_failed", path)));
  }

  // In the private state folder, made 0700 as every folder of the user's
  // documents: the converted document lies here until the intake takes it,
  // and the service's start removes what a crash left.
  auto state = base::StateDir();
  if (!state) return CouldNotPrepare(state.error());
  auto made = base::MakeUniqueFolder(*state, kFolderPrefix);
  if (!made) return CouldNotPrepare(made.error());
  OwnedFolder folder(*made);
  // soffice names its output after its input and may pick the import filter
  // by the extension, while the upload lies under another name: it reads a
  // link named after the real format.
  const std::string work = base::JoinPath(folder.path(), "work");
  const std::string link = base::JoinPath(work, "input" + std::string(ext));
  if (::mkdir(work.c_str(), 0700) != 0 ||
      ::symlink(source.c_str(), link.c_str()) != 0) {
    return CouldNotPrepare(base::Error(std::strerror(errno)));
  }
  const std::string log_path = base::JoinPath(work, "soffice.log");
  const std::vector<std::string> argv = {
      soffice,
      "--headless",
      "--norestore",
      "--nologo",
      "--nodefault",
      "--nolockcheck",
      "-env:UserInstallation=" + FileURL(base::JoinPath(work, "profile")),
      "--convert-to",
      std::string(next_ext->substr(1)),
      "--outdir",
      folder.path(),
      link,
  };
  auto ran = RunGroup(argv, log_path, options.time_limit);
  if (!ran) return CouldNotPrepare(ran.error());
  const std::string output =
      base::JoinPath(folder.path(), "input" + std::string(*next_ext));
  if (ran->timed_out) {
    LogFailure(options,
               fmt::format("soffice 超过 {} 秒未完成，已终止",
                           Seconds(options.time_limit)),
               log_path);
    return base::Fail(
        base::Say("legacy.timed_out", Seconds(options.time_limit), *next_ext));
  }
  const int status = ran->status;
  if (WIFSIGNALED(status)) {
    LogFailure(options, fmt::format("soffice 被信号 {} 终止", WTERMSIG(status)),
               log_path);
    return CouldNotOpen(*next_ext);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    LogFailure(options, fmt::format("soffice 退出码 {}", WEXITSTATUS(status)),
               log_path);
    return CouldNotOpen(*next_ext);
  }
  // soffice also ends with 0 when it could not load the file.
  if (fs::file_size(output, ec) == 0 || ec) {
    LogFailure(options, fmt::format("soffice 未生成{}文件", *next_ext),
               log_path);
    return CouldNotOpen(*next_ext);
  }
  fs::remove_all(work, ec);
  folder.Keep();
  return output;
}

}  // namespace legacyconv

#endif  // !__APPLE__
