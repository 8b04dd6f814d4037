// The shared analysis cache: the finished analysis (planner::Shared) of
// recently processed content, keyed by the SHA-256 of the upload, so that a
// second job on the same file starts compressing at once.
//
// An analysis keeps referring to its package file (the preset runs read it
// again), so every entry owns a private copy of the analysed file in the
// cache folder of this process, "papertrim_cache_<pid>" under the temporary
// folder. A heartbeat file "alive" in that folder marks it as in use; each
// start removes the folders that ended processes left behind.
//
//   auto got = server::acquireShared(key, input_path, 0, progress);
//   if (!got) return fail(got.error());
//   ... got->sh->RunOne(...) ...
//   server::releaseShared(got->key);
//
// Capacity: before a new entry is added, idle entries (no job using them) are
// evicted, least recently taken first, until fewer than 2 remain. Entries in
// use are never evicted. Entries live in memory only; the process never
// deletes its own cache folder.
//
// All functions are thread-safe. The cache lock covers only map and list
// work, never a copy or an analysis, and no log line is written under it.
#ifndef PAPERTRIM_SERVER_CACHE_H_
#define PAPERTRIM_SERVER_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "planner/planner.h"

namespace server {

// Entries kept when idle: the cache evicts down to fewer than this many
// before adding one.
inline constexpr size_t kCacheMaxIdleEntries = 2;

struct SharedHandle {
  std::shared_ptr<const planner::Shared> sh;  // never null on success
  std::string key;                            // give back with releaseShared
  bool fromCache = false;  // true: taken from the cache as it stood (no
                           // copy, no analysis, no progress reported)
};

// The analysis of content `key` (lower-case hex SHA-256 of `inputPath`),
// taken from the cache or made now: `inputPath` is copied to
// cacheDir()/<key>.docx (if not there yet) and planner::Prepare runs on that
// copy with `workers` (0: Prepare's own choice) and `progress` (may be
// empty). Every success takes one use that the caller gives back with
// releaseShared(handle.key).
// Errors: "写分析缓存失败: " + cause (wrapping it) when the copy fails;
// Prepare's error unchanged when the analysis fails (its copy is then deleted
// unless another job's entry uses it).
base::Result<SharedHandle> acquireShared(const std::string& key,
                                         const std::string& inputPath, int workers,
                                         const planner::ProgressFunc& progress);

// Gives one use of `key` back. The entry and its copy stay for later jobs.
// Unknown keys are ignored.
void releaseShared(const std::string& key);

// The cache folder of this process: TempDir()/papertrim_cache_<pid>.
std::string cacheDir();

// Creates the cache folder (0755) if needed and writes "alive" (0644) with
// the current local time in RFC 3339. Fails silently.
void heartbeatCache();

// Deletes folders "papertrim_cache_*" under the temporary folder that are
// stale: with an "alive" file 30 minutes old or older, or without a readable
// "alive" and themselves modified more than 1 hour ago. Fails silently.
void cleanupOldCache();

// Copies `src` to `dst` so that readers of `dst` see either no file or a
// complete one: the parent folder is created (0755), the bytes go to a new
// file "<dst>.part<random>" (0600), flushed to disk and renamed over `dst`.
// On failure the temporary file is deleted and the system's error returned.
base::Status copyFileAtomic(const std::string& src, const std::string& dst);

// Tests only: a snapshot of the cache and a reset to empty.
struct CacheEntryInfo {
  std::string key;
  std::string file;
  int64_t users = 0;
};
// Entries in order from least to most recently taken.
std::vector<CacheEntryInfo> cacheEntriesForTesting();
// Forgets every entry (their copies stay on disk).
void ResetCacheForTesting();

}  // namespace server

#endif  // PAPERTRIM_SERVER_CACHE_H_
