// The compression engine over the real files of the shared corpus: every
// package with pictures is prepared once and compressed under the three
// presets. Each result is smaller than its input (or the run says why no
// picture shrank), has exactly one report row per replaced picture, no
// relationship that the original could follow leads nowhere, the JSON
// report agrees with the file, and LibreOffice converts a result of each
// package (the presets taking turns) with the original's page count.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "imgproc/stripmeta.h"
#include "ooxml/ooxmlpath.h"
#include "ooxml/zipio.h"
#include "planner/planner.h"
#include "testing/office.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace planner {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kFolders[] = {"docx", "pptx", "xlsx", "broken", "legacy"};
constexpr Preset kPresets[] = {Preset::kClarity, Preset::kBalanced,
                               Preset::kExtreme};
constexpr const char* kNoGain = "没有可压缩的图片（可能图片已是最优）";

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::vector<fs::path> SortedFiles(const std::string& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every entry of a package (name -> content); empty when it does not open.
std::map<std::string, std::string> Entries(const std::string& path) {
  std::map<std::string, std::string> out;
  auto zip = ooxml::ZipReader::Open(path);
  if (!zip) return out;
  for (const ooxml::ZipEntry& e : zip->entries()) {
    if (e.name.ends_with("/")) continue;
    auto data = zip->Read(e);
    if (data) out.insert({e.name, std::move(*data)});
  }
  return out;
}

// Internal relationships whose target is no entry: "rels part|Id".
std::set<std::string> DanglingRels(
    const std::map<std::string, std::string>& entries) {
  std::set<std::string> out;
  for (const auto& [name, content] : entries) {
    if (!name.ends_with(".rels")) continue;
    pugi::xml_document doc;
    if (!doc.load_buffer(content.data(), content.size(), pugi::parse_default))
      continue;
    for (pugi::xml_node r :
         doc.child("Relationships").children("Relationship")) {
      const std::string target = r.attribute("Target").value();
      if (base::EqualsIgnoreCaseASCII(r.attribute("TargetMode").value(),
                                      "External") ||
          target.find("://") != std::string::npos) {
        continue;
      }
      if (!entries.contains(ooxml::ResolveRelTarget(name, target))) {
        out.insert(name + "|" + r.attribute("Id").value());
      }
    }
  }
  return out;
}

struct PresetRun {
  Preset preset = Preset::kBalanced;
  std::string output;  // the package written ("" when the run failed)
  std::string report_dir;
  std::string error;
  PlanResult result;
};

struct Case {
  std::string rel;       // "docx/name.docx"
  std::string original;  // a copy with a name unique across folders
  std::shared_ptr<const Shared> shared;
  std::vector<PresetRun> runs;
};

class PlanCorpusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing_util::CorpusDir().empty()) return;
    const auto start = Clock::now();
    tmp_ = std::make_unique<testing_util::ScopedTempDir>();
    cases_ = std::make_unique<std::vector<Case>>();
    refused_ = std::make_unique<std::vector<std::string>>();
    without_pictures_ = std::make_unique<std::vector<std::string>>();
    const std::string in = tmp_->path() + "/in";
    fs::create_directories(in);
    for (const char* folder : kFolders) {
      for (const fs::path& file :
           SortedFiles(testing_util::CorpusDir() + "/" + folder)) {
        const std::string rel =
            std::string(folder) + "/" + file.filename().string();
        // Names unique across folders, and usable as PDF names.
        const std::string base = in + "/" + folder + "_" + file.stem().string();
        const std::string ext = file.extension().string();
        Options opts;
        opts.input_path = base + ext;
        fs::copy_file(file, opts.input_path);
        auto shared = Prepare(opts);
        if (!shared) {
          refused_->push_back(rel + ": " + shared.error().message());
          continue;
        }
        if ((*shared)->preloaded.empty()) {
          without_pictures_->push_back(rel);
          continue;
        }
        Case c{rel, opts.input_path, *shared, {}};
        for (Preset p : kPresets) {
          PresetRun run;
          run.preset = p;
          const std::string tag = "_p" + std::to_string(static_cast<int>(p));
          run.output = base + tag + ext;
          run.report_dir = base + tag + "_report";
          auto r = c.shared->RunOne(run.output, p, false, {}, 0);
          if (r) {
            run.result = std::move(*r);
            fs::create_directories(run.report_dir);
            if (auto st = WriteJSONReport(run.result, run.report_dir,
                                          base::Lang::kZh);
                !st) {
              run.error = "JSON report: " + st.error().message();
            }
          } else {
            run.error = r.error().message();
            run.output.clear();
          }
          c.runs.push_back(std::move(run));
        }
        cases_->push_back(std::move(c));
      }
    }
    engine_seconds_ = Seconds(start);
  }
  static void TearDownTestSuite() {
    cases_.reset();
    refused_.reset();
    without_pictures_.reset();
    tmp_.reset();
  }
  void SetUp() override {
    if (cases_ == nullptr)
      GTEST_SKIP() << "shared corpus folder ../shared/corpus absent";
  }

  inline static std::unique_ptr<testing_util::ScopedTempDir> tmp_;
  inline static std::unique_ptr<std::vector<Case>> cases_;
  inline static std::unique_ptr<std::vector<std::string>> refused_;
  inline static std::unique_ptr<std::vector<std::string>> without_pictures_;
  inline static double engine_seconds_ = 0;
};

TEST_F(PlanCorpusTest, ResultsAreSmallerAndAccountForEveryReplacedPicture) {
  const auto start = Clock::now();
  int results = 0, no_gain = 0, replaced = 0;
  std::vector<std::string> inherited;
  for (const Case& c : *cases_) {
    SCOPED_TRACE(c.rel);
    const auto src = Entries(c.original);
    const std::set<std::string> src_dangling = DanglingRels(src);
    for (const PresetRun& run : c.runs) {
      SCOPED_TRACE(String(run.preset));
      if (run.output.empty()) {
        // The only acceptable failure for a package with pictures.
        EXPECT_EQ(run.error, kNoGain);
        ++no_gain;
        continue;
      }
      ASSERT_EQ(run.error, "");
      ++results;
      const PlanResult& r = run.result;
      EXPECT_LT(r.new_doc_size, r.orig_doc_size) << "the result is not smaller";
      EXPECT_EQ(r.new_doc_size,
                static_cast<int64_t>(fs::file_size(run.output)));
      EXPECT_EQ(r.orig_doc_size,
                static_cast<int64_t>(fs::file_size(c.original)));

      // Replaced pictures: gone from their entry or changed in it beyond
      // the metadata every rebuild strips from the pictures it keeps. Every
      // one has one row, and the rows' new sizes are the new entries'.
      const auto out = Entries(run.output);
      ASSERT_FALSE(out.empty()) << "the result does not open";
      std::multiset<std::string> replaced_names;
      std::set<std::string> replaced_paths;
      for (const DocImage& d : c.shared->preloaded) {
        auto it = out.find(d.info->zip_path);
        const std::string& before = src.at(d.info->zip_path);
        if (it == out.end() ||
            (it->second != before &&
             it->second != imgproc::StripImageMeta(before).data)) {
          replaced_names.insert(d.info->media_name);
          replaced_paths.insert(d.info->zip_path);
        }
      }
      std::multiset<int64_t> new_sizes;
      for (const auto& [name, content] : out) {
        if (!src.contains(name) ||
            (replaced_paths.contains(name) && src.at(name) != content)) {
          new_sizes.insert(static_cast<int64_t>(content.size()));
        }
      }
      std::multiset<std::string> row_names;
      std::multiset<int64_t> row_sizes;
      int64_t new_media = 0;
      std::map<imgproc::RiskLevel, int> risks;
      for (const auto& it : r.items) {
        row_names.insert(it.image_name);
        row_sizes.insert(it.new_size);
        new_media += it.new_size;
        ++risks[it.risk];
        EXPECT_LT(it.new_size, it.orig_size) << it.image_name;
      }
      replaced += static_cast<int>(r.items.size());
      EXPECT_EQ(row_names, replaced_names);
      EXPECT_EQ(row_sizes, new_sizes);
      EXPECT_EQ(r.new_media, new_media);
      EXPECT_EQ(r.risk_count, risks);
      std::vector<std::string> names;
      for (const auto& it : r.items) names.push_back(it.image_name);
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

      for (const std::string& key : DanglingRels(out)) {
        if (src_dangling.contains(key)) {
          inherited.push_back(c.rel + ": " + key);
        } else {
          ADD_FAILURE() << "relationship leads nowhere: " << key;
        }
      }

      // The JSON report says the same as the result and the file.
      auto text = base::ReadFile(run.report_dir + "/quality_report.json");
      ASSERT_TRUE(text);
      auto j = base::Json::parse(*text, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << "the JSON report does not parse";
      EXPECT_EQ(j["Preset"], static_cast<int>(run.preset));
      EXPECT_EQ(j["NewDocSize"],
                static_cast<int64_t>(fs::file_size(run.output)));
      EXPECT_EQ(j["OrigDocSize"], r.orig_doc_size);
      EXPECT_EQ(j["NewMedia"], new_media);
      ASSERT_EQ(j["Items"].size(), r.items.size());
      int64_t json_media = 0;
      for (const auto& it : j["Items"])
        json_media += it["NewSize"].get<int64_t>();
      EXPECT_EQ(json_media, new_media);
      int json_risks = 0;
      for (const auto& [level, n] : j["RiskCount"].items())
        json_risks += n.get<int>();
      EXPECT_EQ(json_risks, static_cast<int>(r.items.size()));
      EXPECT_TRUE(j["Warnings"].is_array());
    }
  }
  EXPECT_GT(results, 150);
  std::printf(
      "%zu packages with pictures: %d results (%d pictures replaced), %d runs "
      "without "
      "gain; engine %.1f s, checks %.1f s\n",
      cases_->size(), results, replaced, no_gain, engine_seconds_,
      Seconds(start));
  std::printf("refused by Prepare (%zu):\n", refused_->size());
  for (const auto& r : *refused_) std::printf("  %s\n", r.c_str());
  std::printf("no pictures (%zu):\n", without_pictures_->size());
  for (const auto& r : *without_pictures_) std::printf("  %s\n", r.c_str());
  std::printf("dangling relationships kept from the originals (%zu)\n",
              inherited.size());
}

TEST_F(PlanCorpusTest, ResultsOpenInLibreOfficeWithTheSamePages) {
  const testing_util::OfficeTools tools = testing_util::FindOfficeTools();
  if (!tools.ok())
    GTEST_SKIP() << "LibreOffice (soffice) or pdfinfo not installed";
  const auto start = Clock::now();
  // Converting every result of every preset takes LibreOffice about twice
  // as long as the engine and the other checks together. The presets differ
  // only in the pictures' bytes and sizes, not in which parts, names and
  // relationships change, so each package is read back with one result,
  // the preset taking turns from package to package (the next preset with a
  // result when that one had none). Each original goes right before its
  // result, in one run: fonts embedded in earlier documents change the
  // layout of later ones.
  std::vector<std::vector<std::string>> groups;
  std::map<int, int> per_preset;
  for (size_t i = 0; i < cases_->size(); ++i) {
    const Case& c = (*cases_)[i];
    for (size_t k = 0; k < c.runs.size(); ++k) {
      const PresetRun& run = c.runs[(i + k) % c.runs.size()];
      if (run.output.empty()) continue;
      groups.push_back({c.original, run.output});
      ++per_preset[static_cast<int>(run.preset)];
      break;
    }
  }
  const std::string work = tmp_->path() + "/office";
  const testing_util::PdfBatch batch =
      ConvertToPdf(tools, groups, work + "/pdf", work);

  int compared = 0;
  std::vector<std::string> not_convertible;
  for (const auto& g : groups) {
    auto orig = batch.pdf.find(g[0]);
    const int pages =
        orig == batch.pdf.end() ? -1 : PdfPages(tools, orig->second);
    if (pages < 1) {
      not_convertible.push_back(g[0]);
      continue;
    }
    for (size_t i = 1; i < g.size(); ++i) {
      SCOPED_TRACE(g[i]);
      auto it = batch.pdf.find(g[i]);
      if (it == batch.pdf.end()) {
        ADD_FAILURE() << "LibreOffice could not convert the result";
        continue;
      }
      EXPECT_EQ(PdfPages(tools, it->second), pages);
      ++compared;
    }
  }
  EXPECT_GT(compared, 70);
  for (const auto& [preset, n] : per_preset) {
    EXPECT_GT(n, 20) << String(static_cast<Preset>(preset));
  }
  size_t files = 0;
  for (const auto& g : groups) files += g.size();
  std::printf(
      "LibreOffice: %zu files in %d run(s), %.1f s (%.1f s of processor time); "
      "%d "
      "results compared (%d clarity, %d balanced, %d extreme)\n",
      files, batch.runs, Seconds(start), batch.cpu_seconds, compared,
      per_preset[0], per_preset[1], per_preset[2]);
  std::printf("originals LibreOffice cannot convert (%zu):\n",
              not_convertible.size());
  for (const auto& r : not_convertible) std::printf("  %s\n", r.c_str());
  for (const auto& s : batch.stuck) std::printf("stuck on %s\n", s.c_str());
  if (HasFailure()) std::printf("soffice printed:\n%s\n", batch.output.c_str());
}

}  // namespace
}  // namespace planner
