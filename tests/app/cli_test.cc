// papertrim-cli as a user runs it: the real program on real packages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "re2/re2.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing_util::Entries;
using testing_util::ProcessResult;
using testing_util::ScopedTempDir;
using namespace std::chrono_literals;

std::string Program() { return testing_util::BinaryDir() + "/papertrim-cli"; }

ProcessResult Cli(std::vector<std::string> args) {
  args.insert(args.begin(), Program());
  return testing_util::Run(args, {}, 120s);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool HasEntry(const Entries& pkg, std::string_view prefix) {
  return std::any_of(pkg.begin(), pkg.end(), [&](const auto& e) {
    return e.first.starts_with(prefix);
  });
}

// A Word package with one photo shown 2 x 1.5 inches and, when asked, Arial
// embedded (a system font, so "-fonts auto" removes it).
Entries PhotoDocx(bool with_font) {
  std::string body =
      "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"1828800\" "
      "cy=\"1371600\"/><a:graphic><a:graphicData><pic:pic><pic:blipFill>"
      "<a:blip r:embed=\"rIdImg\"/></pic:blipFill></pic:pic></a:graphicData>"
      "</a:graphic></wp:inline></w:drawing></w:r></w:p>"
      "<w:p><w:r><w:t>图1 现场照片</w:t></w:r></w:p>";
  std::string rels =
      "<Relationship Id=\"rIdImg\" Type=\"http://schemas.openxmlformats.org/"
      "officeDocument/2006/relationships/image\" "
      "Target=\"media/image1.jpeg\"/>";
  Entries extra = {
      {"word/media/image1.jpeg", testing_util::PhotoJpeg(1600, 1200)}};
  if (with_font) {
    rels +=
        "<Relationship Id=\"rIdFT\" Type=\"http://schemas.openxmlformats.org/"
        "officeDocument/2006/relationships/fontTable\" "
        "Target=\"fontTable.xml\"/>";
    extra.push_back(
        {"word/fontTable.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:fonts xmlns:w=\"http://schemas.openxmlformats.org/"
         "wordprocessingml/2006/main\" xmlns:r=\"http://schemas."
         "openxmlformats.org/officeDocument/2006/relationships\">"
         "<w:font w:name=\"Arial\"><w:embedRegular r:id=\"rId1\" "
         "w:fontKey=\"{00000000-0000-0000-0000-000000000000}\"/></w:font>"
         "</w:fonts>"});
    extra.push_back({"word/_rels/fontTable.xml.rels",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<Relationships xmlns=\"http://schemas.openxmlformats.org/"
                     "package/2006/relationships\"><Relationship Id=\"rId1\" "
                     "Type=\"http://schemas.openxmlformats.org/officeDocument/"
                     "2006/relationships/font\" Target=\"fonts/font1.odttf\"/>"
                     "</Relationships>"});
    extra.push_back({"word/fonts/font1.odttf", std::string(60'000, 'F')});
  }
  Entries pkg = testing_util::MinimalDocx(body, rels, extra);
  // The picture's extension needs a content type.
  std::string& types = pkg[0].second;
  types.insert(types.find("</Types>"),
               "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"
               "<Default Extension=\"odttf\" ContentType=\"application/"
               "vnd.openxmlformats-officedocument.obfuscatedFont\"/>");
  return pkg;
}

// "<stem>_<tag>_YYYYMMDD_HHMMSS<rest>" with a time stamp of today's form.
bool NameIs(const std::string& name, const std::string& stem,
            const std::string& tag, const std::string& rest) {
  return RE2::FullMatch(name, RE2::QuoteMeta(stem + "_" + tag + "_") +
                                  "20\\d{6}_\\d{6}" + RE2::QuoteMeta(rest));
}

TEST(CliTest, UsageAndBadOptions) {
  for (std::string help : {"-h", "--help", "-help"}) {
    ProcessResult r = Cli({help});
    EXPECT_EQ(r.exit_code, 0) << help;
    EXPECT_TRUE(r.out.starts_with("Usage: papertrim-cli")) << r.out;
    EXPECT_NE(r.out.find("-mode balanced|all|clean"), std::string::npos);
    EXPECT_NE(r.out.find("（.docx/.xlsx/.pptx 及启用宏的、模板格式）"),
              std::string::npos);
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no input file"},
      {{"-mode", "fast", "a.docx"}, "invalid value \"fast\" for flag -mode"},
      {{"-target=abc", "a.docx"}, "invalid value \"abc\" for flag -target"},
      {{"-target", "-1", "a.docx"}, "invalid value \"-1\" for flag -target"},
      {{"-fonts", "yes", "a.docx"}, "invalid value \"yes\" for flag -fonts"},
      {{"-bogus", "a.docx"}, "flag provided but not defined: -bogus"},
      {{"a.docx", "-o"}, "flag needs an argument: -o"},
      {{"-mem", "100", "a.docx"}, "invalid value \"100\" for flag -mem"},
      {{"-mem=1.5", "a.docx"}, "invalid value \"1.5\" for flag -mem"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Cli(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
    EXPECT_NE(r.err.find("Usage: papertrim-cli"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliTest, BalancedResultWithReportsAndFontsRemoved) {
  ScopedTempDir tmp;
  std::string input = tmp.path() + "/现场 报告.DOCX";
  testing_util::WritePackage(input, PhotoDocx(/*with_font=*/true));
  std::string out = tmp.path() + "/out/new";  // created with its parent

  ProcessResult r = Cli({"-fonts", "auto", input, "-o", out});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(Names(out), std::vector<std::string>{"2-均衡推荐"});
  std::string folder = out + "/2-均衡推荐";
  std::vector<std::string> names = Names(folder);
  // In byte order: the JSON report, the HTML report, the result.
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "quality_report.json");
  EXPECT_EQ(names[1], "压缩质量报告.html");
  // The tag and stamp, the lower-cased extension, and the font step's mark.
  EXPECT_TRUE(NameIs(names[2], "现场 报告", "均衡版", "_已去字体.docx"))
      << names[2];
  std::string result = folder + "/" + names[2];

  // One line for the one result, naming the result.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_TRUE(RE2::PartialMatch(
      r.out,
      "^现场 报告\\.DOCX \\[均衡推荐\\] \\d+(\\.\\d)? [KM]B → "
      "\\d+(\\.\\d)? [KM]B \\((↓|变大) \\d+%\\) 有风险=\\d+ "))
      << r.out;
  EXPECT_NE(r.out.find(result + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("已移除嵌入字体（Arial）"), std::string::npos) << r.err;
  // No progress line on a pipe.
  EXPECT_EQ(r.err.find('\r'), std::string::npos);

  // The picture was replaced by a smaller one; the fonts are gone.
  Entries before = testing_util::ReadPackage(input);
  Entries after = testing_util::ReadPackage(result);
  ASSERT_FALSE(after.empty());
  EXPECT_FALSE(HasEntry(after, "word/fonts/"));
  EXPECT_LT(fs::file_size(result), fs::file_size(input));
  size_t media_before = 0, media_after = 0;
  for (const auto& [n, c] : before) {
    if (n.starts_with("word/media/")) media_before += c.size();
  }
  for (const auto& [n, c] : after) {
    if (n.starts_with("word/media/")) media_after += c.size();
  }
  EXPECT_GT(media_after, 0u);
  EXPECT_LT(media_after, media_before);

  // The reports describe this result under the user's name for it.
  std::string html = Slurp(folder + "/压缩质量报告.html");
  EXPECT_NE(html.find(">现场 报告.docx</div>"), std::string::npos);
  EXPECT_NE(html.find("<b>1 / 1</b>图片被优化"), std::string::npos);
  auto json = nlohmann::json::parse(Slurp(folder + "/quality_report.json"),
                                    nullptr, false);
  ASSERT_FALSE(json.is_discarded());
  EXPECT_EQ(json["SourceName"], "现场 报告.docx");
  EXPECT_EQ(json["OutputPath"], result);
  EXPECT_EQ(json["NewDocSize"], fs::file_size(result));
  EXPECT_EQ(json["Items"].size(), 1u);
}

TEST(CliTest, LongNamesAreCutSoThatEveryResultFits) {
  ScopedTempDir tmp;
  // 80 characters of 3 bytes: about the longest name a file system takes
  // with ".docx"; every result name adds 31 to 50 bytes.
  std::string stem;
  for (int i = 0; i < 80; ++i) stem += i % 2 ? "告" : "报";
  const std::string input = tmp.path() + "/" + stem + ".docx";
  testing_util::WritePackage(input, PhotoDocx(/*with_font=*/true));

  for (const char* mode : {"all", "clean"}) {
    const std::string out = tmp.path() + "/" + mode;
    ProcessResult r = Cli({"-mode", mode, "-fonts", "all", "-o", out, input});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    size_t results = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".docx")) continue;
      ++results;
      EXPECT_LE(name.size(), 255u - 11u) << name;
      // Cut between two characters, 60 of them kept.
      EXPECT_TRUE(name.starts_with(stem.substr(0, 180) + "_")) << name;
    }
    EXPECT_EQ(results, std::string(mode) == "all" ? 3u : 1u);
  }
}

TEST(CliTest, CleanModeAndNothingProduced) {
  ScopedTempDir tmp;
  std::string input = tmp.path() + "/合同.docx";
  testing_util::WritePackage(input, PhotoDocx(/*with_font=*/true));
  std::string out = tmp.path() + "/out";

  // Clean only: one file directly in DIR, fonts kept without -fonts.
  ProcessResult r = Cli({"-mode", "clean", "-o", out, input});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> names = Names(out);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(NameIs(names[0], "合同", "已清除信息", ".docx")) << names[0];
  EXPECT_NE(r.out.find("[只清文件信息]"), std::string::npos) << r.out;
  // What the font file takes up in the result (it deflates to about 1 KB),
  // not its 0.1 MB unpacked.
  EXPECT_NE(r.err.find("嵌入字体 1 KB 保留（Arial）"), std::string::npos)
      << r.err;
  Entries cleaned = testing_util::ReadPackage(out + "/" + names[0]);
  EXPECT_TRUE(HasEntry(cleaned, "word/fonts/"));
  EXPECT_TRUE(HasEntry(cleaned, "word/media/image1.jpeg"));

  // Nothing to produce: a document without pictures, a damaged file, a
  // missing one.
  std::string nopic = tmp.path() + "/空白.docx";
  testing_util::WritePackage(nopic, testing_util::MinimalDocx("<w:p/>"));
  std::string damaged = tmp.path() + "/坏.xlsx";
  std::ofstream(damaged) << "not a package";
  std::string out2 = tmp.path() + "/out2";
  r = Cli({"-o", out2, nopic, damaged, tmp.path() + "/missing.pptx"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(
      r.err.find(
          "空白.docx [均衡推荐] 失败: 这份文档里没有图片，没有可压缩的内容"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("坏.xlsx 失败: 这个文件已损坏"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("missing.pptx 失败: 无法读取文件"), std::string::npos);
  // A failed preset leaves no empty folder.
  EXPECT_FALSE(fs::exists(out2 + "/空白/2-均衡推荐"));
}

// A disk that fills up while the result is written (a file-size limit on
// the program stands for it): the user reads it in plain words, the exit
// status says nothing was made, and no result or half of one is left.
TEST(CliTest, AFullDiskIsSaidPlainlyAndLeavesNoResult) {
  ScopedTempDir tmp;
  const std::string input = tmp.path() + "/合同.docx";
  testing_util::WritePackage(input, PhotoDocx(/*with_font=*/false));
  struct Case {
    const char* mode;
    const char* want;  // the line on standard error
  } cases[] = {
      {"balanced",
       "合同.docx [均衡推荐] 失败: 方案失败: 重组文档失败: 磁盘空间不足\n"},
      {"clean",
       "合同.docx [只清文件信息] 失败: 清除文件信息失败: 磁盘空间不足\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string out = tmp.path() + "/" + c.mode;
    std::optional<testing_util::Child> child;
    {
      // Larger than anything the program prints, smaller than the result.
      testing_util::ScopedFileSizeLimit full(1 << 10);
      child.emplace(std::vector<std::string>{Program(), "-mode", c.mode, "-o",
                                             out, input},
                    std::vector<std::string>{});
    }
    ProcessResult r = child->Wait(120s);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want);
    EXPECT_TRUE(Names(out).empty()) << ::testing::PrintToString(Names(out));
  }
}

// Macro-enabled documents and templates (LibreOffice-made) keep their
// extension in the results; a form the program does not take is refused
// with the text naming those it does.
TEST(CliTest, MacroEnabledAndTemplateForms) {
  ScopedTempDir tmp;
  const std::string fixtures =
      testing_util::SourceDir() + "/tests/fixtures/forms/";
  const std::string slides = tmp.path() + "/放映.ppsx";
  fs::copy_file(fixtures + "lo_impress_vba.pptm", slides);
  const std::string out = tmp.path() + "/out";
  ProcessResult r =
      Cli({"-mode", "clean", "-o", out, fixtures + "lo_calc_vba.xlsm",
           fixtures + "lo_impress_template.potx", slides});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find(slides +
                       " 失败: 仅支持 Word/Excel/PowerPoint 文档（.docx/.xlsx/"
                       ".pptx 及启用宏的、模板格式）；旧版 .doc/.xls/.ppt "
                       "需先用 WPS 或 Office 另存为新格式"),
            std::string::npos)
      << r.err;
  const struct {
    const char* stem;
    const char* ext;
  } cases[] = {{"lo_calc_vba", ".xlsm"}, {"lo_impress_template", ".potx"}};
  for (const auto& c : cases) {
    std::vector<std::string> names = Names(out + "/" + c.stem);
    ASSERT_EQ(names.size(), 1u) << c.stem;
    EXPECT_TRUE(NameIs(names[0], c.stem, "已清除信息", c.ext)) << names[0];
  }
}

// A picture declaring 15000 x 15000 pixels in a file cut short: under a
// small memory limit it is skipped for the memory it would need, under the
// default one for its missing data; either way the reason is named.
TEST(CliTest, PicturesBeyondTheMemoryLimitOrCutShortAreNamed) {
  ScopedTempDir tmp;
  Entries pkg = PhotoDocx(/*with_font=*/false);
  for (auto& [name, data] : pkg) {
    if (name != "word/media/image1.jpeg") continue;
    data.resize(data.size() / 2);
    const size_t sof = data.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    data[sof + 5] = data[sof + 7] = static_cast<char>(15000 >> 8);
    data[sof + 6] = data[sof + 8] = static_cast<char>(15000 & 0xFF);
  }
  const std::string input = tmp.path() + "/大图.docx";
  testing_util::WritePackage(input, pkg);

  ProcessResult r = Cli({"-mem", "256", "-o", tmp.path() + "/a", input});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("1张图片无法处理。处理图片word/media/image1.jpeg约需 "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("MB 内存，超过内存上限 256 MB"), std::string::npos);

  r = Cli({"-o", tmp.path() + "/b", input});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("图片数据不完整（文件被截断或已损坏）"),
            std::string::npos)
      << r.err;
}

TEST(CliTest, SeveralFilesGetFoldersOfTheirOwn) {
  ScopedTempDir tmp;
  fs::create_directories(tmp.path() + "/a");
  fs::create_directories(tmp.path() + "/b");
  std::string one = tmp.path() + "/a/报告.docx";
  std::string two = tmp.path() + "/b/报告.docx";
  testing_util::WritePackage(one, PhotoDocx(false));
  testing_util::WritePackage(two, PhotoDocx(false));
  std::string out = tmp.path() + "/out";
  ProcessResult r = Cli({"-o", out, one, two});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Names(out), (std::vector<std::string>{"报告", "报告_2"}));
  for (std::string sub : {"/报告", "/报告_2"}) {
    EXPECT_EQ(Names(out + sub + "/2-均衡推荐").size(), 3u) << sub;
  }
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;

  // One result made, one file refused: the batch is not complete, and the
  // exit code says so.
  r = Cli({"-o", tmp.path() + "/out3", one, tmp.path() + "/missing.docx"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

TEST(CliTest, AllPresetsWithTargetOnCorpusFile) {
  std::string corpus = testing_util::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "shared corpus not found";
  ScopedTempDir tmp;
  std::string input = corpus + "/docx/tika_2pic.docx";
  std::string out = tmp.path() + "/out";
  ProcessResult r = Cli({"-mode=all", "-target", "0.4", "-o", out, input});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Names(out), (std::vector<std::string>{"1-清晰优先", "2-均衡推荐",
                                                  "3-极限压缩"}));
  struct Preset {
    std::string dir, tag, label;
  } presets[] = {{"1-清晰优先", "清晰版", "清晰优先"},
                 {"2-均衡推荐", "均衡版", "均衡推荐"},
                 {"3-极限压缩", "极限版", "极限压缩"}};
  for (const auto& p : presets) {
    SCOPED_TRACE(p.dir);
    std::vector<std::string> names = Names(out + "/" + p.dir);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_TRUE(NameIs(names[1], "tika_2pic", p.tag, ".docx")) << names[1];
    EXPECT_NE(r.out.find("tika_2pic.docx [" + p.label + "] "),
              std::string::npos);
    auto json = nlohmann::json::parse(
        Slurp(out + "/" + p.dir + "/quality_report.json"), nullptr, false);
    ASSERT_FALSE(json.is_discarded());
    ASSERT_GE(json["Warnings"].size(), 1u);
    EXPECT_TRUE(
        json["Warnings"][0].get<std::string>().starts_with("目标体积模式："))
        << json["Warnings"];
    EXPECT_LT(json["NewDocSize"].get<int64_t>(),
              json["OrigDocSize"].get<int64_t>());
  }
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
}

}  // namespace
}  // namespace app
