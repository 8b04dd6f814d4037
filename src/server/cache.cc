#include "server/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/files.h"

namespace server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCacheDirPrefix = "papertrim_cache_";
constexpr std::string_view kAliveName = "alive";
// A live process renews its heartbeat every 10 minutes; one this old belongs
// to a process that has ended.
constexpr auto kAliveMaxAge = std::chrono::minutes(30);
// A folder without a heartbeat (its process died before writing one) is left
// alone this long, in case its process is just starting.
constexpr auto kNoAliveMaxAge = std::chrono::hours(1);
constexpr size_t kCopyBufferBytes = 1 << 20;

struct cacheEntry {
  std::shared_ptr<const planner::Shared> sh;
  std::string file;
  int64_t users = 0;
  base::TimePoint last;
};

std::mutex cacheMu;
std::map<std::string, cacheEntry> sharedCache;  // guarded by cacheMu
std::vector<std::string> cacheOrder;            // guarded by cacheMu
// Analyses in progress per key (guarded by cacheMu). Their private copy is
// the file an entry for the same key would own, so neither eviction nor a
// failed analysis deletes it while another analysis still reads it.
std::map<std::string, int> analysing;

std::string SysError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// REQUIRES: cacheMu held.
void touchOrder(const std::string& key) {
  std::erase(cacheOrder, key);
  cacheOrder.push_back(key);
}

// REQUIRES: cacheMu held.
SharedHandle takeLocked(const std::string& key, cacheEntry& entry, bool from_cache) {
  ++entry.users;
  entry.last = base::Now();
  touchOrder(key);
  return {entry.sh, key, from_cache};
}

// One analysis of `key` in progress (counted in `analysing` by the caller);
// the count drops when EndLocked is called or, if the analysis ends in a
// fault, when the mark goes out of scope.
class AnalysisMark {
 public:
  explicit AnalysisMark(const std::string& key) : key_(key) {}
  AnalysisMark(const AnalysisMark&) = delete;
  AnalysisMark& operator=(const AnalysisMark&) = delete;
  ~AnalysisMark() {
    if (!active_) return;
    std::lock_guard lock(cacheMu);
    EndLocked();
  }
  // REQUIRES: cacheMu held.
  void EndLocked() {
    if (!active_) return;
    active_ = false;
    auto it = analysing.find(key_);
    if (it != analysing.end() && --it->second <= 0) analysing.erase(it);
  }

 private:
  const std::string& key_;
  bool active_ = true;
};

// Creates `path` and its missing parents with mode 0755.
base::Status MakeFolders(const std::string& path) {
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') continue;
    const std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return base::Fail("{}", SysError("mkdir", prefix, errno));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail("{}", SysError("mkdir", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail("{}", SysError("mkdir", path, ENOTDIR));
  return {};
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::TimePoint ModTime(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& ts = st.st_mtimespec;
#else
  const struct timespec& ts = st.st_mtim;
#endif
  return base::TimePoint(std::chrono::duration_cast<base::Clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Copies everything from `in` to `out`; errno-style code on failure.
int CopyFd(int in, int out) {
  std::vector<char> buf(kCopyBufferBytes);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (!base::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return errno != 0 ? errno : EIO;
    }
  }
}

// REQUIRES: cacheMu held.
void evictLocked() {
  while (sharedCache.size() >= kCacheMaxIdleEntries) {
    auto victim = std::find_if(cacheOrder.begin(), cacheOrder.end(), [](const std::string& k) {
      auto it = sharedCache.find(k);
      return it != sharedCache.end() && it->second.users == 0;
    });
    if (victim == cacheOrder.end()) return;
    const std::string key = *victim;
    if (!analysing.contains(key)) ::unlink(sharedCache[key].file.c_str());
    sharedCache.erase(key);
    cacheOrder.erase(victim);
  }
}

}  // namespace

std::string cacheDir() {
  return base::JoinPath(base::TempDir(),
                        fmt::format("papertrim_cache_{}", static_cast<long>(::getpid())));
}

base::Result<SharedHandle> acquireShared(const std::string& key, const std::string& inputPath,
                                         int workers, const planner::ProgressFunc& progress) {
  {
    std::lock_guard lock(cacheMu);
    if (auto it = sharedCache.find(key); it != sharedCache.end()) {
      return takeLocked(key, it->second, /*from_cache=*/true);
    }
    ++analysing[key];
  }
  AnalysisMark mark(key);

  const std::string copy = base::JoinPath(cacheDir(), key + ".docx");
  bool created = false;
  if (!FileExists(copy)) {
    if (auto copied = copyFileAtomic(inputPath, copy); !copied) {
      return base::WrapFail(copied.error(), "写分析缓存失败: ");
    }
    created = true;
  }

  planner::Options opts;
  opts.InputPath = copy;
  opts.Workers = workers;
  opts.Progress = progress;
  auto prepared = planner::Prepare(opts);

  std::lock_guard lock(cacheMu);
  mark.EndLocked();
  if (!prepared) {
    // The copy goes unless an entry owns it by now or another analysis of
    // the same content still reads it (that one deletes it if it fails too).
    if (created && !sharedCache.contains(key) && !analysing.contains(key)) {
      ::unlink(copy.c_str());
    }
    return tl::unexpected(prepared.error());
  }
  if (auto it = sharedCache.find(key); it != sharedCache.end()) {
    // Another job analysed the same content meanwhile: share its analysis.
    return takeLocked(key, it->second, /*from_cache=*/false);
  }
  evictLocked();
  cacheEntry& entry = sharedCache[key];
  entry.sh = std::move(*prepared);
  entry.file = copy;
  cacheOrder.push_back(key);
  SharedHandle handle = takeLocked(key, entry, /*from_cache=*/false);
  return handle;
}

void releaseShared(const std::string& key) {
  std::lock_guard lock(cacheMu);
  auto it = sharedCache.find(key);
  if (it == sharedCache.end()) return;
  cacheEntry& entry = it->second;
  if (entry.users > 0) --entry.users;
  if (entry.users == 0) entry.last = base::Now();
}

void heartbeatCache() {
  const std::string dir = cacheDir();
  if (!MakeFolders(dir)) return;
  const std::string alive = base::JoinPath(dir, kAliveName);
  base::UniqueFd fd(::open(alive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return;
  base::WriteAll(fd.get(), base::FormatRFC3339(base::Now()));
}

void cleanupOldCache() {
  const base::TimePoint now = base::Now();
  const base::TimePoint t1 = now - kNoAliveMaxAge;
  const base::TimePoint t2 = now - kAliveMaxAge;
  std::error_code ec;
  fs::directory_iterator it(base::TempDir(), ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kCacheDirPrefix)) continue;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string dir = it->path().string();
    struct stat st;
    bool stale = false;
    if (::stat(base::JoinPath(dir, kAliveName).c_str(), &st) == 0) {
      stale = ModTime(st) <= t2;
    } else if (::lstat(dir.c_str(), &st) == 0) {
      stale = ModTime(st) < t1;
    }
    if (stale) {
      std::error_code rm_ec;
      fs::remove_all(it->path(), rm_ec);
    }
  }
}

base::Status copyFileAtomic(const std::string& src, const std::string& dst) {
  if (auto made = MakeFolders(ParentOf(dst)); !made) return made;
  std::string tmp = dst + ".partXXXXXX";
  base::UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!out.valid()) return base::Fail("{}", SysError("open", tmp, errno));

  auto fail = [&tmp](std::string message) {
    ::unlink(tmp.c_str());
    return base::Fail("{}", message);
  };
  {
    base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return fail(SysError("open", src, errno));
    if (int err = CopyFd(in.get(), out.get()); err != 0) {
      return fail(SysError("copy", src, err));
    }
  }
  if (::fsync(out.get()) != 0) return fail(SysError("sync", tmp, errno));
  if (::close(out.release()) != 0) return fail(SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    return fail(fmt::format("rename {} {}: {}", tmp, dst, std::strerror(errno)));
  }
  return {};
}

std::vector<CacheEntryInfo> cacheEntriesForTesting() {
  std::lock_guard lock(cacheMu);
  std::vector<CacheEntryInfo> out;
  for (const auto& key : cacheOrder) {
    auto it = sharedCache.find(key);
    if (it == sharedCache.end()) continue;
    out.push_back({key, it->second.file, it->second.users});
  }
  return out;
}

void ResetCacheForTesting() {
  std::lock_guard lock(cacheMu);
  sharedCache.clear();
  cacheOrder.clear();
  analysing.clear();
}

}  // namespace server
