// The memory of the real programs under hostile packages (the large ones of
// fuzz/make_package_seeds.py, made with python3): the service as a process,
// fed over a real socket each package alone in mode "all" and then three at
// once, its resident size sampled from /proc every 100 ms; and
// papertrim-cli on the cut-short JPEG. Every job must end, done or with a
// Chinese message, within 5 minutes; the service must stay under 1.5 GB
// and come back under 400 MB within a minute after the last job;
// papertrim-cli must stay under 1 GB. The figures are printed for the
// record.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "re2/re2.h"
#include "testing/office.h"
#include "testing/testing.h"

namespace app {
namespace {

using testing_util::Child;
using testing_util::ScopedTempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The limits in decimal units, in KiB as /proc counts: what a laptop user
// reads in a task manager. The memory budget itself is 1 GiB by default.
constexpr long kServicePeakKB = 1'500'000'000 / 1024;
constexpr long kServiceSettledKB = 400'000'000 / 1024;
constexpr long kCliPeakKB = 1'000'000'000 / 1024;
constexpr auto kJobLimit = 5min;
constexpr auto kSettleLimit = 60s;
constexpr auto kSampleEvery = 100ms;

// Each package alone, then these three at once.
const std::vector<std::string> kAlone = {
    "truncjpeg", "png4", "picbomb", "bigxml", "storedxml", "rels10", "keptpic"};
const std::vector<std::string> kTogether = {"truncjpeg", "png4", "picbomb"};

// Writes the packages `names` as DIR/<name>.docx with the shared generator.
void MakePackages(const std::string& dir,
                  const std::vector<std::string>& names) {
  const std::string python = testing_util::FindProgram("python3");
  ASSERT_FALSE(python.empty()) << "python3 makes the packages of this test";
  std::vector<std::string> argv = {
      python, testing_util::SourceDir() + "/fuzz/make_package_seeds.py",
      "--large", dir};
  argv.insert(argv.end(), names.begin(), names.end());
  testing_util::ProcessResult r = testing_util::Run(argv, {}, 2min);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when the
// process is gone.
long StatusKB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Samples a process's resident size every 100 ms on a thread of its own.
class RssSampler {
 public:
  explicit RssSampler(int pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const long kb = StatusKB(pid, "VmRSS");
            long peak = peak_kb_.load();
            while (kb > peak && !peak_kb_.compare_exchange_weak(peak, kb)) {
            }
            std::this_thread::sleep_for(kSampleEvery);
          }
        }) {}

  // The largest sample since the last call (or the start).
  long TakePeakKB() { return peak_kb_.exchange(0); }

 private:
  std::atomic<long> peak_kb_{0};
  std::jthread thread_;  // last: stopped and joined before the counter goes
};

// True when `text` holds a Chinese character.
bool HasChinese(const std::string& text) {
  return RE2::PartialMatch(text, R"(\p{Han})");
}

// The real service in a private temporary folder, on a port the system
// picks.
class HostileMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = tmp_.path() + "/in";
    service_ = std::make_unique<Child>(
        std::vector<std::string>{testing_util::BinaryDir() + "/papertrim",
                                 "-port", "0", "-nobrowser"},
        std::vector<std::string>{"TMPDIR=" + tmp_.path(),
                                 "HOME=" + tmp_.path()});
    const auto deadline = Clock::now() + 20s;
    while (
        Clock::now() < deadline &&
        !RE2::PartialMatch(service_->Out(), R"(127\.0\.0\.1:(\d+))", &port_)) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(port_, 0) << service_->Out();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_connection_timeout(10s);
    client_->set_read_timeout(2min);
    client_->set_write_timeout(2min);
  }

  // One upload, as the page posts it: the file, then mode "all". The file
  // is streamed from disk (one package is 300 MB).
  struct Upload {
    std::string name;
    std::string id;  // "" when refused
    Clock::time_point start, end;
    bool ended = false;
    int made = 0;         // results made
    std::string outcome;  // the job's or the refusal's messages
  };
  Upload Submit(const std::string& name) {
    Upload u{.name = name, .start = Clock::now()};
    const std::string boundary = "----PapertrimHostileMemory7MA4YWxk";
    const std::string head =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
        name +
        ".docx\"\r\nContent-Type: application/"
        "vnd.openxmlformats-officedocument.wordprocessingml.document\r\n\r\n";
    const std::string tail = "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; "
                             "name=\"mode\"\r\n\r\nall\r\n--" +
                             boundary + "--\r\n";
    std::ifstream file(in_ + "/" + name + ".docx", std::ios::binary);
    file.seekg(0, std::ios::end);
    if (!file) {
      ADD_FAILURE() << name << ": no package";
      return u;
    }
    const size_t file_size = static_cast<size_t>(file.tellg());
    const size_t total = head.size() + file_size + tail.size();
    std::vector<char> buffer(1 << 16);
    auto result = client_->Post(
        "/api/compress", total,
        [&](size_t offset, size_t length, httplib::DataSink& sink) {
          if (offset < head.size()) {
            return sink.write(head.data() + offset, head.size() - offset);
          }
          if (offset >= head.size() + file_size) {
            const size_t at = offset - head.size() - file_size;
            return sink.write(tail.data() + at, tail.size() - at);
          }
          const size_t n = std::min(
              {length, buffer.size(), head.size() + file_size - offset});
          file.seekg(static_cast<std::streamoff>(offset - head.size()));
          file.read(buffer.data(), static_cast<std::streamsize>(n));
          return file.good() && sink.write(buffer.data(), n);
        },
        "multipart/form-data; boundary=" + boundary);
    u.end = Clock::now();
    if (!result) {
      ADD_FAILURE() << name << ": the upload failed: "
                    << httplib::to_string(result.error());
      return u;
    }
    const nlohmann::json reply =
        nlohmann::json::parse(result->body, nullptr, false);
    if (reply.is_object() && reply.value("ok", false)) {
      u.id = reply.value("id", "");
    } else {
      // A refusal at the intake is an end too, if it says why in Chinese.
      u.ended = true;
      u.outcome = reply.is_object() ? reply.value("error", "") : result->body;
      EXPECT_TRUE(HasChinese(u.outcome)) << name << ": " << result->body;
    }
    return u;
  }

  // Whether the job of `u` has ended; when it has, checks that it ended
  // well or with Chinese messages and keeps them in u.outcome.
  bool Ended(Upload& u) {
    auto result = client_->Get("/api/jobs/" + u.id);
    if (!result || result->status != 200) return false;
    const nlohmann::json job =
        nlohmann::json::parse(result->body, nullptr, false);
    if (!job.is_object() || !job.value("done", false)) return false;
    u.ended = true;
    u.end = Clock::now();
    std::vector<std::string> said;
    if (!job.value("error", "").empty()) said.push_back(job["error"]);
    if (job.contains("results") && job["results"].is_array()) {
      for (const auto& r : job["results"]) {
        if (r.contains("error")) {
          said.push_back(r["error"]);
        } else {
          EXPECT_FALSE(r.value("dlUrl", "").empty())
              << u.name << ": a result neither made nor failed: " << r.dump();
          ++u.made;
        }
      }
    }
    for (const std::string& s : said) {
      EXPECT_TRUE(HasChinese(s)) << u.name << ": " << s;
      if (u.outcome.find(s) == std::string::npos) {
        u.outcome += (u.outcome.empty() ? "" : " | ") + s;
      }
    }
    return true;
  }

  // Uploads `names` one after another, waits for every job to end and
  // prints the phase's peak and each job's time and outcome. Returns false
  // when a job did not end within the limit.
  bool Phase(const std::vector<std::string>& names, RssSampler& rss) {
    rss.TakePeakKB();
    std::vector<Upload> uploads;
    for (const std::string& name : names) uploads.push_back(Submit(name));
    const auto deadline = Clock::now() + kJobLimit;
    bool all = false;
    while (!all && Clock::now() < deadline) {
      all = true;
      for (Upload& u : uploads) {
        if (!u.ended && !u.id.empty() && !Ended(u)) all = false;
      }
      if (!all) std::this_thread::sleep_for(kSampleEvery);
    }
    const long peak =
        std::max(rss.TakePeakKB(), StatusKB(service_->pid(), "VmRSS"));
    fmt::print("phase [{}]: peak RSS {} MiB\n", fmt::join(names, " "),
               peak / 1024);
    for (const Upload& u : uploads) {
      const double seconds =
          std::chrono::duration<double>(u.end - u.start).count();
      fmt::print(
          "  {:<10} {:6.1f} s  {}\n", u.name, seconds,
          u.ended ? fmt::format("{} made {}", u.made, u.outcome.substr(0, 300))
                  : "did not end");
      EXPECT_TRUE(u.ended) << u.name << " did not end within 5 minutes";
    }
    std::fflush(stdout);
    EXPECT_LT(peak, kServicePeakKB) << fmt::format("{}", fmt::join(names, " "));
    last_end_ = Clock::now();
    return std::all_of(uploads.begin(), uploads.end(),
                       [](const Upload& u) { return u.ended; });
  }

  ScopedTempDir tmp_;
  std::string in_;
  std::unique_ptr<Child> service_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  Clock::time_point last_end_;
};

TEST_F(HostileMemoryTest, ServiceStaysWithinItsMemory) {
  ASSERT_NO_FATAL_FAILURE(MakePackages(in_, kAlone));
  RssSampler rss(service_->pid());
  for (const std::string& name : kAlone) {
    ASSERT_TRUE(Phase({name}, rss));
  }
  ASSERT_TRUE(Phase(kTogether, rss));

  // The kernel's own high-water mark catches what sampling missed.
  const long hwm = StatusKB(service_->pid(), "VmHWM");
  fmt::print("service high-water mark: {} MiB\n", hwm / 1024);
  EXPECT_LT(hwm, kServicePeakKB);

  long rss_kb = StatusKB(service_->pid(), "VmRSS");
  while (rss_kb >= kServiceSettledKB &&
         Clock::now() - last_end_ < kSettleLimit) {
    std::this_thread::sleep_for(kSampleEvery);
    rss_kb = StatusKB(service_->pid(), "VmRSS");
  }
  fmt::print("after the last job: RSS {} MiB after {:.1f} s\n", rss_kb / 1024,
             std::chrono::duration<double>(Clock::now() - last_end_).count());
  std::fflush(stdout);
  EXPECT_LT(rss_kb, kServiceSettledKB);
  EXPECT_GT(rss_kb, 0) << "the service is gone";
}

TEST(HostileMemoryCliTest, CutShortJpeg) {
  ScopedTempDir tmp;
  ASSERT_NO_FATAL_FAILURE(MakePackages(tmp.path(), {"truncjpeg"}));
  const auto start = Clock::now();
  testing_util::ProcessResult r = testing_util::Run(
      {testing_util::BinaryDir() + "/papertrim-cli", "-mode", "all", "-o",
       tmp.path() + "/out", tmp.path() + "/truncjpeg.docx"},
      {"TMPDIR=" + tmp.path(), "HOME=" + tmp.path(), "LC_ALL=zh_CN.UTF-8"},
      kJobLimit);
  fmt::print("papertrim-cli on truncjpeg: peak RSS {} MiB, {:.1f} s, exit {}\n",
             r.max_rss_kb / 1024,
             std::chrono::duration<double>(Clock::now() - start).count(),
             r.exit_code);
  std::fflush(stdout);
  // It ends by itself, with results (0) or saying in Chinese why some or
  // all are missing (3, 1).
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1 || r.exit_code == 3)
      << r.exit_code << " " << r.err;
  if (r.exit_code != 0) {
    EXPECT_TRUE(HasChinese(r.err)) << r.out << r.err;
  }
  EXPECT_GT(r.max_rss_kb, 0);
  EXPECT_LT(r.max_rss_kb, kCliPeakKB);
}

}  // namespace
}  // namespace app
