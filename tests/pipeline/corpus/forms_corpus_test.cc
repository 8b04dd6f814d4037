// Macro-enabled documents and templates from other producers through whole
// jobs. The LibreOffice-made files of tests/fixtures/forms, under a preset
// and the clean-only job, give results under the input's own extension that
// LibreOffice converts with the original's pages and pictures; the real
// macro-enabled files of the shared corpus keep their macro parts byte for
// byte and the content types that declare them.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "ooxml/zipio.h"
#include "pipeline/pipeline.h"
#include "testing/office.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;

constexpr Mode kModes[] = {Mode::kBalanced, Mode::kClean};

std::vector<fs::path> SortedFiles(const std::string& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() != ".md") {
      files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The one result of a job on `input` in `mode` below `out_dir`; "" when the
// job gave none, with `error` saying why.
std::string ResultOf(const std::string& input, Mode mode,
                     const std::string& out_dir, std::string& error) {
  auto doc =
      Admit(input, fs::path(input).filename().string(), "", IntakeOptions{});
  if (!doc) {
    error = doc.error().message();
    return "";
  }
  JobRequest req;
  req.doc = *doc;
  req.mode = mode;
  req.out_dir = out_dir;
  ProgressSink sink;
  const JobOutcome done = RunJob(req, sink);
  if (done.status != JobOutcome::Status::kDone) {
    error = testing_util::Zh(done.error);
    return "";
  }
  if (done.entries.size() != 1 ||
      done.entries[0].status != EntryOutcome::Status::kDone) {
    error = done.entries.empty() ? "no entry"
                                 : testing_util::Zh(done.entries[0].error);
    return "";
  }
  return done.entries[0].path;
}

// Every entry of a package (name -> content); empty when it does not open.
std::map<std::string, std::string> Entries(const std::string& path) {
  std::map<std::string, std::string> out;
  auto zip = ooxml::ZipReader::Open(path);
  if (!zip) return out;
  for (const ooxml::ZipEntry& e : zip->entries()) {
    auto data = zip->Read(e);
    if (data) out.emplace(e.name, std::move(*data));
  }
  return out;
}

// The pictures pdfimages lists in a PDF: its rows of type "image", not the
// soft masks (a result drops an alpha channel that hides nothing); -1 when
// pdfimages fails.
int PdfPictures(const std::string& pdfimages, const std::string& pdf) {
  const testing_util::ProcessResult r =
      testing_util::Run({pdfimages, "-list", pdf});
  if (r.exit_code != 0) return -1;
  static const RE2 kPictureRow(R"((?m)^\s*\d+\s+\d+\s+image\s)");
  re2::StringPiece rest(r.out);
  int n = 0;
  while (RE2::FindAndConsume(&rest, kPictureRow)) ++n;
  return n;
}

TEST(FormsCorpusTest, ResultsKeepTheFormAndOpenInLibreOffice) {
  const testing_util::OfficeTools tools = testing_util::FindOfficeTools();
  const std::string pdfimages = testing_util::FindProgram("pdfimages");
  if (!tools.ok() || pdfimages.empty())
    GTEST_SKIP() << "LibreOffice (soffice), pdfinfo or pdfimages not installed";
  const std::vector<fs::path> fixtures =
      SortedFiles(testing_util::SourceDir() + "/tests/fixtures/forms");
  ASSERT_EQ(fixtures.size(), 6u);

  testing_util::ScopedTempDir tmp;
  // Each original goes right before its results, in one run: fonts
  // embedded in earlier documents change the layout of later ones.
  std::vector<std::vector<std::string>> groups;
  for (const fs::path& fixture : fixtures) {
    SCOPED_TRACE(fixture.filename().string());
    const std::string ext = fixture.extension().string();
    const std::string original = tmp.path() + "/" + fixture.filename().string();
    fs::copy_file(fixture, original);
    std::vector<std::string> group = {original};
    for (Mode mode : kModes) {
      std::string error;
      const std::string out_dir = tmp.path() + "/out_" +
                                  fixture.stem().string() + "_" +
                                  std::to_string(static_cast<int>(mode));
      const std::string result = ResultOf(original, mode, out_dir, error);
      ASSERT_FALSE(result.empty()) << error;
      EXPECT_EQ(fs::path(result).extension().string(), ext) << result;
      if (mode != Mode::kClean) {
        EXPECT_LT(fs::file_size(result), fs::file_size(original)) << result;
      }
      group.push_back(result);
    }
    groups.push_back(std::move(group));
  }

  const std::string work = tmp.path() + "/office";
  const testing_util::PdfBatch batch =
      ConvertToPdf(tools, groups, work + "/pdf", work);
  for (const auto& g : groups) {
    SCOPED_TRACE(g[0]);
    auto orig = batch.pdf.find(g[0]);
    ASSERT_NE(orig, batch.pdf.end()) << batch.output;
    const int pages = PdfPages(tools, orig->second);
    const int pictures = PdfPictures(pdfimages, orig->second);
    ASSERT_GE(pages, 1);
    ASSERT_GE(pictures, 1);
    for (size_t i = 1; i < g.size(); ++i) {
      SCOPED_TRACE(g[i]);
      auto it = batch.pdf.find(g[i]);
      ASSERT_NE(it, batch.pdf.end()) << "LibreOffice could not convert it";
      EXPECT_EQ(PdfPages(tools, it->second), pages);
      EXPECT_EQ(PdfPictures(pdfimages, it->second), pictures);
    }
  }
}

// The macro-enabled files of the corpus, saved by Office with their VBA
// projects: every part of the macros comes out as it went in, and every
// content type entry that declares one of them stays.
TEST(FormsCorpusTest, RealMacrosAreKeptByteForByte) {
  const std::string corpus = testing_util::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is absent";
  static const RE2 kMacroPart("(?i)(^|/)(_rels/)?vba[^/]*$");
  static const RE2 kMacroType("(<(?:Default|Override)[^>]*(?i:vba)[^>]*/>)");
  testing_util::ScopedTempDir tmp;
  int files = 0, results = 0;
  for (const char* folder : {"docx", "xlsx", "pptx"}) {
    for (const fs::path& file : SortedFiles(corpus + "/" + folder)) {
      const std::string ext = file.extension().string();
      if (!ext.ends_with("m")) continue;
      SCOPED_TRACE(file.filename().string());
      const auto src = Entries(file.string());
      std::map<std::string, std::string> macros;
      for (const auto& [name, content] : src) {
        if (RE2::PartialMatch(name, kMacroPart)) macros.emplace(name, content);
      }
      ASSERT_FALSE(macros.empty()) << "no macro parts in a corpus " << ext;
      std::vector<std::string> declared;
      re2::StringPiece types(src.at("[Content_Types].xml"));
      std::string element;
      while (RE2::FindAndConsume(&types, kMacroType, &element)) {
        declared.push_back(element);
      }
      EXPECT_FALSE(declared.empty());
      ++files;

      for (Mode mode : kModes) {
        SCOPED_TRACE(static_cast<int>(mode));
        std::string error;
        const std::string result =
            ResultOf(file.string(), mode,
                     tmp.path() + "/" + file.stem().string() + "_" +
                         std::to_string(static_cast<int>(mode)),
                     error);
        // A preset may find nothing to shrink; the clean-only job always
        // gives a result.
        if (result.empty() && mode != Mode::kClean) continue;
        ASSERT_FALSE(result.empty()) << error;
        EXPECT_EQ(fs::path(result).extension().string(), ext);
        ++results;
        const auto out = Entries(result);
        for (const auto& [name, content] : macros) {
          auto it = out.find(name);
          ASSERT_NE(it, out.end()) << name;
          EXPECT_TRUE(it->second == content) << name << " changed";
        }
        const std::string& out_types = out.at("[Content_Types].xml");
        for (const std::string& e : declared) {
          EXPECT_NE(out_types.find(e), std::string::npos) << e;
        }
      }
    }
  }
  EXPECT_GE(files, 2);
  std::printf("%d macro-enabled corpus files, %d results checked\n", files,
              results);
}

}  // namespace
}  // namespace pipeline
