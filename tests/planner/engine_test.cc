// The engine's internals: workers, the bounded parallel loop, the package
// reader, new picture names and the target-size search arithmetic.
#include "planner/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace planner {
namespace {

TEST(WorkersTest, RequestedBoundedByProcessorsAtLeastTwoOfficeAtMostFour) {
  struct Case {
    int requested, cpus;
    bool office;
    int want;
  };
  const Case cases[] = {
      {16, 8, false, 8}, {16, 8, true, 4}, {1, 8, false, 2}, {0, 8, false, 8},
      {-3, 6, false, 6}, {0, 1, false, 2}, {3, 8, true, 3},  {0, 16, true, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effectiveWorkers(c.requested, c.cpus, c.office), c.want)
        << c.requested << " on " << c.cpus << (c.office ? " office" : "");
  }
  EXPECT_GE(logicalCPUs(), 1);
  EXPECT_EQ(bigImageSlots(1), 1);
  EXPECT_EQ(bigImageSlots(7), 1);
  EXPECT_EQ(bigImageSlots(8), 2);
  EXPECT_EQ(bigImageSlots(64), 2);
}

// Pictures whose only content is their size.
std::vector<DocImage> Sized(int small, int big) {
  std::vector<DocImage> pics;
  for (int i = 0; i < small + big; ++i) {
    DocImage d;
    auto info = std::make_shared<ooxml::ImageInfo>();
    info->ZipPath = "word/media/p" + std::to_string(i);
    d.Info = info;
    d.OrigBytes.assign(i < small ? 1000 : kBigImageBytes + 1, 'x');
    pics.push_back(std::move(d));
  }
  return pics;
}

TEST(RunParallelTest, SmallAndBigPicturesKeepTheirLimits) {
  struct Case {
    int workers, small, big;
    int maxSmall, maxBig;
  };
  const Case cases[] = {
      {8, 20, 3, 8, 2}, {4, 10, 3, 4, 1}, {2, 0, 4, 0, 1},
      {3, 5, 0, 3, 0},  {0, 3, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.small
                                    << " small, " << c.big << " big");
    std::vector<DocImage> pics = Sized(c.small, c.big);
    std::atomic<int> small_now{0}, big_now{0}, max_small{0}, max_big{0};
    std::atomic<int> small_started{0}, big_early{0};
    auto raise = [](std::atomic<int>& max, int v) {
      int m = max.load();
      while (v > m && !max.compare_exchange_weak(m, v)) {
      }
    };
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<int> done_counts;
    warnCollector warns;
    runParallelMemSafe<DocImage>(
        pics, c.workers,
        [&](DocImage& d) {
          const bool big = isBigImage(d);
          // When a big one starts every small one has been claimed; those
          // claimed last may not have entered yet (at most one per thread).
          if (big && small_started.load() <
                         c.small - std::min(c.small, std::max(1, c.workers))) {
            ++big_early;
          }
          if (!big) {
            std::lock_guard lock(mu);
            order.push_back(d.Info->ZipPath);
            ++small_started;
          }
          std::atomic<int>& now = big ? big_now : small_now;
          std::atomic<int>& max = big ? max_big : max_small;
          raise(max, ++now);
          // Stay until the expected limit has been reached once (or long
          // enough for a slow machine), so that reaching it does not depend
          // on how fast threads start.
          const int limit = big ? c.maxBig : c.maxSmall;
          const auto until =
              std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
          do {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          } while (max.load() < limit &&
                   std::chrono::steady_clock::now() < until);
          --now;
          d.Changed = true;
        },
        [&](int k) {
          std::lock_guard lock(mu);
          done_counts.push_back(k);
        },
        warns);
    EXPECT_EQ(max_small.load(), c.maxSmall);
    EXPECT_EQ(max_big.load(), c.maxBig);
    EXPECT_EQ(big_early.load(), 0)
        << "a big picture started before the small ones";
    for (const DocImage& d : pics) EXPECT_TRUE(d.Changed);
    std::vector<int> want(c.small + c.big);
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int>(i) + 1;
    std::sort(done_counts.begin(), done_counts.end());
    EXPECT_EQ(done_counts, want);
    EXPECT_TRUE(warns.messages().empty());
    if (c.workers == 1 || c.workers == 0) {  // one at a time: picture order
      std::vector<std::string> in_order;
      for (int i = 0; i < c.small; ++i)
        in_order.push_back("word/media/p" + std::to_string(i));
      EXPECT_EQ(order, in_order);
    }
  }
}

TEST(RunParallelTest, FaultsBecomeWarningsAndTheCountStillReachesN) {
  std::vector<DocImage> pics = Sized(6, 1);
  pics[2].Info = nullptr;  // no inventory entry: named "未知图片"
  std::atomic<int> last{0};
  warnCollector warns;
  runParallelMemSafe<DocImage>(
      pics, 3,
      [](DocImage& d) {
        const std::string name = d.Info ? d.Info->ZipPath : "";
        if (name.ends_with("p1")) throw std::runtime_error("坏数据");
        if (name.empty()) throw 42;
        if (name.ends_with("p6")) throw base::Error("大图失败");
      },
      [&](int k) {
        int m = last.load();
        while (k > m && !last.compare_exchange_weak(m, k)) {
        }
        if (k == 4)
          throw std::logic_error("progress fails");  // must not end the loop
      },
      warns);
  EXPECT_EQ(last.load(), 7);
  std::vector<std::string> got = warns.messages();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "word/media/p1：图片解析异常，已跳过该图（坏数据）",
                     "word/media/p6：图片解析异常，已跳过该图（大图失败）",
                     "未知图片：图片解析异常，已跳过该图（未知异常）",
                 }));
}

TEST(DocxZipTest, ReadsEntriesByNameLaterDuplicatesWin) {
  testing_util::ScopedTempDir tmp;
  const std::string path = tmp.path() + "/p.zip";
  testing_util::WritePackage(path, {{"a.xml", "first"}, {"b/c.png", "png"}});
  auto zip = openZip(path);
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(*zip->Read("a.xml"), "first");
  EXPECT_EQ(*zip->Read("b/c.png"), "png");
  auto missing = zip->Read("nope.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "zip中不存在: nope.png");
  zip->Close();
  EXPECT_FALSE(zip->Read("a.xml"));

  EXPECT_FALSE(openZip(tmp.path() + "/missing.zip"));
  EXPECT_EQ(fileSize(path),
            static_cast<int64_t>(std::filesystem::file_size(path)));
  EXPECT_EQ(fileSize(tmp.path() + "/missing.zip"), 0);
}

TEST(DocxZipTest, DuplicateNamesReadTheLaterEntry) {
  // libzip refuses to write duplicate names, so patch the first name of a
  // two-entry archive into the second one's.
  testing_util::ScopedTempDir tmp;
  const std::string path = tmp.path() + "/dup.zip";
  testing_util::WritePackage(path, {{"x.xml", "early"}, {"y.xml", "later"}},
                             {.store = true});
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes);
  std::string data = *bytes;
  for (size_t at = data.find("y.xml"); at != std::string::npos;
       at = data.find("y.xml", at)) {
    data[at] = 'x';
  }
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  auto zip = openZip(path);
  ASSERT_TRUE(zip) << zip.error().message();
  auto got = zip->Read("x.xml");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "later");
}

TEST(NewPathTest, ExtensionFollowsANewJpegOrPngFormat) {
  using imgproc::FormatBMP;
  using imgproc::FormatJPEG;
  using imgproc::FormatPNG;
  struct Case {
    const char* path;
    imgproc::Format orig, now;
    const char* want;
  };
  const Case cases[] = {
      {"word/media/image3.png", FormatPNG, FormatJPEG,
       "word/media/image3.jpeg"},
      {"word/media/image3.png", FormatPNG, FormatPNG, "word/media/image3.png"},
      {"word/media/image3.jpg", FormatJPEG, FormatJPEG,
       "word/media/image3.jpg"},
      {"word/media/image3", FormatPNG, FormatJPEG, "word/media/image3.jpeg"},
      {"word/media.v2/image3", FormatBMP, FormatPNG,
       "word/media.v2/image3.png"},
      {"xl/media/pic.1.bmp", FormatBMP, FormatJPEG, "xl/media/pic.1.jpeg"},
      {"noslash.tif", imgproc::FormatTIFF, FormatPNG, "noslash.png"},
      {"word/media/a.emf", imgproc::FormatEMF, imgproc::FormatGIF,
       "word/media/a.emf"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(newPathFor(c.path, c.orig, c.now), c.want) << c.path;
}

TEST(TargetSearchTest, BudgetArithmetic) {
  struct Case {
    const char* name;
    int64_t size, mediaZip;
    double targetMB;
    int64_t nonMedia, budget;
  };
  const Case cases[] = {
      {"2 MB non-media, 10 MB target", 20'000'000, 18'000'000, 10, 2'000'000,
       7'600'000},
      {"8 MB non-media, 10 MB target", 20'000'000, 12'000'000, 10, 8'000'000,
       4'750'000},
      {"non-media exactly 70 % of the target", 17'000'000, 10'000'000, 10,
       7'000'000, 2'850'000},
      {"non-media just over 70 %", 17'000'001, 10'000'000, 10, 7'000'001,
       4'750'000},
      {"target below the non-media part", 5'000'000, 1'000'000, 1, 4'000'000,
       475'000},
      {"fractional target", 3'000'000, 2'000'000, 2.5, 1'000'000, 1'425'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mediaBudget b = budgetFor(c.size, c.mediaZip, c.targetMB);
    EXPECT_EQ(b.nonMedia, c.nonMedia);
    EXPECT_EQ(b.budget, c.budget);
  }
}

TEST(TargetSearchTest, DegradeStepsAndFloors) {
  struct Case {
    const char* name;
    Preset preset;
    bool force;
    int steps;
    presetParams last;
  };
  const Case cases[] = {
      {"balanced protected",
       PresetBalanced,
       false,
       4,
       {68, 50, 60, 2.0, 1.0, 1.6, 800}},
      {"clarity protected",
       PresetClarity,
       false,
       8,
       {68, 50, 60, 2.5, 1.0, 2.0, 900}},
      {"extreme protected",
       PresetExtreme,
       false,
       3,
       {68, 50, 60, 1.5, 1.0, 1.3, 700}},
      {"extreme forced",
       PresetExtreme,
       true,
       6,
       {20, 18, 25, 0.5, 0.5, 1.3, 700}},
      // Forced runs share one ladder: through the more compressed rows.
      {"balanced forced",
       PresetBalanced,
       true,
       7,
       {20, 18, 25, 0.5, 0.5, 1.3, 700}},
      {"clarity forced",
       PresetClarity,
       true,
       8,
       {20, 18, 25, 0.5, 0.5, 1.3, 700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    presetParams p = paramsFor(c.preset);
    p.forceMode = c.force;
    int steps = 0;
    while (!p.atFloor(c.force) && steps < 50) {
      p = degrade(p, c.force);
      ++steps;
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(p.qualityDoc, c.last.qualityDoc);
    EXPECT_EQ(p.qualityPhoto, c.last.qualityPhoto);
    EXPECT_EQ(p.qualityScreen, c.last.qualityScreen);
    EXPECT_EQ(p.scaleDoc, c.last.scaleDoc);
    EXPECT_EQ(p.scalePhoto, c.last.scalePhoto);
    EXPECT_EQ(p.scaleScreen, c.last.scaleScreen);
    EXPECT_EQ(p.minDocWidth, c.last.minDocWidth);
    EXPECT_EQ(p.forceMode, c.force);
    EXPECT_TRUE(p.pngToJPEG && p.grayscaleDoc);
  }
  // In double precision 1.5 - 5 · 0.2 stays above 0.5: the sixth step of
  // a forced extreme run is needed for the document factor alone.
  presetParams p = paramsFor(PresetExtreme);
  for (int i = 0; i < 5; ++i) p = degrade(p, true);
  EXPECT_GT(p.scaleDoc, 0.5);
  EXPECT_FALSE(p.atFloor(true));
  EXPECT_EQ(degrade(p, true).scaleDoc, 0.5);
}

TEST(TargetSearchTest, ForcedClearerPresetNeverEndsBlurrier) {
  // An estimator that grows with every parameter, as real sizes do. For
  // every budget, each forced preset ends at parameters at least those of
  // the more compressed preset, field by field.
  auto estimate = [](const presetParams& p) -> int64_t {
    return static_cast<int64_t>(p.qualityDoc * p.scaleDoc * p.minDocWidth * 10 +
                                p.qualityPhoto * p.scalePhoto * 1000);
  };
  for (int64_t budget = 100'000; budget <= 3'000'000; budget += 50'000) {
    SCOPED_TRACE(budget);
    std::vector<presetParams> ends;
    for (Preset preset : {PresetClarity, PresetBalanced, PresetExtreme}) {
      presetParams p = paramsFor(preset);
      p.forceMode = true;
      std::vector<std::string> texts;
      ends.push_back(searchTarget(p, true, {0, budget}, estimate, texts));
    }
    for (size_t i = 0; i + 1 < ends.size(); ++i) {
      EXPECT_GE(ends[i].qualityDoc, ends[i + 1].qualityDoc);
      EXPECT_GE(ends[i].scaleDoc, ends[i + 1].scaleDoc);
      EXPECT_GE(ends[i].minDocWidth, ends[i + 1].minDocWidth);
      EXPECT_GE(ends[i].qualityPhoto, ends[i + 1].qualityPhoto);
      EXPECT_GE(ends[i].scalePhoto, ends[i + 1].scalePhoto);
      EXPECT_GE(ends[i].qualityScreen, ends[i + 1].qualityScreen);
    }
  }
}

TEST(TargetSearchTest, SearchTextsAndStops) {
  // An estimator that shrinks with the document quality.
  auto estimate = [](const presetParams& p) -> int64_t {
    return p.qualityDoc * 100'000;
  };
  struct Case {
    const char* name;
    Preset preset;
    bool force;
    int64_t budget;
    int qualityDoc;
    std::vector<std::string> texts;
  };
  const std::string protected_floor =
      "已到文档清晰度保护下限（证件分辨率≥2倍显示需求、质量≥68）仍无法达到目标"
      "体积——继续压小只能"
      "牺牲证件文字清晰度。若平台有上传大小限制，可勾选\"允许牺牲清晰度\"重试"
      "。";
  const std::string forced_floor =
      "已到可接受质量下限（已关闭清晰度保护）仍无法达到目标体积——文档图片可能已"
      "高度压缩，建议放宽"
      "目标体积。";
  const Case cases[] = {
      {"met at once",
       PresetBalanced,
       false,
       9'000'000,
       88,
       {"目标体积模式：文档非图片部分≈1.2MB，图片媒体预算≈9.0MB(zip口径)"
        "，当前档估算≈8.8MB"}},
      {"two steps",
       PresetBalanced,
       false,
       7'700'000,
       76,
       {"目标体积模式：文档非图片部分≈1.2MB，图片媒体预算≈7.7MB(zip口径)"
        "，当前档估算≈8.8MB",
        "自动降档2次后估算≈7.6MB"}},
      {"protected floor",
       PresetBalanced,
       false,
       1'000'000,
       68,
       {"目标体积模式：文档非图片部分≈1.2MB，图片媒体预算≈1.0MB(zip口径)"
        "，当前档估算≈8.8MB",
        "自动降档4次后估算≈6.8MB", protected_floor}},
      {"forced floor",
       PresetExtreme,
       true,
       1'000'000,
       20,
       {"目标体积模式：文档非图片部分≈1.2MB，图片媒体预算≈1.0MB(zip口径)"
        "，当前档估算≈8.0MB",
        "自动降档6次后估算≈2.0MB", forced_floor}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    presetParams p = paramsFor(c.preset);
    p.forceMode = c.force;
    p = searchTarget(p, c.force, {1'234'567, c.budget}, estimate, texts);
    EXPECT_EQ(p.qualityDoc, c.qualityDoc);
    EXPECT_EQ(texts, c.texts);
  }
}

TEST(TargetSearchTest, SampleBySizeSpreadsFromLargestToSmallest) {
  std::vector<DocImage> pics(20);
  for (size_t i = 0; i < pics.size(); ++i)
    pics[i].OrigBytes.assign((i * 7 % 20 + 1) * 10, 'x');
  std::vector<const DocImage*> ptrs;
  for (const auto& p : pics) ptrs.push_back(&p);
  auto sizes = [](const std::vector<const DocImage*>& s) {
    std::vector<size_t> out;
    for (const auto* p : s) out.push_back(p->OrigBytes.size());
    return out;
  };
  // 20 pictures, sizes 10..200: positions ⌊19/7 · j + 0.5⌋ = 0 3 5 8 11 14
  // 16 19.
  EXPECT_EQ(sizes(sampleBySize(ptrs, 8)),
            (std::vector<size_t>{200, 170, 150, 120, 90, 60, 40, 10}));
  EXPECT_EQ(sampleBySize(ptrs, 20).size(), 20u);
  EXPECT_EQ(sampleBySize(ptrs, 25), ptrs);  // all of them, as given
  EXPECT_EQ(sizes(sampleBySize(ptrs, 2)), (std::vector<size_t>{200, 10}));
  EXPECT_EQ(sizes(sampleBySize(ptrs, 1)), (std::vector<size_t>{200}));
  EXPECT_TRUE(sampleBySize(ptrs, 0).empty());
  EXPECT_TRUE(sampleBySize({}, 8).empty());
}

}  // namespace
}  // namespace planner
