// Download: the resumable, verified fetch of a release package.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "update/http.h"
#include "update/update.h"
#include "update/url.h"

namespace update {
namespace {

// Transient failures tolerated before giving up (the partial file stays).
constexpr int kMaxAttempts = 10;
// Partial files of earlier releases are swept after this long.
constexpr auto kStalePartAge = std::chrono::hours(24 * 7);
// Read size when re-hashing a partial file.
constexpr size_t kCopyBuffer = 65536;
// Longest package file name accepted: the partial file adds 14 bytes, and
// file systems stop at 255.
constexpr size_t kMaxFileNameBytes = 200;

// How one attempt failed; steers the retry loop.
enum class ErrKind {
  // Download deletes the partial file and returns this error at once.
  kHardError,       // the local side failed; retrying is pointless
  // The partial file goes, since its bytes cannot be trusted for a resume, and Download moves to a
  // source not yet marked bad without a pause.
  kBadSourceError,  // this source delivers something wrong
  // The partial file stays, so the next source continues where this one was dropped.
  kTooSlow,         // the speed probe found the source too slow
  // Download rotates to the next source after a pause, and resumes from whatever partial file is
  // left.
  kTransient,       // anything else; a later attempt may work
};
struct FetchError {
  ErrKind kind;
  base::Error err;
};
using FetchStatus = tl::expected<void, FetchError>;

tl::unexpected<FetchError> Fail(ErrKind kind, base::Phrase text) {
  return tl::unexpected(FetchError{kind, base::Error(std::move(text))});
}

// The speed probe of one attempt while sources are being compared.
struct SpeedProbe {
  // Time that must pass after the first body bytes before the speed is judged.
  std::chrono::milliseconds window;
  double min_speed;  // bytes per second
  // Stays 0 until the window has passed. Download reads it after a kTooSlow failure to rank the
  // sources.
  double measured = 0;
  bool passed = false;
};

// Reads errno, so it must be called before another system call can overwrite it.
std::string SysError(const char* what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// SysError's text, the same in every language: what the system said.
base::Phrase SysPhrase(const char* what, const std::string& path) {
  return base::Phrase::Same(SysError(what, path));
}

base::Phrase Interrupted() { return base::Say("update.download_interrupted"); }
base::Phrase Cancelled() { return base::Say("update.download_cancelled"); }

// Creates the missing parents first by recursing on the text before the last slash. For
// "/home/u/Downloads" it checks "/home/u", then "/home". An existing directory ends the recursion,
// and an existing non-directory is an error.
base::Status MkdirAll(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail("mkdir {}: {}", path, std::strerror(ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = MkdirAll(path.substr(0, slash));
    if (!parent) return parent;
  }
  // EEXIST is accepted because the folder may have appeared since the stat above, or already been
  // made by the recursion when the path ends in a slash.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail("{}", SysError("mkdir", path));
  }
  return {};
}

// The hash must cover the whole file, including bytes kept from earlier attempts. Letter case is
// ignored, so a digest written in capitals matches too.
FetchStatus VerifyDigest(base::Sha256& hash, const CheckAnswer& r) {
  if (base::EqualsIgnoreCaseASCII(hash.Hex(), r.sha256)) return {};
  return Fail(ErrKind::kBadSourceError,
              base::Say("update.download_digest_mismatch"));
}

HttpConfig DownloadConfig(const Settings& s) {
  HttpConfig c;
  c.ca_file = s.ca_file;
  c.connect_timeout = s.connect_timeout;
  c.tls_timeout = s.tls_timeout;
  c.header_timeout = s.header_timeout;
  c.body_idle_timeout = s.stall_time;
  // A redirect may lead only where a source itself could be.
  std::string base = s.download_base;
  // The base is captured by value, so the callback does not depend on the lifetime of the
  // settings.
  c.follow_redirect = [base](const std::string& url) {
    return url.starts_with(base) || IsAllowedMirror(url);
  };
  return c;
}

// Re-reads a partial file into `hash`. Returns the bytes present (0 after
// deleting an unreadable file), or the open error.
tl::expected<int64_t, FetchError> RehashPartial(const std::string& part,
                                                int64_t size,
                                                base::Sha256& hash) {
  // O_NOFOLLOW makes the open fail if a symbolic link sits at the partial file's name. The error
  // is transient and leaves the entry in place.
  base::UniqueFd fd(open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return tl::unexpected(
        FetchError{ErrKind::kTransient, base::Error(SysError("open", part))});
  }
  std::string buf(kCopyBuffer, '\0');
  int64_t count = 0;
  for (;;) {
    ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The caller passes a size above 0, so -1 can never match it and a read error takes the
      // deleting branch below.
      count = -1;
      break;
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    count += n;
  }
  // The count also differs when the file changed after the caller's stat. The hash is reset along
  // with the deletion, so that the caller can start from byte 0 with both empty.
  if (count != size) {
    unlink(part.c_str());
    hash.Reset();
    return 0;
  }
  return count;
}

// One transfer attempt from `source` into the partial file.
FetchStatus FetchInto(const Stop& stop, const CheckAnswer& r,
                      const std::string& source, const std::string& part,
                      int64_t limit, const Progress& progress,
                      SpeedProbe* probe, const Settings& s) {
  // Throughout the attempt, the hash and `present` describe the same bytes: those in the partial
  // file. A resume is only valid while they agree.
  base::Sha256 hash;
  int64_t present = 0;
  struct stat st;
  if (stat(part.c_str(), &st) == 0) {
    int64_t size = st.st_size;
    if (size > limit || (r.size > 0 && size > r.size)) {
      unlink(part.c_str());
    } else if (size > 0) {
      auto got = RehashPartial(part, size, hash);
      if (!got) return tl::unexpected(got.error());
      present = *got;
    }
  }
  // Reported before connecting, so resumed bytes show at once. The speed sampler in UpdateApi
  // takes its first report as the starting point and so does not count them as speed.
  if (progress) progress(present, r.size);
  // A partial file that is already complete needs no request, only the digest check.
  if (r.size > 0 && present == r.size) return VerifyDigest(hash, r);

  HttpConfig config = DownloadConfig(s);
  if (present > 0)
    config.headers.push_back(fmt::format("Range: bytes={}-", present));

  // The callbacks can only return false to stop the transfer, so they leave the reason here. It
  // takes precedence over the transfer's own outcome.
  std::optional<FetchError> failure;
  base::UniqueFd out;
  // The extra byte makes an oversized body detectable. With a limit of 1000 and 400 bytes present,
  // the budget is 601; reading all of it brings `present` to 1001, which fails the size check at
  // the end.
  int64_t budget = 0;      // bytes this attempt may read: limit - present + 1
  int64_t read_count = 0;  // bytes read in this attempt
  bool limit_reached = false;
  std::optional<SteadyTime> first_chunk;
  auto fail = [&failure](ErrKind kind, base::Phrase text) {
    failure = FetchError{kind, base::Error(std::move(text))};
    return false;
  };

  auto on_head = [&](const HttpHead& head) {
    int status = head.status;
    bool from_zero = present == 0;
    if (status == 206) {
      // Appending is correct only if the server continues exactly at `present`; another offset
      // would leave a gap or repeat bytes. The partial file is dropped so that the next attempt
      // asks for the whole package.
      auto start = ContentRangeStart(head.header("content-range"));
      if (!start || *start != present) {
        unlink(part.c_str());
        return fail(ErrKind::kTransient,
                    base::Say("update.resume_wrong_offset"));
      }
    } else if (status == 200) {
      if (present > 0) {  // the range was ignored: start over
        hash.Reset();
        present = 0;
        from_zero = true;
      }
    } else if (status == 416) {
      // The server cannot satisfy the requested range, so the partial file is of no use for
      // resuming and the next attempt starts from zero.
      unlink(part.c_str());
      return fail(ErrKind::kTransient, base::Say("update.resume_invalid"));
    } else if (status < 500) {
      // Covers the remaining statuses below 500, such as 404, where repeating the request is not
      // expected to help. From 500 up the failure counts as temporary.
      return fail(ErrKind::kBadSourceError,
                  base::Say("update.server_refused", status));
    } else {
      return fail(ErrKind::kTransient,
                  base::Say("update.server_unavailable", status));
    }
    // The file is opened only after the status is accepted, so an error page never reaches it.
    // O_TRUNC must accompany a restart, or old bytes would remain behind the new ones.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                (from_zero ? O_TRUNC : O_APPEND);
    out.reset(open(part.c_str(), flags, 0644));
    if (!out.valid()) return fail(ErrKind::kHardError, SysPhrase("open", part));
    // Computed here and not earlier, because a 200 answer may just have set `present` back to 0.
    budget = limit - present + 1;
    return true;
  };

  auto on_body = [&](std::string_view chunk) {
    int64_t room = budget - read_count;
    if (static_cast<int64_t>(chunk.size()) > room) {
      chunk = chunk.substr(0, static_cast<size_t>(room));
    }
    read_count += static_cast<int64_t>(chunk.size());
    if (!chunk.empty()) {
      SteadyTime now = SteadyClock::now();
      if (!first_chunk) first_chunk = now;
      // Written before it is hashed and counted, so a failed write is not included in either.
      if (!base::WriteAll(out.get(), chunk)) {
        return fail(ErrKind::kHardError, SysPhrase("write", part));
      }
      hash.Update(chunk);
      present += static_cast<int64_t>(chunk.size());
      if (progress) progress(present, r.size);
      // The speed is judged once per attempt; after passing, the source is not measured again in
      // that attempt.
      if (probe != nullptr && !probe->passed && probe->measured == 0) {
        // Timing starts at the first chunk, so connection time does not count against a source. If
        // 300,000 bytes have arrived 2.5 s after it, the speed is 120,000 bytes per second.
        double secs = std::chrono::duration<double>(now - *first_chunk).count();
        if (now - *first_chunk >= probe->window && secs > 0) {
          probe->measured = static_cast<double>(read_count) / secs;
          if (probe->measured < probe->min_speed) {
            out.reset();
            return fail(ErrKind::kTooSlow, base::Say("update.source_too_slow"));
          }
          probe->passed = true;
        }
      }
    }
    if (read_count >= budget) {
      limit_reached = true;  // as if the body ended here
      return false;
    }
    return true;
  };

  HttpResult res = HttpGet(stop, source, config, on_head, on_body);
  if (failure) return tl::unexpected(*failure);
  switch (res.outcome) {
    case HttpOutcome::kBuildFailed:
      return tl::unexpected(FetchError{ErrKind::kHardError, res.error});
    case HttpOutcome::kSendFailed:
      return Fail(ErrKind::kTransient, base::Say("update.cannot_connect"));
    case HttpOutcome::kReadFailed:
    case HttpOutcome::kStalled:
      out.reset();
      // A stall that coincides with a stop is reported as an interruption; Download then turns it
      // into the cancelled error.
      if (res.outcome == HttpOutcome::kStalled && !stop.Done()) {
        return Fail(ErrKind::kTransient, base::Say("update.no_data"));
      }
      return Fail(ErrKind::kTransient, Interrupted());
    case HttpOutcome::kStopped:
      // Reaching the budget also stops the transfer from on_body, but that counts as the end of
      // the body and goes on to the size check.
      if (!limit_reached) return Fail(ErrKind::kTransient, Interrupted());
      break;
    case HttpOutcome::kComplete:
      break;
  }
  // The end of the body (or of what the limit lets through).
  if (!out.valid()) return Fail(ErrKind::kTransient, Interrupted());
  // Flushes the data before Download renames the file to its final name. EINVAL means that the
  // file does not support syncing, which is tolerated.
  if (fsync(out.get()) != 0 && errno != EINVAL) {
    return Fail(ErrKind::kHardError, SysPhrase("sync", part));
  }
  // `release` gives up ownership first, so the descriptor is not closed a second time by its
  // destructor.
  if (close(out.release()) != 0) {
    return Fail(ErrKind::kHardError, SysPhrase("close", part));
  }
  if (present <= limit && (r.size <= 0 || present <= r.size)) {
    // A short body is no proof of a wrong source: the partial file stays and the next attempt asks
    // for the rest. With an unknown size, only the digest can tell.
    if (r.size > 0 && present < r.size) {
      return Fail(ErrKind::kTransient,
                  base::Say("update.download_ended_early"));
    }
    return VerifyDigest(hash, r);
  }
  return Fail(ErrKind::kBadSourceError,
              base::Say("update.download_size_mismatch"));
}

bool IsHex(std::string_view s) {
  for (char c : s) {
    // The cast matters: isxdigit is undefined for negative values, which a plain char may hold.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<int64_t> ContentRangeStart(std::string_view header) {
  if (header.size() >= 5 && header.starts_with("bytes"))
    header.remove_prefix(5);
  header = base::TrimSpace(header);
  size_t dash = header.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::string_view num = base::TrimSpace(header.substr(0, dash));
  bool negative = false;
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
    negative = num[0] == '-';
    num.remove_prefix(1);
  }
  if (num.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so `v` cannot overflow. At 922337203685477580 a next digit of 7
    // still fits in int64_t, while 8 is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (negative && v != 0) return std::nullopt;
  return v;
}

std::string UniquePath(const std::string& folder, const std::string& name) {
  std::string path = base::JoinPath(folder, name);
  struct stat st;
  // lstat: a dangling link counts as taken, so the rename never replaces it.
  if (lstat(path.c_str(), &st) != 0) return path;
  // Only the last extension is split off: "a.tar.gz" becomes "a.tar (1).gz", then "a.tar (2).gz".
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int64_t n = 1;; ++n) {
    path = base::JoinPath(folder, fmt::format("{} ({}){}", stem, n, ext));
    if (lstat(path.c_str(), &st) != 0) return path;
  }
}

void CleanStaleParts(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  // Sweeping is best effort: a folder that cannot be read does not fail the download.
  if (dir == nullptr) return;
  const auto cutoff = base::Now() - kStalePartAge;
  while (dirent* e = readdir(dir)) {
    std::string_view name(e->d_name);
    // 15 is the 10 bytes of the prefix plus the 5 of the suffix.
    if (name.size() < 15 || !name.starts_with("Papertrim_") ||
        !name.ends_with(".part")) {
      continue;
    }
    std::string path = base::JoinPath(folder, name);
    struct stat st;
    // lstat looks at the entry itself, so links and folders with a matching name are left alone.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = base::Clock::from_time_t(st.st_mtim.tv_sec);
    if (mtime < cutoff) unlink(path.c_str());
  }
  closedir(dir);
}

std::optional<std::string> PackageFileName(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return std::nullopt;
  std::string_view path = u->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(base::BaseNameOf(path));
}

// The name becomes part of a local path, so separators and the two dot names must be refused.
// Length is counted in bytes, and bytes from 0x80 up pass, which permits UTF-8 names.
bool ValidFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.size() > kMaxFileNameBytes) {
    return false;
  }
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

base::Result<std::string> Download(const Stop& stop, const CheckAnswer& r,
                                   const std::string& folder,
                                   const Progress& progress) {
  if (!r.has_update || r.url.empty() || r.sha256.empty()) {
    return base::Fail(base::Say("update.nothing_to_download"));
  }
  const Settings s = CurrentSettings();
  if (!r.url.starts_with(s.download_base))
    return base::Fail(base::Say("update.address_not_allowed"));
  auto name = PackageFileName(r.url);
  if (!name) return base::Fail("parse {}: invalid URL", base::Quote(r.url));
  if (!ValidFileName(*name))
    return base::Fail(base::Say("update.file_name_invalid"));
  // The digest prefix is part of the partial file's name: hex only.
  if (r.sha256.size() < 8 || !IsHex(std::string_view(r.sha256).substr(0, 8))) {
    return base::Fail(base::Say("update.nothing_to_download"));
  }
  if (auto made = MkdirAll(folder); !made) return tl::unexpected(made.error());
  CleanStaleParts(folder);

  // A size that is missing or above the maximum is not used as the limit; kMaxPackageSize takes
  // its place.
  const int64_t limit =
      r.size >= 1 && r.size <= kMaxPackageSize ? r.size : kMaxPackageSize;
  // The name depends on the package and its digest, not on the source, so sources can continue
  // each other's work. Digest "AB12CD34…" for "Papertrim_2.dmg" gives
  // "Papertrim_2.dmg.ab12cd34.part".
  const std::string part = base::JoinPath(
      folder,
      *name + "." + base::ToLowerASCII(r.sha256.substr(0, 8)) + ".part");

  std::vector<std::string> sources;
  for (const std::string& m : r.mirrors) {
    if (IsAllowedMirror(m)) sources.push_back(m);
  }
  // The main address comes after the mirrors and is added unconditionally, so the list is never
  // empty.
  sources.push_back(r.url);
  const size_t n = sources.size();
  std::vector<bool> bad(n, false);
  std::vector<std::optional<double>> speed(n);
  bool probing = n >= 2;
  size_t cur = 0;

  for (int attempt = 1;; ++attempt) {
    SpeedProbe probe{s.probe_window, s.probe_min_speed};
    auto got = FetchInto(stop, r, sources[cur], part, limit, progress,
                         probing ? &probe : nullptr, s);
    if (got) {
      // The free name is chosen only now, after verification. The rename stays within one folder,
      // so the finished file appears under its name in one step.
      std::string final_path = UniquePath(folder, *name);
      if (rename(part.c_str(), final_path.c_str()) != 0) {
        return base::Fail("{}", SysError("rename", part));
      }
      return final_path;
    }
    const FetchError& e = got.error();
    if (e.kind == ErrKind::kHardError) {
      unlink(part.c_str());
      return tl::unexpected(e.err);
    }
    if (e.kind == ErrKind::kBadSourceError) {
      unlink(part.c_str());
      bad[cur] = true;
      probing = false;
      std::optional<size_t> next;
      // Searches in a circle from the next source: with three sources and `cur` at 1, the order is
      // 2, 0, 1. The current one is already marked bad, so finding nothing means all are.
      for (size_t k = 1; k <= n; ++k) {
        size_t i = (cur + k) % n;
        if (!bad[i]) {
          next = i;
          break;
        }
      }
      if (!next) return tl::unexpected(e.err);
      cur = *next;
      continue;
    }
    if (stop.Done()) return base::Fail(Cancelled());
    // Slow and bad sources use up attempts too, since the loop counts every pass. The partial file
    // is kept, so a later call can resume it.
    if (attempt >= kMaxAttempts) {
      return base::Fail(base::Say("update.download_gave_up", e.err.phrase()));
    }
    if (e.kind == ErrKind::kTooSlow) {
      speed[cur] = probe.measured;
      bool all_measured = true;
      for (const auto& v : speed) all_measured = all_measured && v.has_value();
      // While a source is still unmeasured, the next one is tried at once. When all proved too
      // slow, say at 50, 80 and 60 KB/s, the second is chosen and probing ends, so that it is not
      // rejected again.
      if (!all_measured) {
        cur = (cur + 1) % n;
      } else {
        size_t fastest = 0;
        for (size_t i = 1; i < n; ++i) {
          if (*speed[i] > *speed[fastest]) fastest = i;
        }
        cur = fastest;
        probing = false;
      }
      continue;
    }
    if (n >= 2) cur = (cur + 1) % n;
    // A stop during the pause ends the download right away instead of starting another attempt.
    if (!stop.SleepFor(s.retry_pause)) return base::Fail(Cancelled());
  }
}

}  // namespace update
