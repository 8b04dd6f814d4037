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

// Checks the planner's building blocks in isolation, using bare DocImage records and small
// temporary zip files instead of whole documents. Table-driven tests label each row, so a failure
// names its case. The target-size tests follow the path of a search: BudgetFor turns a target into
// a media budget, ParamsFor gives the starting parameters, Degrade lowers them until AtFloor, and
// SearchTarget runs the descent against an estimator the test supplies. Callbacks given to
// RunParallelMemSafe run on several threads, so whatever they share is atomic or guarded by a
// mutex.
TEST(WorkersTest, RequestedBoundedByProcessorsAtLeastTwoOfficeAtMostEight) {
  struct Case {
    int requested, cpus;
    bool office;
    int want;
  };
  // A request of zero or less stands for all processors: -3 on 6 gives 6. The result is then held
  // between 2 and the processor count, so 1 on 8 gives 2, and even a single processor gets 2. With
  // office set the ceiling is 8: 16 on 12 gives 8.
  const Case cases[] = {
      {16, 8, false, 8}, {16, 12, true, 8}, {1, 8, false, 2},
      {0, 8, false, 8},  {-3, 6, false, 6}, {0, 1, false, 2},
      {3, 8, true, 3},   {0, 16, true, 8},  {0, 4, true, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EffectiveWorkers(c.requested, c.cpus, c.office), c.want)
        << c.requested << " on " << c.cpus << (c.office ? " office" : "");
  }
  EXPECT_GE(LogicalCpus(), 1);
  // The slots for big pictures grow more slowly than the workers and stop at 3. The parallel test
  // below relies on the same steps for its max_big column.
  EXPECT_EQ(BigImageSlots(1), 1);
  EXPECT_EQ(BigImageSlots(3), 1);
  EXPECT_EQ(BigImageSlots(4), 2);
  EXPECT_EQ(BigImageSlots(8), 3);
  EXPECT_EQ(BigImageSlots(64), 3);
}

// Pictures whose only content is their size.
std::vector<DocImage> Sized(int small, int big) {
  // Small pictures come first and names follow the index, so Sized(6, 1) yields p0 to p5 small and
  // p6 big. Tests pick out single pictures by these names.
  std::vector<DocImage> pics;
  for (int i = 0; i < small + big; ++i) {
    DocImage d;
    auto info = std::make_shared<ooxml::ImageInfo>();
    info->zip_path = "word/media/p" + std::to_string(i);
    d.info = info;
    // One byte over the constant, so the picture counts as big whether or not the limit itself
    // does.
    d.orig_size = i < small ? 1000 : kBigImageBytes + 1;
    pics.push_back(std::move(d));
  }
  return pics;
}

TEST(RunParallelTest, SmallAndBigPicturesKeepTheirLimits) {
  struct Case {
    int workers, small, big;
    int max_small, max_big;
  };
  // max_small is the smaller of the small count and the workers, with 0 workers acting as one.
  // max_big also depends on the big slots: 4 workers may hold 4 small pictures but only 2 big ones
  // at a time.
  const Case cases[] = {
      {8, 20, 3, 8, 3}, {4, 10, 3, 4, 2}, {2, 0, 4, 0, 1},
      {3, 5, 0, 3, 0},  {0, 3, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.small
                                    << " small, " << c.big << " big");
    std::vector<DocImage> pics = Sized(c.small, c.big);
    std::atomic<int> small_now{0}, big_now{0}, max_small{0}, max_big{0};
    std::atomic<int> small_started{0}, big_early{0};
    // Keeps a running maximum without a lock. A failed exchange reloads m, so the loop ends once v
    // is stored or another thread has recorded at least as much.
    auto raise = [](std::atomic<int>& max, int v) {
      int m = max.load();
      while (v > m && !max.compare_exchange_weak(m, v)) {
      }
    };
    // Guards both order and done_counts, which the two callbacks fill from several threads.
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<int> done_counts;
    WarnCollector warns;
    RunParallelMemSafe<DocImage>(
        pics, c.workers,
        [&](DocImage& d) {
          const bool big = IsBigImage(d);
          // When a big one starts every small one has been claimed; those
          // claimed last may not have entered yet (at most one per thread).
          if (big && small_started.load() <
                         c.small - std::min(c.small, std::max(1, c.workers))) {
            // With 8 workers and 20 small pictures the threshold is 20 - 8 = 12: a big picture
            // that sees fewer than 12 small starts came too soon. Without small pictures the
            // threshold is 0 and nothing counts as early.
            ++big_early;
          }
          if (!big) {
            std::lock_guard lock(mu);
            order.push_back(d.info->zip_path);
            ++small_started;
          }
          std::atomic<int>& now = big ? big_now : small_now;
          std::atomic<int>& max = big ? max_big : max_small;
          // Uses the value returned by the increment itself. A separate read of now could already
          // include another thread's change and miss the peak.
          raise(max, ++now);
          // Stay until the expected limit has been reached once (or long
          // enough for a slow machine), so that reaching it does not depend
          // on how fast threads start.
          const int limit = big ? c.max_big : c.max_small;
          const auto until =
              std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
          // The deadline also keeps a loop that never reaches its limit from hanging the test: the
          // callback returns and the maximum check below fails instead.
          do {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          } while (max.load() < limit &&
                   std::chrono::steady_clock::now() < until);
          // Must happen before the callback returns. Otherwise the next picture could start while
          // this one still counts, pushing the maximum past the limit.
          --now;
          d.changed = true;
        },
        [&](int k) {
          std::lock_guard lock(mu);
          done_counts.push_back(k);
        },
        warns);
    EXPECT_EQ(max_small.load(), c.max_small);
    EXPECT_EQ(max_big.load(), c.max_big);
    EXPECT_EQ(big_early.load(), 0)
        << "a big picture started before the small ones";
    for (const DocImage& d : pics) EXPECT_TRUE(d.changed);
    // Progress calls may arrive in any order, so they are sorted first. For 20 small and 3 big
    // pictures the counts must be exactly 1 to 23, with none missing or repeated.
    std::vector<int> want(c.small + c.big);
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int>(i) + 1;
    std::sort(done_counts.begin(), done_counts.end());
    EXPECT_EQ(done_counts, want);
    EXPECT_TRUE(warns.messages().empty());
    // With more threads the order of starts depends on scheduling, so it is checked only here. Big
    // pictures never enter order, hence the list of small names alone.
    if (c.workers == 1 || c.workers == 0) {  // one at a time: picture order
      std::vector<std::string> in_order;
      for (int i = 0; i < c.small; ++i)
        in_order.push_back("word/media/p" + std::to_string(i));
      EXPECT_EQ(order, in_order);
    }
  }
}

TEST(RunParallelTest, FaultsBecomeWarningsAndTheCountStillReachesN) {
  // Seven pictures keep the suffix tests below unambiguous; with twelve, "p1" would also match
  // p11. The faults hit both small pictures and p6, the big one.
  std::vector<DocImage> pics = Sized(6, 1);
  pics[2].info = nullptr;  // no inventory entry: named "未知图片"
  std::atomic<int> last{0};
  WarnCollector warns;
  RunParallelMemSafe<DocImage>(
      pics, 3,
      [](DocImage& d) {
        const std::string name = d.info ? d.info->zip_path : "";
        if (name.ends_with("p1")) throw std::runtime_error("坏数据");
        // An int carries no message, so the warning can only say that the exception is unknown.
        if (name.empty()) throw 42;
        if (name.ends_with("p6")) throw base::Error("大图失败");
      },
      [&](int k) {
        // Keeps the highest count, not the latest, as calls from different threads may overtake
        // each other. It is stored before the throw below, so the failing call is counted too.
        int m = last.load();
        while (k > m && !last.compare_exchange_weak(m, k)) {
        }
        if (k == 4)
          throw std::logic_error("progress fails");  // must not end the loop
      },
      warns);
  // Pictures that failed count as done, so progress still ends at 7.
  EXPECT_EQ(last.load(), 7);
  // Exactly three warnings, one per failed picture; the exception from the progress callback adds
  // none. Sorting removes the dependence on thread timing.
  std::vector<std::string> got = testing_util::Zh(warns.messages());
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
  auto zip = OpenZip(path);
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(*zip->Read("a.xml"), "first");
  EXPECT_EQ(*zip->Read("b/c.png"), "png");
  auto missing = zip->Read("nope.png");
  ASSERT_FALSE(missing);
  // message() without an argument gives the Chinese text; English has to be asked for.
  EXPECT_EQ(missing.error().message(), "zip中不存在: nope.png");
  EXPECT_EQ(missing.error().message(base::Lang::kEn),
            "Not in the package: nope.png");
  // Reading after Close must report failure, even for a name that was read successfully before.
  zip->Close();
  EXPECT_FALSE(zip->Read("a.xml"));

  EXPECT_FALSE(OpenZip(tmp.path() + "/missing.zip"));
}

TEST(PackageZipTest, DuplicateNamesReadTheFirstEntry) {
  // libzip refuses to write duplicate names, so patch the first name of a
  // two-entry archive into the second one's.
  testing_util::ScopedTempDir tmp;
  const std::string path = tmp.path() + "/dup.zip";
  testing_util::WritePackage(path, {{"x.xml", "early"}, {"y.xml", "later"}},
                             {.store = true});
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes);
  std::string data = *bytes;
  // Each name is stored twice in a zip, in the local header and in the central directory, and both
  // must change. The new name has the same length, so offsets and sizes stay valid, and the
  // checksums cover only the contents.
  for (size_t at = data.find("y.xml"); at != std::string::npos;
       at = data.find("y.xml", at)) {
    data[at] = 'x';
  }
  {
    // Closed before OpenZip runs, so the patched bytes are on disk by then.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  auto zip = OpenZip(path);
  ASSERT_TRUE(zip) << zip.error().message();
  auto got = zip->Read("x.xml");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "early");
  // The shadowed name is reported once, while its first entry stays readable.
  EXPECT_EQ(zip->duplicates(), std::vector<std::string>{"x.xml"});
}

TEST(NewPathTest, ExtensionFollowsANewJpegOrPngFormat) {
  using imgproc::Format;
  struct Case {
    const char* path;
    imgproc::Format orig, now;
    const char* want;
  };
  // The extension changes only if the format did and the new one is JPEG or PNG: a .jpg that stays
  // JPEG is not renamed to .jpeg, and EMF to GIF keeps .emf. Only the last dot after the last
  // slash counts, so "word/media.v2/image3" gains an extension and "pic.1.bmp" keeps its ".1".
  const Case cases[] = {
      {"word/media/image3.png", Format::kPng, Format::kJpeg,
       "word/media/image3.jpeg"},
      {"word/media/image3.png", Format::kPng, Format::kPng,
       "word/media/image3.png"},
      {"word/media/image3.jpg", Format::kJpeg, Format::kJpeg,
       "word/media/image3.jpg"},
      {"word/media/image3", Format::kPng, Format::kJpeg,
       "word/media/image3.jpeg"},
      {"word/media.v2/image3", Format::kBmp, Format::kPng,
       "word/media.v2/image3.png"},
      {"xl/media/pic.1.bmp", Format::kBmp, Format::kJpeg,
       "xl/media/pic.1.jpeg"},
      {"noslash.tif", imgproc::Format::kTiff, Format::kPng, "noslash.png"},
      {"word/media/a.emf", imgproc::Format::kEmf, imgproc::Format::kGif,
       "word/media/a.emf"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NewPathFor(c.path, c.orig, c.now), c.want) << c.path;
}

TEST(TargetSearchTest, BudgetArithmetic) {
  struct Case {
    const char* name;
    int64_t size, media_zip;
    double target_mb;
    int64_t non_media, budget;
  };
  // non_media is size minus media_zip, and a megabyte is 1,000,000 bytes. Up to 70 % of the
  // target, the budget is 95 % of what non-media leaves: (10 - 2) · 0.95 = 7.6 MB. Above that it
  // is 95 % of half the target, 4.75 MB for 10 MB, so one byte more of non-media lifts the budget
  // from 2.85 to 4.75 MB.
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
    const MediaBudget b = BudgetFor(c.size, c.media_zip, c.target_mb);
    EXPECT_EQ(b.non_media, c.non_media);
    EXPECT_EQ(b.budget, c.budget);
  }
}

TEST(TargetSearchTest, DegradeStepsAndFloors) {
  struct Case {
    const char* name;
    Preset preset;
    bool force;
    int steps;
    PresetParams last;
  };
  // Protected runs stop at limits of their own preset, such as scale_doc 2.5, 2.0 or 1.5. Forced
  // runs all end on the same values: extreme needs 6 steps, balanced one more and clarity two
  // more.
  const Case cases[] = {
      {"balanced protected",
       Preset::kBalanced,
       false,
       4,
       {68, 50, 60, 2.0, 1.0, 1.6, 800}},
      {"clarity protected",
       Preset::kClarity,
       false,
       8,
       {68, 50, 60, 2.5, 1.0, 2.0, 900}},
      {"extreme protected",
       Preset::kExtreme,
       false,
       3,
       {68, 50, 60, 1.5, 1.0, 1.3, 700}},
      {"extreme forced",
       Preset::kExtreme,
       true,
       6,
       {20, 18, 25, 0.5, 0.5, 1.3, 700}},
      // Forced runs share one ladder: through the more compressed rows.
      {"balanced forced",
       Preset::kBalanced,
       true,
       7,
       {20, 18, 25, 0.5, 0.5, 1.3, 700}},
      {"clarity forced",
       Preset::kClarity,
       true,
       8,
       {20, 18, 25, 0.5, 0.5, 1.3, 700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PresetParams p = ParamsFor(c.preset);
    p.force_mode = c.force;
    int steps = 0;
    // The cap of 50 turns a descent that never reaches its floor into a failed step count instead
    // of an endless loop.
    while (!p.AtFloor(c.force) && steps < 50) {
      p = Degrade(p, c.force);
      ++steps;
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(p.quality_doc, c.last.quality_doc);
    EXPECT_EQ(p.quality_photo, c.last.quality_photo);
    EXPECT_EQ(p.quality_screen, c.last.quality_screen);
    EXPECT_EQ(p.scale_doc, c.last.scale_doc);
    EXPECT_EQ(p.scale_photo, c.last.scale_photo);
    EXPECT_EQ(p.scale_screen, c.last.scale_screen);
    EXPECT_EQ(p.min_doc_width, c.last.min_doc_width);
    EXPECT_EQ(p.force_mode, c.force);
    EXPECT_TRUE(p.png_to_jpeg && p.grayscale_doc);
  }
  // In double precision 1.5 - 5 · 0.2 stays above 0.5: the sixth step of
  // a forced extreme run is needed for the document factor alone.
  PresetParams p = ParamsFor(Preset::kExtreme);
  for (int i = 0; i < 5; ++i) p = Degrade(p, true);
  EXPECT_GT(p.scale_doc, 0.5);
  EXPECT_FALSE(p.AtFloor(true));
  // The last step is cut off at the floor; a full step of 0.2 would land near 0.3.
  EXPECT_EQ(Degrade(p, true).scale_doc, 0.5);
}

TEST(TargetSearchTest, ForcedClearerPresetNeverEndsBlurrier) {
  // An estimator that grows with every parameter, as real sizes do. For
  // every budget, each forced preset ends at parameters at least those of
  // the more compressed preset, field by field.
  auto estimate = [](const PresetParams& p) -> int64_t {
    return static_cast<int64_t>(p.quality_doc * p.scale_doc * p.min_doc_width *
                                    10 +
                                p.quality_photo * p.scale_photo * 1000);
  };
  // The forced floor is estimated at 20 · 0.5 · 700 · 10 + 18 · 0.5 · 1000 = 79,000, below the
  // smallest budget, so each search can meet its budget.
  for (int64_t budget = 100'000; budget <= 3'000'000; budget += 50'000) {
    SCOPED_TRACE(budget);
    std::vector<PresetParams> ends;
    for (Preset preset :
         {Preset::kClarity, Preset::kBalanced, Preset::kExtreme}) {
      PresetParams p = ParamsFor(preset);
      p.force_mode = true;
      std::vector<base::Phrase> texts;
      ends.push_back(SearchTarget(p, true, {0, budget}, estimate, texts));
    }
    // Comparing neighbours is enough: clarity against extreme follows from the other two pairs.
    for (size_t i = 0; i + 1 < ends.size(); ++i) {
      EXPECT_GE(ends[i].quality_doc, ends[i + 1].quality_doc);
      EXPECT_GE(ends[i].scale_doc, ends[i + 1].scale_doc);
      EXPECT_GE(ends[i].min_doc_width, ends[i + 1].min_doc_width);
      EXPECT_GE(ends[i].quality_photo, ends[i + 1].quality_photo);
      EXPECT_GE(ends[i].scale_photo, ends[i + 1].scale_photo);
      EXPECT_GE(ends[i].quality_screen, ends[i + 1].quality_screen);
    }
  }
}

TEST(TargetSearchTest, SearchTextsAndStops) {
  // An estimator that shrinks with the document quality.
  auto estimate = [](const PresetParams& p) -> int64_t {
    return p.quality_doc * 100'000;
  };
  struct Case {
    const char* name;
    Preset preset;
    bool force;
    int64_t budget;
    int quality_doc;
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
  // The estimate is quality_doc · 100,000, so balanced starts at 88, or 8.8 MB. A budget of 9.0 MB
  // is met at once and gives one text; 7.7 MB takes two steps to 76, or 7.6 MB, and adds a second.
  // The floor text follows only when even the last step stays over budget, and its wording depends
  // on force.
  const Case cases[] = {
      {"met at once",
       Preset::kBalanced,
       false,
       9'000'000,
       88,
       {"目标体积模式：文档非图片部分≈1.2MB，图片媒体预算≈9.0MB(zip口径)"
        "，当前档估算≈8.8MB"}},
      {"two steps",
       Preset::kBalanced,
       false,
       7'700'000,
       76,
       {"目标体积模式：文档非图片部分≈1.2MB，图片媒体预算≈7.7MB(zip口径)"
        "，当前档估算≈8.8MB",
        "自动降档2次后估算≈7.6MB"}},
      {"protected floor",
       Preset::kBalanced,
       false,
       1'000'000,
       68,
       {"目标体积模式：文档非图片部分≈1.2MB，图片媒体预算≈1.0MB(zip口径)"
        "，当前档估算≈8.8MB",
        "自动降档4次后估算≈6.8MB", protected_floor}},
      {"forced floor",
       Preset::kExtreme,
       true,
       1'000'000,
       20,
       {"目标体积模式：文档非图片部分≈1.2MB，图片媒体预算≈1.0MB(zip口径)"
        "，当前档估算≈8.0MB",
        "自动降档6次后估算≈2.0MB", forced_floor}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<base::Phrase> texts;
    PresetParams p = ParamsFor(c.preset);
    p.force_mode = c.force;
    p = SearchTarget(p, c.force, {1'234'567, c.budget}, estimate, texts);
    EXPECT_EQ(p.quality_doc, c.quality_doc);
    EXPECT_EQ(testing_util::Zh(texts), c.texts);
  }
}

TEST(TargetSearchTest, SampleBySizeSpreadsFromLargestToSmallest) {
  std::vector<DocImage> pics(20);
  // 7 and 20 share no factor, so each size from 10 to 200 occurs once, in scrambled order: 10, 80,
  // 150, 20 and so on. The sampler therefore has to sort for itself.
  for (size_t i = 0; i < pics.size(); ++i)
    pics[i].orig_size = static_cast<int64_t>(i * 7 % 20 + 1) * 10;
  std::vector<const DocImage*> ptrs;
  for (const auto& p : pics) ptrs.push_back(&p);
  auto sizes = [](const std::vector<const DocImage*>& s) {
    std::vector<size_t> out;
    for (const auto* p : s) out.push_back(static_cast<size_t>(p->orig_size));
    return out;
  };
  // 20 pictures, sizes 10..200: positions ⌊19/7 · j + 0.5⌋ = 0 3 5 8 11 14
  // 16 19.
  EXPECT_EQ(sizes(SampleBySize(ptrs, 8)),
            (std::vector<size_t>{200, 170, 150, 120, 90, 60, 40, 10}));
  EXPECT_EQ(SampleBySize(ptrs, 20).size(), 20u);
  // Compares pointers, so a request for more than there are must return the input in its original
  // order, not sorted by size.
  EXPECT_EQ(SampleBySize(ptrs, 25), ptrs);  // all of them, as given
  EXPECT_EQ(sizes(SampleBySize(ptrs, 2)), (std::vector<size_t>{200, 10}));
  // A single pick has no spacing to compute, as the divisor, picks minus one, would be zero; the
  // largest picture is expected.
  EXPECT_EQ(sizes(SampleBySize(ptrs, 1)), (std::vector<size_t>{200}));
  EXPECT_TRUE(SampleBySize(ptrs, 0).empty());
  EXPECT_TRUE(SampleBySize({}, 8).empty());
}

}  // namespace
}  // namespace planner
