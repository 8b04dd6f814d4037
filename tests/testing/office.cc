#include "testing/office.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "testing/testing.h"

extern char** environ;

namespace testing_util {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(200);
// Processor time that shows a quiet run is still at work (see StallLimits).
constexpr double kBusyCpu = 1.0;

// A child process leading a process group of its own. soffice is a script
// that starts oosplash, which starts soffice.bin: only the group reaches them
// all. When soffice.bin dies, oosplash can wait forever, so a run must be
// ended from outside.
class GroupChild {
 public:
  GroupChild(const std::vector<std::string>& argv,
             const std::vector<std::string>& extra_env,
             const std::string& output_path) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      bool overridden = false;
      for (const auto& x : extra_env) {
        if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) {
          overridden = true;
        }
      }
      if (!overridden) env_store.push_back(kv);
    }
    env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data()) != 0) {
      pid = -1;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    pid_ = pid;
  }
  GroupChild(const GroupChild&) = delete;
  GroupChild& operator=(const GroupChild&) = delete;
  ~GroupChild() { KillGroup(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // True once the leader has ended; `status` is its wait status. Whatever
  // it left running in its group is killed; the leader is reaped only
  // afterwards, so that the group id cannot have been reused meanwhile.
  bool Ended(int* status) {
    if (pid_ <= 0) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_) {
      return false;
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, status, 0);
    pid_ = -1;
    return true;
  }

  void KillGroup() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t CountEntries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// Processor time (user and system) of the processes of group `pgid` that
// still exist, with that of the children they have waited for, from /proc.
double GroupCpuSeconds(pid_t pgid) {
  static const double kTicks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != name.npos) {
      continue;
    }
    const std::string stat = ReadWhole(it->path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the command: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime ...
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (!fields || pgrp != pgid) continue;
    std::string skip;
    for (int i = 0; i < 8; ++i) fields >> skip;
    unsigned long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    fields >> utime >> stime >> cutime >> cstime;
    if (fields) {
      total += static_cast<double>(utime + stime + cutime + cstime) / kTicks;
    }
  }
  return total;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

namespace {

// Corpus files on which soffice spins until the stall limit ends it (seen
// in every run); a group that starts with one is not tried.
constexpr std::string_view kStallingFiles[] = {
    "closedxml_DrawingSizeInPx.xlsx",
};

bool KnownToStall(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  for (std::string_view bad : kStallingFiles) {
    if (name.size() >= bad.size() && name.compare(name.size() - bad.size(), bad.size(), bad) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

OfficeTools FindOfficeTools() {
  return {FindProgram("soffice"), FindProgram("pdfinfo")};
}

PdfBatch ConvertToPdf(const OfficeTools& tools,
                      const std::vector<std::vector<std::string>>& groups,
                      const std::string& out_dir, const std::string& work_dir,
                      StallLimits limits) {
  PdfBatch batch;
  fs::create_directories(out_dir);
  fs::create_directories(work_dir);
  const std::string out_abs = fs::absolute(out_dir).string();
  const std::string work_abs = fs::absolute(work_dir).string();
  std::vector<std::string> inputs, abs_inputs, pdfs;
  std::vector<size_t> group_of;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!groups[g].empty() && KnownToStall(groups[g].front())) {
      // Waiting for the stall limit would only confirm it, in every test.
      batch.failed.insert(batch.failed.end(), groups[g].begin(), groups[g].end());
      batch.output += "not tried (LibreOffice spins on it): " + groups[g].front() + "\n";
      continue;
    }
    for (const auto& in : groups[g]) {
      inputs.push_back(in);
      abs_inputs.push_back(fs::absolute(in).string());
      pdfs.push_back(out_abs + "/" + fs::path(in).stem().string() + ".pdf");
      group_of.push_back(g);
      std::error_code ec;  // no PDF of an earlier call may count
      fs::remove(pdfs.back(), ec);
    }
  }

  size_t next = 0;
  while (next < inputs.size()) {
    std::vector<std::string> argv = {
        tools.soffice,  "--headless",
        "--norestore",  "-env:UserInstallation=file://" + work_abs + "/profile",
        "--convert-to", "pdf",
        "--outdir",     out_abs};
    argv.insert(argv.end(), abs_inputs.begin() + static_cast<long>(next),
                abs_inputs.end());
    const std::string log =
        work_abs + "/soffice-" + std::to_string(batch.runs) + ".log";
    ++batch.runs;

    bool clean_exit = false;
    {
      GroupChild child(argv, {"HOME=" + work_abs}, log);
      if (!child.started()) {
        batch.output += "cannot start " + tools.soffice + "\n";
        break;
      }
      const pid_t pgid = child.pid();
      uintmax_t seen_log = 0;
      size_t seen_files = CountEntries(out_abs);
      double cpu_at_progress = 0;
      // The start of the current quiet spell in which the run used (almost)
      // no processor time.
      auto idle_from = Clock::now();
      double cpu_at_idle_from = 0;
      double run_cpu = 0;
      int status = 0;
      while (true) {
        if (child.Ended(&status)) {
          clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
          break;
        }
        std::this_thread::sleep_for(kPollInterval);
        const double cpu = GroupCpuSeconds(pgid);
        run_cpu = std::max(run_cpu, cpu);
        const uintmax_t log_size = SizeOf(log);
        const size_t files = CountEntries(out_abs);
        const auto now = Clock::now();
        const bool progress = log_size != seen_log || files != seen_files;
        if (progress) {
          seen_log = log_size;
          seen_files = files;
          cpu_at_progress = cpu;
        }
        if (progress || cpu - cpu_at_idle_from >= kBusyCpu ||
            cpu < cpu_at_idle_from) {
          idle_from = now;
          cpu_at_idle_from = cpu;
        }
        if (cpu < cpu_at_progress) cpu_at_progress = cpu;  // a process left
        if (cpu - cpu_at_progress > limits.busy.count() ||
            now - idle_from > limits.idle) {
          child.KillGroup();
          break;
        }
      }
      batch.cpu_seconds += run_cpu;
    }
    const std::string printed = ReadWhole(log);
    batch.output += printed;
    // soffice ends with 0 once it has tried every file, even when some
    // could not be loaded.
    if (clean_exit) break;

    // The run stopped early. Files are taken in order, and soffice names
    // each one as it starts to write it: the file after the last one named
    // or converted is where it stopped, unless the last one named is still
    // without its PDF.
    long last = static_cast<long>(next) - 1;
    for (size_t i = next; i < inputs.size(); ++i) {
      if (fs::exists(pdfs[i]) || printed.find("convert " + abs_inputs[i] +
                                              " -> ") != std::string::npos) {
        last = static_cast<long>(i);
      }
    }
    const size_t stuck = last >= static_cast<long>(next) &&
                                 !fs::exists(pdfs[static_cast<size_t>(last)])
                             ? static_cast<size_t>(last)
                             : static_cast<size_t>(last + 1);
    if (stuck >= inputs.size()) break;
    batch.stuck.push_back(inputs[stuck]);
    next = stuck + 1;
    while (next < inputs.size() && group_of[next] == group_of[stuck]) ++next;
  }

  for (size_t i = 0; i < inputs.size(); ++i) {
    if (fs::exists(pdfs[i])) {
      batch.pdf[inputs[i]] = pdfs[i];
    } else {
      batch.failed.push_back(inputs[i]);
    }
  }
  return batch;
}

PdfBatch ConvertToPdf(const OfficeTools& tools,
                      const std::vector<std::string>& inputs,
                      const std::string& out_dir, const std::string& work_dir,
                      StallLimits limits) {
  std::vector<std::vector<std::string>> groups;
  for (const auto& in : inputs) groups.push_back({in});
  return ConvertToPdf(tools, groups, out_dir, work_dir, limits);
}

int PdfPages(const OfficeTools& tools, const std::string& pdf) {
  auto r = Run({tools.pdfinfo, pdf});
  static const RE2 kPages(R"((?m)^Pages:\s+(\d+))");
  int pages = -1;
  if (!RE2::PartialMatch(r.out, kPages, &pages)) return -1;
  return pages;
}

}  // namespace testing_util
