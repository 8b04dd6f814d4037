// The shared analysis cache, its folder, and the clean-up of cache folders
// that ended processes left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "base/clock.h"
#include "base/files.h"
#include "base/memory.h"
#include "pipeline/files.h"
#include "pipeline/pipeline.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCacheDirPrefix = "papertrim_cache_";
constexpr std::string_view kAliveName = "alive";

// Creates `dir` (mode 0700; its parent must exist), or accepts it when it is
// a folder of this user already. 0, or an errno-style code: a link or a
// file counts as not a folder.
int EnsureOwnFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return errno;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != ::geteuid()) return EPERM;
  return 0;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

AnalysisCache::AnalysisCache(std::string dir) : dir_(std::move(dir)) {}

AnalysisCache::Handle AnalysisCache::TakeLocked(const std::string& key,
                                                Entry& entry, bool from_cache) {
  ++entry.users;
  entry.last = base::Now();
  std::erase(order_, key);
  order_.push_back(key);
  return {entry.sh, key, from_cache};
}

AnalysisCache::Evicted::~Evicted() {
  if (analyses.empty()) return;
  analyses.clear();
  // An analysis holds the records of every picture of a package; what the
  // allocator keeps of them once they are freed goes back to the system.
  base::ReturnFreeMemory();
}

void AnalysisCache::EvictLocked(size_t keep_entries, size_t keep_idle,
                                Evicted& evicted) {
  while (true) {
    size_t idle = 0;
    for (const auto& [key, entry] : entries_) idle += entry.users == 0;
    if (entries_.size() <= keep_entries && idle <= keep_idle) return;
    // The least recent idle entry (a loop, not a predicate: the analysis
    // checks a lambda without the lock held here).
    auto victim = order_.begin();
    for (; victim != order_.end(); ++victim) {
      auto it = entries_.find(*victim);
      if (it != entries_.end() && it->second.users == 0) break;
    }
    if (victim == order_.end()) return;
    const std::string key = *victim;
    Entry& entry = entries_[key];
    if (!analysing_.contains(key)) ::unlink(entry.file.c_str());
    evicted.analyses.push_back(std::move(entry.sh));
    entries_.erase(key);
    order_.erase(victim);
  }
}

void AnalysisCache::EndAnalysisLocked(const std::string& key) {
  auto it = analysing_.find(key);
  if (it != analysing_.end() && --it->second <= 0) analysing_.erase(it);
}

base::Result<AnalysisCache::Handle> AnalysisCache::Acquire(
    const std::string& key, const std::string& input_path, std::string_view ext,
    int workers, const planner::ProgressFunc& progress, std::stop_token stop) {
  {
    base::MutexLock lock(&mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      return TakeLocked(key, it->second, /*from_cache=*/true);
    }
    ++analysing_[key];
  }

  const std::string copy = base::JoinPath(dir_, key + std::string(ext));
  bool created = false;
  base::Result<std::shared_ptr<const planner::Shared>> prepared;
  try {
    if (!FileExists(copy)) {
      if (int err = EnsureOwnFolder(dir_); err != 0) {
        base::MutexLock lock(&mu_);
        EndAnalysisLocked(key);
        return base::WrapFail(
            base::Error(fmt::format("mkdir {}: {}", dir_, std::strerror(err))),
            base::Say("job.cache_write_failed_prefix"));
      }
      if (auto copied = CopyFileAtomic(input_path, copy); !copied) {
        base::MutexLock lock(&mu_);
        EndAnalysisLocked(key);
        return base::WrapFail(copied.error(),
                              base::Say("job.cache_write_failed_prefix"));
      }
      created = true;
    }
    planner::Options opts;
    opts.input_path = copy;
    opts.workers = workers;
    opts.progress = progress;
    opts.stop = std::move(stop);
    prepared = planner::Prepare(opts);
  } catch (...) {
    base::MutexLock lock(&mu_);
    EndAnalysisLocked(key);
    throw;
  }

  Evicted evicted;  // destroyed after the lock is given up
  base::MutexLock lock(&mu_);
  EndAnalysisLocked(key);
  if (!prepared) {
    // The copy goes unless an entry owns it by now or another analysis of
    // the same content still reads it (that one deletes it if it fails too).
    if (created && !entries_.contains(key) && !analysing_.contains(key)) {
      ::unlink(copy.c_str());
    }
    return tl::unexpected(prepared.error());
  }
  if (auto it = entries_.find(key); it != entries_.end()) {
    // Another job analysed the same content meanwhile: share its analysis.
    return TakeLocked(key, it->second, /*from_cache=*/false);
  }
  // Room for the new entry: fewer than kCacheMaxIdleEntries before it.
  EvictLocked(kCacheMaxIdleEntries - 1, kCacheMaxIdleEntries - 1, evicted);
  Entry& entry = entries_[key];
  entry.sh = std::move(*prepared);
  entry.file = copy;
  order_.push_back(key);
  return TakeLocked(key, entry, /*from_cache=*/false);
}

void AnalysisCache::Release(const std::string& key) {
  Evicted evicted;  // destroyed after the lock is given up
  base::MutexLock lock(&mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  if (entry.users > 0) --entry.users;
  if (entry.users != 0) return;
  entry.last = base::Now();
  // Entries in use, however many, stay; of the idle ones the most recent
  // kCacheMaxIdleEntries do.
  EvictLocked(SIZE_MAX, kCacheMaxIdleEntries, evicted);
}

void AnalysisCache::Heartbeat() {
  if (EnsureOwnFolder(dir_) != 0) return;
  const std::string alive = base::JoinPath(dir_, kAliveName);
  // O_NOFOLLOW: whatever a link under the name points to stays untouched.
  base::UniqueFd fd(
      ::open(alive.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
             0600));
  if (!fd.valid()) return;
  base::WriteAll(fd.get(), base::FormatRFC3339(base::Now()));
}

std::vector<AnalysisCache::EntryInfo> AnalysisCache::Entries() const {
  base::MutexLock lock(&mu_);
  std::vector<EntryInfo> out;
  for (const auto& key : order_) {
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    out.push_back({key, it->second.file, it->second.users});
  }
  return out;
}

std::string DefaultCacheDir() {
  const std::string name =
      fmt::format("{}{}", kCacheDirPrefix, static_cast<long>(::getpid()));
  if (auto state = base::StateDir()) {
    // A fresh name every time: a folder left by an earlier process of the
    // same id is never taken over.
    if (auto made = base::MakeUniqueFolder(*state, name + "_")) return *made;
    return base::JoinPath(*state, name);
  }
  return base::JoinPath(base::StateDirPath(), name);
}

void RemoveOrphanCaches(const std::string& own_dir) {
  const std::string parent = fs::path(own_dir).parent_path().string();
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    const std::string dir = it->path().string();
    if (!name.starts_with(kCacheDirPrefix) || dir == own_dir) continue;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
  }
}

}  // namespace pipeline
