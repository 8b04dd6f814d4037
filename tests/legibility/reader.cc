/*
 * Gets text out of rendered pictures through an outside OCR process and scores it against a known
 * text. A picture is first saved under a hash of its size and gray pixels, and that key travels in
 * the job through ReadAll to Read. Read looks in memory, then in the cache folder, and starts a
 * process when neither has the answer. The worker threads share the map, the error list and the
 * run count under mu_, which is free while a process runs.
 */
#include "legibility/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "testing/office.h"
#include "testing/testing.h"

namespace legibility {
namespace {

namespace fs = std::filesystem;

// Two cores on the test machines; each Tesseract process runs one thread
// (OMP_THREAD_LIMIT=1 is about four times faster here than letting it
// spread), so two processes keep both busy without crowding each other.
constexpr int kReaders = 2;

// The caller passes in the running hash, so several buffers chain into one value; Save supplies
// the start value. The product wraps modulo 2^64, which is well defined for unsigned types.
uint64_t Fnv1a(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The lead byte gives the sequence length and the mask for its payload bits. For E3 80 82, n is 3,
// the mask 0x0F leaves 3, and two shifts by 6 give 0x3002. A sequence cut off by the end of the
// string yields the bits read so far.
std::u32string Utf32(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    for (int k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Serialises starting children: the helper that starts them keeps a plain
// static counter.
std::mutex& SpawnMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Reader::Reader(std::string work_dir, std::string cache_dir)
    : work_dir_(std::move(work_dir)),
      cache_dir_(std::move(cache_dir)),
      tesseract_(testing_util::FindProgram("tesseract")) {
  fs::create_directories(work_dir_);
  if (!cache_dir_.empty()) fs::create_directories(cache_dir_);
}

Rendering Reader::Save(const Raster& r, const std::string& label) {
  const std::vector<uint8_t> luma = Luma(r);
  uint64_t h = 14695981039346656037ull;
  // Hashing the size as well keeps a 2x8 and a 4x4 picture with the same 16 bytes apart.
  h = Fnv1a(h, &r.width, sizeof r.width);
  h = Fnv1a(h, &r.height, sizeof r.height);
  h = Fnv1a(h, luma.data(), luma.size());
  // The label is part of the file name but not of the key, so equal pictures saved under two
  // labels are two files sharing one reading.
  Rendering out{fmt::format("{}/{}-{:016x}.png", work_dir_, label, h), h};
  if (!fs::exists(out.path)) {
    WriteText(out.path,
              EncodePng(FromLuma(luma, r.width, r.height), PngColor::kGray));
  }
  return out;
}

std::string Reader::Read(const Job& job) {
  const std::pair<uint64_t, int> key{job.picture.key, job.psm};
  const std::string cached =
      cache_dir_.empty() ? ""
                         : fmt::format("{}/{:016x}-psm{}.txt", cache_dir_,
                                       key.first, key.second);
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  if (!cached.empty() && fs::exists(cached)) {
    std::string text = ReadText(cached);
    std::lock_guard lock(mu_);
    cache_[key] = text;
    return text;
  }
  std::unique_ptr<testing_util::Child> child;
  {
    // The lock covers just the start of the child. Waiting under it would make the two workers
    // take turns.
    std::lock_guard lock(SpawnMutex());
    child = std::make_unique<testing_util::Child>(
        std::vector<std::string>{tesseract_, job.picture.path, "-", "-l",
                                 "chi_sim", "--psm", std::to_string(job.psm),
                                 "-c", "thresholding_method=2"},
        std::vector<std::string>{"OMP_THREAD_LIMIT=1"});
  }
  const testing_util::ProcessResult r = child->Wait(std::chrono::seconds(300));
  std::lock_guard lock(mu_);
  ++runs_;
  // A failure is remembered in memory but not written to the cache folder, so a later run tries
  // the picture again.
  if (r.exit_code != 0) {
    errors_.push_back(fmt::format("tesseract on {} ended with {}: {}",
                                  job.picture.path, r.exit_code, r.err));
    cache_[key] = "";  // read as nothing; not tried again in this run
    return "";
  }
  cache_[key] = r.out;
  if (!cached.empty()) WriteText(cached, r.out);
  return r.out;
}

std::vector<std::string> Reader::ReadAll(const std::vector<Job>& jobs) {
  std::vector<std::string> out(jobs.size());
  if (tesseract_.empty()) return out;
  // Distinct pictures first, so that two threads never read the same one.
  std::vector<size_t> firsts;
  std::set<std::pair<uint64_t, int>> seen;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (seen.insert({jobs[i].picture.key, jobs[i].psm}).second)
      firsts.push_back(i);
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      // Each fetch_add hands out a different index, so no two workers take the same job. A worker
      // stops at its first index past the end.
      for (size_t k; (k = next.fetch_add(1)) < firsts.size();)
        Read(jobs[firsts[k]]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < jobs.size(); ++i)
    out[i] = Read(jobs[i]);  // all cached now
  return out;
}

std::u32string NormalizeForReading(std::string_view utf8) {
  std::u32string out;
  for (char32_t c : Utf32(utf8)) {
    if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' ||
        c == U'\v' || c == 0x3000 || c == 0xA0) {
      continue;
    }
    // This comes before the switch so that a full-width O (0xFF2F) becomes 0x4F and is then folded
    // to zero like a plain one.
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;  // full-width ASCII forms
    switch (c) {
      case 0x3002:  // 。
        c = U'.';
        break;
      case 0x3001:  // 、
        c = U',';
        break;
      case 0x201C:
      case 0x201D:
        c = U'"';
        break;
      case 0x2018:
      case 0x2019:
        c = U'\'';
        break;
      case 0x2013:
      case 0x2014:
        c = U'-';
        break;
      case 0x300A:
      case 0x3008:
        c = U'<';
        break;
      case 0x300B:
      case 0x3009:
        c = U'>';
        break;
      case 0x3010:
        c = U'[';
        break;
      case 0x3011:
        c = U']';
        break;
      case 0xA5:
      case 0xFFE5:
        c = U'Y';
        break;
      case U'O':
        c = U'0';
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

// Insertions count too, so the rate can exceed 1: truth "a" against reading "xyz" has distance 3
// and gives 3.
double CharErrorRate(std::string_view truth, std::string_view reading) {
  const std::u32string a = NormalizeForReading(truth),
                       b = NormalizeForReading(reading);
  if (a.empty()) return b.empty() ? 0 : 1;
  // Two rows of the distance table are enough, as a cell needs just its left, upper and upper-left
  // neighbours. After the swap the finished row is in prev, also on leaving the loop.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min(
          {prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
    }
    std::swap(prev, cur);
  }
  return static_cast<double>(prev[b.size()]) / static_cast<double>(a.size());
}

}  // namespace legibility
