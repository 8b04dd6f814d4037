// The preparation and the plan run end to end on small Word packages with
// real pictures, and the JSON report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "imgproc/decode.h"
#include "ooxml/zipio.h"
#include "planner/engine.h"
#include "planner/pictures.h"
#include "planner/planner.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace planner {
namespace {

using planner_test::Pic;
namespace fs = std::filesystem;

// Every progress report, from any thread.
struct ProgressLog {
  // Guards calls while reports arrive from several threads. Done reads without it, so ask for the
  // counts only after the run being logged has returned.
  std::mutex mu;
  std::vector<std::tuple<std::string, int, int>> calls;
  // The returned function points back to this log, which therefore has to outlive the run. The
  // stage is copied because a string_view need not stay valid after the call.
  ProgressFunc Func() {
    return [this](std::string_view stage, int done, int total) {
      std::lock_guard lock(mu);
      calls.emplace_back(std::string(stage), done, total);
    };
  }
  // The done counts reported for `stage`, sorted.
  std::vector<int> Done(const std::string& stage, int total) {
    // Workers may report out of order, hence the sort. Repeats are kept, so a count reported twice
    // shows up when compared with Range. A report for the stage with another total marks the test
    // as failed.
    std::vector<int> out;
    for (const auto& [s, d, t] : calls) {
      if (s != stage) continue;
      EXPECT_EQ(t, total) << stage;
      out.push_back(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

Options Opts(const std::string& path, ProgressFunc progress = {}) {
  Options o;
  o.input_path = path;
  o.progress = std::move(progress);
  return o;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

class PlannerRunTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::vector<Pic>& pics) {
    const std::string path = tmp_.path() + "/" + name;
    testing_util::WritePackage(path, planner_test::PictureDocx(pics));
    return path;
  }
  // A failed preparation is recorded and turned into a null pointer, since a function that returns
  // a value can't use ASSERT. Callers must therefore check the pointer with ASSERT_TRUE before
  // they use it.
  std::shared_ptr<const Shared> MustPrepare(const std::string& path,
                                            ProgressFunc progress = {}) {
    auto shared = Prepare(Opts(path, std::move(progress)));
    EXPECT_TRUE(shared) << (shared ? "" : shared.error().message());
    return shared ? *shared : nullptr;
  }
  // A package with a gray scan, a photo and a screenshot (all PNG, all
  // shown), a GIF and a picture that does not decode.
  std::string MixedDocx() {
    using namespace planner_test;
    // The last picture is a JPEG cut after 400 bytes, so it is listed and kept but can't be
    // replaced. The display sizes count: the scan shown 400 wide is what later gives a target
    // width of 800.
    return Write("mixed.docx",
                 {{"image1.png", Png(Scan(1200, 900)), 400, 300},
                  {"image2.png", Png(Photo(700, 500, 2)), 300, 200},
                  {"image3.png", Png(Screen(800, 500)), 300, 190},
                  {"image4.gif", TinyGif(), 50, 50},
                  {"image5.jpeg", Jpeg(Photo(200, 200, 5), 90).substr(0, 400),
                   100, 100}});
  }

  testing_util::ScopedTempDir tmp_;
};

TEST_F(PlannerRunTest, PrepareWithoutPictures) {
  const std::string path = Write("empty.docx", {});
  ProgressLog log;
  auto shared = MustPrepare(path, log.Func());
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->preloaded.empty());
  EXPECT_TRUE(shared->warn_first.empty());
  EXPECT_EQ(shared->input_path, path);
  EXPECT_EQ(shared->orig_size, static_cast<int64_t>(fs::file_size(path)));
  EXPECT_GE(shared->workers, 2);
  EXPECT_EQ(
      log.calls,
      (std::vector<std::tuple<std::string, int, int>>{{"analyze", 0, 0}}));
}

TEST_F(PlannerRunTest, PrepareClassifiesAndWarnsPerPicture) {
  using namespace planner_test;
  const std::string unreadable = Png(Photo(60, 60, 9));
  const std::string path = tmp_.path() + "/warn.docx";
  // Stored without compression, so that the picture's bytes appear in the package exactly as they
  // are here and a plain search can find them.
  testing_util::WritePackage(
      path,
      PictureDocx(
          {{"a_scan.png", Png(Scan(800, 600)), 300, 200},
           {"b_bad.jpeg", Jpeg(Photo(120, 90), 90).substr(0, 500), 100, 80},
           {"c_vector.emf", Emf(Photo(10, 10), false), 100, 100},
           {"d_crc.png", unreadable, 100, 100}}),
      {.store = true});
  // Damage the stored picture: its entry no longer passes the CRC check.
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes);
  std::string data = *bytes;
  const size_t at = data.find(unreadable);
  ASSERT_NE(at, std::string::npos);
  // Flipping bits in one byte keeps the length, so the offsets in the archive stay valid and just
  // this entry's checksum stops matching.
  data[at + unreadable.size() / 2] ^= 0x55;
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }

  ProgressLog log;
  auto shared = MustPrepare(path, log.Func());
  ASSERT_TRUE(shared);
  // Four pictures go in and three come out: the entry that can't be read is dropped, while those
  // read but not decoded stay in the list.
  ASSERT_EQ(shared->preloaded.size(), 3u);
  // Progress counts every picture the package lists, the unreadable one too.
  EXPECT_EQ(log.Done("analyze", 4), Range(0, 4));

  const DocImage& scan = shared->preloaded[0];
  EXPECT_EQ(scan.info->zip_path, "word/media/a_scan.png");
  EXPECT_EQ(scan.format, imgproc::Format::kPng);
  EXPECT_EQ(scan.kind, imgproc::Class::kDocument);
  EXPECT_EQ(scan.orig_w, 800);
  EXPECT_DOUBLE_EQ(scan.display_w, 300);
  EXPECT_DOUBLE_EQ(scan.display_h, 200);
  // 800 pixels shown 300 wide is 96 * 800 / 300, about 213 DPI.
  EXPECT_DOUBLE_EQ(scan.orig_metric.effective_dpi, 96.0 * 800 / 300);
  EXPECT_EQ(shared->preloaded[1].format,
            imgproc::Format::kUnknown);  // kept, never replaced
  EXPECT_EQ(shared->preloaded[2].format, imgproc::Format::kUnknown);

  ASSERT_EQ(shared->warn_first.size(), 3u);
  EXPECT_TRUE(testing_util::Zh(shared->warn_first[0])
                  .starts_with("读取word/media/d_crc.png失败: "))
      << testing_util::Zh(shared->warn_first[0]);
  // The read failure has a fixed place at the front. The other two come from the analysis, whose
  // order is not relied on, so they are sorted. The text starting with "word" then precedes the
  // Chinese one, because ASCII bytes are lower than the lead bytes of UTF-8 characters.
  std::vector<std::string> rest = testing_util::Zh(std::vector<base::Phrase>(
      shared->warn_first.begin() + 1, shared->warn_first.end()));
  std::sort(rest.begin(), rest.end());
  EXPECT_TRUE(rest[0].starts_with(
      "word/media/c_vector.emf：EMF为矢量图或含无法提取的位图，"
      "已按原样保留（不影响其他图片压缩）"))
      << rest[0];
  EXPECT_TRUE(rest[1].starts_with("分析word/media/b_bad.jpeg失败: 解码失败: "))
      << rest[1];
}

TEST_F(PlannerRunTest, PrepareFailures) {
  const std::string text = tmp_.path() + "/not.docx";
  std::FILE* f = std::fopen(text.c_str(), "wb");
  std::fputs("plain text, no archive", f);
  std::fclose(f);
  auto r = Prepare(Opts(text));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_FALSE(Prepare(Opts(tmp_.path() + "/missing.docx")));
}

// Follows one run through its whole output: the result record, the progress, the report items, the
// entries of the rebuilt package and the untouched Shared. The last argument, a target size of 0,
// means that no search for a size takes place.
TEST_F(PlannerRunTest, RunOneReplacesRebuildsAndReports) {
  auto shared = MustPrepare(MixedDocx());
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->preloaded.size(), 5u);
  const std::string out = tmp_.path() + "/out.docx";
  ProgressLog log;
  auto r = shared->RunOne(out, Preset::kBalanced, false, log.Func(), 0);
  ASSERT_TRUE(r) << r.error().message();
  // The new pictures waited beside the result; nothing of that stays.
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".part-"))
        << e.path().filename();
  }

  EXPECT_EQ(r->preset, Preset::kBalanced);
  EXPECT_EQ(r->input_path, shared->input_path);
  EXPECT_EQ(r->source_name, "");
  EXPECT_EQ(r->output_path, out);
  EXPECT_EQ(r->orig_doc_size, shared->orig_size);
  EXPECT_EQ(r->orig_media, shared->orig_media);
  EXPECT_EQ(r->new_doc_size, static_cast<int64_t>(fs::file_size(out)));
  EXPECT_LT(r->new_doc_size, r->orig_doc_size);
  // Both maxima come from the balanced row: the highest of the qualities 88, 74 and 84, and the
  // largest factor, 2.0, written as a percentage.
  EXPECT_EQ(r->max_quality, 88);
  EXPECT_EQ(r->max_width, 200);
  EXPECT_GE(r->duration_ms, 0);
  EXPECT_EQ(r->warnings, shared->warn_first);  // no search, no faults
  // Compression counts all five pictures, also the GIF and the broken one that are left alone. The
  // rebuild reports just once, with everything done.
  EXPECT_EQ(log.Done("compress", 5), Range(0, 5));
  EXPECT_EQ(log.Done("finalize", 5), std::vector<int>{5});

  // The scan and the photo become JPEG; the screenshot may stay PNG.
  std::vector<std::string> names;
  int64_t new_media = 0;
  std::map<imgproc::RiskLevel, int> risks;
  for (const auto& it : r->items) {
    names.push_back(it.image_name);
    new_media += it.new_size;
    ++risks[it.risk];
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "image1.png");
  EXPECT_EQ(names[1], "image2.png");
  EXPECT_EQ(r->items[0].new_format, imgproc::Format::kJpeg);
  EXPECT_EQ(r->items[0].new_w, 800);
  EXPECT_EQ(r->new_media, new_media);
  EXPECT_EQ(r->risk_count, risks);

  // The package holds the new pictures under their new names, the kept ones
  // as they were, and the relationships follow.
  std::map<std::string, std::string> entries;
  for (auto& [name, content] : testing_util::ReadPackage(out))
    entries[name] = content;
  // The scan changed from PNG to JPEG, so its entry has to be renamed. Leaving the old one would
  // keep dead bytes in the package, and a relationship still naming it would point at nothing.
  EXPECT_FALSE(entries.contains("word/media/image1.png"));
  ASSERT_TRUE(entries.contains("word/media/image1.jpeg"));
  EXPECT_EQ(imgproc::DetectFormat(entries["word/media/image1.jpeg"]),
            imgproc::Format::kJpeg);
  EXPECT_EQ(static_cast<int64_t>(entries["word/media/image1.jpeg"].size()),
            r->items[0].new_size);
  EXPECT_EQ(entries["word/media/image4.gif"], planner_test::TinyGif());
  const std::string& rels = entries["word/_rels/document.xml.rels"];
  EXPECT_NE(rels.find("media/image1.jpeg"), std::string::npos) << rels;
  EXPECT_EQ(rels.find("media/image1.png"), std::string::npos) << rels;

  // The Shared is left as it was.
  for (const DocImage& d : shared->preloaded) {
    EXPECT_FALSE(d.changed);
    EXPECT_TRUE(d.new_bytes.empty());
  }
}

// A package that holds a picture's name twice: the document shows the
// first entry (every reader and the rebuild take it), so the analysis, the
// replacement and the report must be about that one, not a small picture
// planted after it; and the user is told.
TEST_F(PlannerRunTest, DuplicateNamesMeanTheFirstEntry) {
  const std::string path = tmp_.path() + "/dup.docx";
  testing_util::Entries entries = planner_test::PictureDocx(
      {{"image1.png", planner_test::Png(planner_test::Photo(1428, 954)), 600,
        400}});
  // Same length as "image1.png", renamed into it in the raw bytes below
  // (libzip writes no duplicate names itself).
  entries.push_back({"word/media/imageX.png",
                     planner_test::Png(planner_test::Photo(64, 64))});
  testing_util::WritePackage(path, entries, {.store = true});
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes);
  std::string data = *bytes;
  // The name stands in the local header as well as in the central directory, so each occurrence is
  // changed. The X is at offset 5, after "image". The next search may start at the same place:
  // once the byte is changed the name no longer matches there, and the loop moves on.
  for (size_t at = data.find("imageX.png"); at != std::string::npos;
       at = data.find("imageX.png", at)) {
    data[at + 5] = '1';
  }
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }

  auto shared = MustPrepare(path);
  ASSERT_TRUE(shared);
  EXPECT_NE(
      std::find(shared->warn_first.begin(), shared->warn_first.end(),
                "文档里有多个同名部件 word/media/image1.png：只使用第一个，"
                "其余不写入结果"),
      shared->warn_first.end())
      << ::testing::PrintToString(shared->warn_first);
  const std::string out = tmp_.path() + "/dup_out.docx";
  auto r = shared->RunOne(out, Preset::kBalanced, false, {}, 0);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].orig_w, 1428);
  // The first picture, shown 600 wide, asks for 600 * 1.4 = 840 pixels. A result made from the
  // planted entry could not exceed 64, as pictures are not enlarged.
  EXPECT_GT(r->items[0].new_w, 64);
}

// The cases fail at different points: no pictures, none that can be compressed, and an output that
// can't be written. Only the first counts as ErrNoImages; a document with nothing but GIFs does
// have pictures, so it gets its own message.
TEST_F(PlannerRunTest, RunOneFailures) {
  struct Case {
    const char* name;
    std::vector<Pic> pics;
    std::string error;  // exact text, or the prefix when it ends with ": "
    bool no_images;
    bool bad_output;
  };
  const std::string gif = planner_test::TinyGif();
  const Case cases[] = {
      {"no pictures", {}, "文档里没有图片", true, false},
      {"only GIFs",
       {{"a.gif", gif, 10, 10}, {"b.gif", gif + "x", 10, 10}},
       "没有可压缩的图片（可能图片已是最优）",
       false,
       false},
      {"output folder missing",
       {{"a.png", planner_test::Png(planner_test::Photo(300, 200)), 50, 40}},
       "重组文档失败: ",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = MustPrepare(Write("fail.docx", c.pics));
    ASSERT_TRUE(shared);
    const std::string out =
        tmp_.path() +
        (c.bad_output ? "/no/such/folder/out.docx" : "/fail_out.docx");
    // This overload fills its output argument even when the run fails. The duration is set to -1
    // beforehand, so a value of 0 or more proves that the field was written.
    PlanResult partial;
    partial.duration_ms = -1;
    auto st = shared->RunOne(out, Preset::kExtreme, false, {}, 0, partial);
    ASSERT_FALSE(st);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(st.error().message().starts_with(c.error))
          << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(st.error().Is(ErrNoImages()), c.no_images);
    EXPECT_EQ(base::Error::Wrap("方案失败: ", st.error()).Is(ErrNoImages()),
              c.no_images);
    EXPECT_GE(partial.duration_ms, 0);
    EXPECT_TRUE(partial.items.empty());
    // A failed run must not leave a file behind that looks like a result.
    EXPECT_FALSE(fs::exists(out));
    auto r = shared->RunOne(out, Preset::kExtreme, false, {}, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Is(ErrNoImages()), c.no_images);
  }
}

// The cases show where the search ends. A target of 100 MB is met at once, so the balanced values
// 88 and 200 stand. At 0.001 MB no step is enough: the balanced run stops after four steps with
// quality 68 and the width still at 200 percent, while the forced extreme run takes six, from 80
// and 150 down to 20 and 50.
TEST_F(PlannerRunTest, TargetSizeSearchLowersTheParameters) {
  using namespace planner_test;
  auto shared = MustPrepare(
      Write("target.docx", {{"s.png", Png(Scan(900, 700)), 300, 230},
                            {"p.jpeg", Jpeg(Photo(700, 500), 95), 300, 215},
                            {"q.png", Png(Photo(500, 400, 3)), 200, 160}}));
  ASSERT_TRUE(shared);
  struct Case {
    const char* name;
    Preset preset;
    bool force;
    double target_mb;
    int max_quality, max_width;
    std::string steps;  // "" when no step is taken
    bool floor_text;
  };
  const Case cases[] = {
      {"reachable at once", Preset::kBalanced, false, 100, 88, 200, "", false},
      {"balanced protected floor", Preset::kBalanced, false, 0.001, 68, 200,
       "自动降档4次后估算≈", true},
      {"extreme forced floor", Preset::kExtreme, true, 0.001, 20, 50,
       "自动降档6次后估算≈", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shared->RunOne(tmp_.path() + "/target_out.docx", c.preset, c.force,
                            {}, c.target_mb);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->max_quality, c.max_quality);
    EXPECT_EQ(r->max_width, c.max_width);
    ASSERT_GE(r->warnings.size(), 1u);
    EXPECT_TRUE(testing_util::Zh(r->warnings[0])
                    .starts_with("目标体积模式：文档非图片部分≈"))
        << testing_util::Zh(r->warnings[0]);
    // The budget text comes first, then the step text, then the floor text; an unreachable target
    // gives 1 + 1 + 1 = 3. The indexes below rely on this count, so a mismatch is fatal.
    const size_t want = 1 + (c.steps.empty() ? 0 : 1) + (c.floor_text ? 1 : 0);
    ASSERT_EQ(r->warnings.size(), want);
    if (!c.steps.empty()) {
      EXPECT_TRUE(testing_util::Zh(r->warnings[1]).starts_with(c.steps))
          << testing_util::Zh(r->warnings[1]);
    }
    if (c.floor_text) {
      EXPECT_TRUE(testing_util::Zh(r->warnings[2])
                      .starts_with(c.force ? "已到可接受质量下限"
                                           : "已到文档清晰度保护下限"));
    }
  }
}

// A stop asked for before the run or while it compresses: no picture starts
// after it, the run fails with ErrCancelled and writes no package.
TEST_F(PlannerRunTest, StopEndsTheRunAtTheNextPicture) {
  using namespace planner_test;
  std::vector<Pic> pics;
  const int n = 8;
  for (int i = 0; i < n; ++i) {
    pics.push_back({"p" + std::to_string(i) + ".png",
                    Png(Photo(400, 300, static_cast<unsigned>(i + 1))), 200,
                    150});
  }
  Options opts = Opts(Write("stop.docx", pics));
  opts.workers = 2;
  auto prepared = Prepare(opts);
  ASSERT_TRUE(prepared) << prepared.error().message();
  std::shared_ptr<const Shared> shared = *prepared;
  ASSERT_LT(1 + 2 * shared->workers, n);  // room for pictures never started
  const struct {
    const char* name;
    bool before;
  } cases[] = {{"asked before the run", true},
               {"asked when the first picture ended", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    if (c.before) stop.request_stop();
    std::atomic<int> most{0};
    ProgressFunc progress = [&](std::string_view stage, int done, int) {
      if (stage != "compress") return;
      most = std::max(most.load(), done);
      if (done >= 1) stop.request_stop();
    };
    const std::string out = tmp_.path() + "/stopped.docx";
    auto r = shared->RunOne(out, Preset::kBalanced, false, progress, 0,
                            stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCancelled()));
    EXPECT_EQ(r.error().message(), "已取消");
    EXPECT_FALSE(fs::exists(out));
    // Each worker finishes the picture it holds and at most one it claimed
    // as the stop came; none after.
    if (c.before) {
      EXPECT_EQ(most, 0);
    } else {
      // For two workers this is 1 + 2 * 2 = 5 of the 8 pictures: the one whose end triggered the
      // stop, plus two for each worker.
      EXPECT_LE(most, 1 + 2 * shared->workers);
    }
  }
}

// The target search takes no further step once a stop is asked for.
TEST(TargetSearchTest, StopsAtOnce) {
  std::stop_source stop;
  int calls = 0;
  std::vector<base::Phrase> warnings;
  PresetParams start = ParamsFor(Preset::kBalanced);
  // The estimate is the same huge figure, 1 << 30, at each call, so stepping down brings the
  // target no nearer and the stop is what ends the search. The first call rates the starting
  // parameters, the second those after one step, and the stop is requested within the second. That
  // step is kept, not rolled back.
  PresetParams got = SearchTarget(
      start, /*force=*/false, MediaBudget{0, 1},
      [&](const PresetParams&) {
        if (++calls == 2) stop.request_stop();
        return int64_t{1} << 30;
      },
      warnings, stop.get_token());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(warnings.size(), 1u);  // the budget text, no step or floor text
  EXPECT_LT(got.quality_doc, start.quality_doc);
}

TEST_F(PlannerRunTest, SeveralRunsAtOnceOnOneShared) {
  auto shared = MustPrepare(MixedDocx());
  ASSERT_TRUE(shared);
  const Preset presets[] = {Preset::kClarity, Preset::kBalanced,
                            Preset::kExtreme, Preset::kBalanced};
  // Leaves out paths and duration, which may differ from run to run, and keeps what has to be
  // equal.
  auto summary = [](const PlanResult& r) {
    std::string s =
        std::to_string(r.new_doc_size) + "|" + std::to_string(r.new_media);
    for (const auto& it : r.items) {
      s += "|" + it.image_name + ":" + std::to_string(it.new_size) + ":" +
           std::to_string(static_cast<int>(it.risk));
    }
    return s;
  };
  std::vector<std::string> alone;
  for (size_t i = 0; i < std::size(presets); ++i) {
    auto r =
        shared->RunOne(tmp_.path() + "/alone" + std::to_string(i) + ".docx",
                       presets[i], false, {}, 0);
    ASSERT_TRUE(r) << r.error().message();
    alone.push_back(summary(*r));
  }
  // Sized before the threads start: each thread writes just its own element, so no lock is needed,
  // and the vector is not resized under them.
  std::vector<std::string> together(std::size(presets));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(presets); ++i) {
    threads.emplace_back([&, i] {
      auto r = shared->RunOne(
          tmp_.path() + "/together" + std::to_string(i) + ".docx", presets[i],
          false, {}, 0);
      // An error ends up as text in the slot, where it fails the comparison made after the joins.
      together[i] = r ? summary(*r) : r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(together, alone);
  EXPECT_NE(alone[0], alone[2]);  // the presets differ
  for (size_t i = 0; i < std::size(presets); ++i) {
    // Equal summaries could hide different bytes, so the packages are compared whole. Nothing that
    // depends on time or thread order may get into them.
    auto a =
        base::ReadFile(tmp_.path() + "/alone" + std::to_string(i) + ".docx");
    auto b =
        base::ReadFile(tmp_.path() + "/together" + std::to_string(i) + ".docx");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b) << "package " << i << " differs";
  }
}

// Runs sharing their decoded originals write what each writes alone: also
// for a JPEG scan the presets decode at different reductions (its target
// widths 900, 800 and 700 against a 400-pixel view) and a photo they all
// decode alike.
TEST_F(PlannerRunTest, RunsSharingOriginalsWriteWhatEachWritesAlone) {
  using namespace planner_test;
  // At 200 wide the scan would ask for 500, 400 and 300 pixels, less than the minimum widths, so
  // those apply instead. A quarter of 3200 is 800, enough for 800 and 700 but not for 900. The
  // photo asks for 360, 280 and 220, each within the 400-pixel view.
  auto shared = MustPrepare(Write(
      "share.docx", {{"image1.jpeg", Jpeg(Scan(3200, 2400), 92), 200, 150},
                     {"image2.jpeg", Jpeg(Photo(1600, 1200, 3), 90), 200, 150},
                     {"image3.png", Png(Screen(800, 500)), 300, 190}}));
  ASSERT_TRUE(shared);
  const Preset presets[] = {Preset::kClarity, Preset::kBalanced,
                            Preset::kExtreme};
  auto path = [&](const char* what, size_t i) {
    return tmp_.path() + "/" + what + std::to_string(i) + ".docx";
  };
  std::vector<std::string> alone;
  for (size_t i = 0; i < std::size(presets); ++i) {
    auto r = shared->RunOne(path("alone", i), presets[i], false, {}, 0);
    ASSERT_TRUE(r) << r.error().message();
    auto bytes = base::ReadFile(path("alone", i));
    ASSERT_TRUE(bytes);
    alone.push_back(*bytes);
  }
  EXPECT_NE(alone[0], alone[2]);  // the presets differ
  // One after another (each copy gone before the next run: every picture
  // decoded anew) and side by side.
  for (bool side_by_side : {false, true}) {
    SCOPED_TRACE(side_by_side ? "side by side" : "one after another");
    // A fresh share for each round, with one place per picture, so the counts below start at 0.
    // The runs use it by pointer, so it must outlive the threads.
    OriginalShare share(shared->preloaded.size());
    std::vector<std::string> with(std::size(presets));
    auto run = [&](size_t i) {
      auto r = shared->RunOne(path("shared", i), presets[i], false, {}, 0, {},
                              &share);
      if (!r) {
        with[i] = r.error().message();
        return;
      }
      auto bytes = base::ReadFile(path("shared", i));
      with[i] = bytes ? *bytes : "unreadable";
    };
    if (side_by_side) {
      std::vector<std::thread> threads;
      for (size_t i = 0; i < std::size(presets); ++i)
        threads.emplace_back(run, i);
      for (auto& t : threads) t.join();
    } else {
      for (size_t i = 0; i < std::size(presets); ++i) run(i);
      EXPECT_EQ(share.reuses(), 0);
    }
    for (size_t i = 0; i < std::size(presets); ++i)
      EXPECT_TRUE(with[i] == alone[i]) << "package " << i << " differs";
    // Three pictures in three runs make nine requests, each either a decode or a reuse. Side by
    // side the split depends on timing, so just the sum is fixed.
    EXPECT_EQ(share.decodes() + share.reuses(), 3 * 3);
  }
}

TEST(OriginalShareTest, GivesHeldCopiesOfTheSameSizeOnly) {
  using namespace planner_test;
  DocImage scan;
  scan.orig_bytes = Jpeg(Scan(1600, 1200), 90);
  ASSERT_TRUE(ClassifyImage(scan));
  // A copy of the classified record with just the bytes cut, so format and size still look right
  // and the failure comes from decoding.
  DocImage broken = scan;
  broken.orig_bytes = scan.orig_bytes.substr(0, 300);
  OriginalShare share(2);

  // Copies are shared by decode size, not by the size asked for. 700 x 500 needs more than a
  // quarter, which is 400 x 300, so it gets the half as well. 400 x 300 itself fits the quarter
  // exactly and costs a second decode.
  auto half = share.Get(0, scan, 800, 600);  // 1/2
  ASSERT_TRUE(half);
  auto again = share.Get(0, scan, 700, 500);  // 1/2 as well: the same copy
  ASSERT_TRUE(again);
  EXPECT_EQ(half->get(), again->get());
  auto quarter = share.Get(0, scan, 400, 300);
  ASSERT_TRUE(quarter);
  EXPECT_NE(half->get(), quarter->get());
  EXPECT_EQ((*quarter)->image().width, 400);
  EXPECT_EQ(share.decodes(), 2);
  EXPECT_EQ(share.reuses(), 1);
  // The pixels DecodeOriginal gives.
  auto reference = DecodeOriginal(scan, 800, 600);
  ASSERT_TRUE(reference);
  EXPECT_TRUE((*half)->image().pix == reference->pix);

  // The view is made once; another size is the caller's own business.
  auto view = (*half)->View(300, 225);
  // half and again point at one object, so they must see the same view. Another size gives null,
  // and the caller has to make that view itself.
  ASSERT_TRUE(view);
  EXPECT_EQ((*again)->View(300, 225), view);
  EXPECT_EQ((*half)->View(301, 225), nullptr);

  // Once no one holds it the copy goes, and the next call decodes again.
  std::weak_ptr<const DecodedOriginal> gone = *half;
  half->reset();
  again->reset();
  view.reset();
  EXPECT_TRUE(gone.expired());
  // The result is a temporary dropped with the statement; it counts as the third decode because
  // the half-size copy was gone.
  ASSERT_TRUE(share.Get(0, scan, 800, 600));
  EXPECT_EQ(share.decodes(), 3);

  // A failed decode gives the decoder's error each time and blocks no one;
  // a picture outside the share is decoded without it.
  for (int i = 0; i < 2; ++i) {
    auto failed = share.Get(1, broken, 800, 600);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              DecodeOriginal(broken, 800, 600).error().message());
  }
  auto outside = share.Get(7, scan, 800, 600);
  ASSERT_TRUE(outside);
  EXPECT_TRUE((*outside)->image().pix == reference->pix);
  // 3 before, plus the two failed tries; the picture outside the share is not counted.
  EXPECT_EQ(share.decodes(), 5);
}

TEST_F(PlannerRunTest, JsonReportLayoutOrderAndEscaping) {
  imgproc::QualityReportItem it;
  it.image_name = "image1.png";
  it.kind = imgproc::Class::kPhoto;
  it.orig_format = imgproc::Format::kPng;
  it.new_format = imgproc::Format::kJpeg;
  it.orig_size = 500;
  it.new_size = 300;
  it.orig_w = 100;
  it.orig_h = 50;
  it.new_w = 80;
  it.new_h = 40;
  it.display_w = 96.5;
  it.compress_pct = 40;
  it.orig_metric = {0.25, 0, 192, true};
  it.new_metric = {0.125, 0.5, 153.6, false};
  it.risk = imgproc::RiskLevel::kOk;
  it.reasons = {base::Say("quality.ok")};
  it.caption = "图 <1> & 2";
  it.page = 4;
  PlanResult r;
  r.preset = Preset::kExtreme;
  r.input_path = "/in/a.docx";
  r.source_name = "<a&b>.docx";
  r.output_path = "out.docx";
  r.items = {it};
  r.orig_doc_size = 1000;
  r.new_doc_size = 600;
  r.orig_media = 800;
  r.new_media = 300;
  // The higher level is listed first here, but the report must order the keys by number, "0"
  // before "2".
  r.risk_count = {{imgproc::RiskLevel::kDanger, 1},
                  {imgproc::RiskLevel::kOk, 2}};
  r.duration_ms = 12;
  r.max_quality = 80;
  r.max_width = 150;

  const std::string folder = tmp_.path();
  const std::string path = folder + "/quality_report.json";
  ASSERT_TRUE(WriteJSONReport(r, folder, base::Lang::kZh));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  // Compared to the letter, so key order, indentation and escaping are all fixed. Classes, formats
  // and risks are written as numbers, reasons as text in the language passed in. Fields not set
  // above show their defaults, such as ViewDetail 1, and the text ends without a line break.
  EXPECT_EQ(*text, R"({
  "Preset": 2,
  "InputPath": "/in/a.docx",
  "SourceName": "\u003ca\u0026b\u003e.docx",
  "OutputPath": "out.docx",
  "Items": [
    {
      "ImageName": "image1.png",
      "Class": 1,
      "OrigFormat": 2,
      "NewFormat": 1,
      "OrigSize": 500,
      "NewSize": 300,
      "OrigW": 100,
      "OrigH": 50,
      "NewW": 80,
      "NewH": 40,
      "DisplayW": 96.5,
      "CompressPct": 40,
      "OrigMetric": {
        "Sharpness": 0.25,
        "Blockiness": 0,
        "EffectiveDPI": 192,
        "ResolutionOK": true
      },
      "NewMetric": {
        "Sharpness": 0.125,
        "Blockiness": 0.5,
        "EffectiveDPI": 153.6,
        "ResolutionOK": false
      },
      "Risk": 0,
      "Reasons": [
        "指标正常，可读性有保障"
      ],
      "IsDoc": false,
      "Caption": "图 \u003c1\u003e \u0026 2",
      "Page": 4,
      "ViewWidth": 0,
      "ViewLoss": 0,
      "ViewDetail": 1,
      "ViewPrint": false,
      "LostAlpha": false,
      "LostColor": false,
      "TextHeight": 0,
      "Quantized": false
    }
  ],
  "OrigDocSize": 1000,
  "NewDocSize": 600,
  "OrigMedia": 800,
  "NewMedia": 300,
  "RiskCount": {
    "0": 2,
    "2": 1
  },
  "DurationMS": 12,
  "MaxQuality": 80,
  "MaxWidth": 150,
  "Warnings": [],
  "TotalImages": 0
})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; the report must be readable by others, not just by its
  // owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Rewritten in place (shorter now); empty lists stay arrays; a missing
  // folder is an error.
  PlanResult empty;
  // The second report is shorter, so text left over from the first would break the parse below.
  // Parsing without exceptions turns such damage into a discarded value.
  ASSERT_TRUE(WriteJSONReport(empty, folder, base::Lang::kZh));
  auto parsed = base::Json::parse(*base::ReadFile(path), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_TRUE(parsed["Items"].is_array());
  EXPECT_TRUE(parsed["Warnings"].is_array());
  EXPECT_TRUE(parsed["RiskCount"].is_object());
  EXPECT_FALSE(WriteJSONReport(empty, folder + "/missing", base::Lang::kZh));
}

}  // namespace
}  // namespace planner
