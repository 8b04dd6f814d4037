// papertrim-cli as a user runs it: the real program on real packages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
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

// The environment of a run in Chinese, whatever the test's own says: the
// tests below hold the program to its Chinese texts.
const std::vector<std::string> kChinese = {"LC_ALL=zh_CN.UTF-8"};

ProcessResult Cli(std::vector<std::string> args,
                  const std::vector<std::string>& env = kChinese) {
  args.insert(args.begin(), Program());
  return testing_util::Run(args, env, 120s);
}

bool HasChinese(std::string_view text) {
  return RE2::PartialMatch(text, R"(\p{Han})");
}

// A file that can't be opened gives an empty string, so a missing report shows up as a failed
// search or as JSON that doesn't parse, not as an exception here.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in `dir`, the record of results made aside (temporary files
// left behind are not).
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != ".papertrim-results.json") out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool HasEntry(const Entries& pkg, std::string_view prefix) {
  return std::any_of(pkg.begin(), pkg.end(), [&](const auto& e) {
    return e.first.starts_with(prefix);
  });
}

// A Word package with one photo shown 2 x 1.5 inches and, when asked, Arial
// embedded (a system font, so "-fonts auto" removes it).
Entries PhotoDocx(bool with_font, int seed = 7) {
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
      {"word/media/image1.jpeg", testing_util::PhotoJpeg(1600, 1200, seed)}};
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
  // Both fixed parts are quoted, so the dot in ".docx" matches only a dot, and the full match
  // rejects anything extra before or after. The stamp is checked for form alone: "20250131_120000"
  // fits, but so would digits that are no real date.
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
    for (const char* flag :
         {"  -r\n", "  -j N\n", "  -json\n", "  -overwrite\n"}) {
      EXPECT_NE(r.out.find(flag), std::string::npos) << flag;
    }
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
      {{"-j", "0", "a.docx"},
       "invalid value \"0\" for flag -j: a whole number from 1 to 64"},
      {{"-j=2x", "a.docx"}, "invalid value \"2x\" for flag -j"},
      {{"-j", "65", "a.docx"}, "invalid value \"65\" for flag -j"},
      {{"-json=yes", "a.docx"}, "invalid boolean value \"yes\" for -json"},
      {{"-r"}, "no input file"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Cli(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
    EXPECT_NE(r.err.find("Usage: papertrim-cli"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

// ---------------------------------------------------------------------------
// Languages: -lang, else the environment.

// An environment naming these locale variables and no others.
std::vector<std::string> Locale(const char* lc_all, const char* lc_messages,
                                const char* lang) {
  return {std::string("LC_ALL=") + lc_all,
          std::string("LC_MESSAGES=") + lc_messages,
          std::string("LANG=") + lang};
}

TEST(CliLanguageTest, TheFlagOrElseTheEnvironmentChoosesTheLanguage) {
  const auto zh = Locale("", "", "zh_CN.UTF-8");
  const auto en = Locale("", "", "en_US.UTF-8");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    bool chinese;
  } cases[] = {
      {"nothing set", Locale("", "", ""), {"-h"}, false},
      {"LANG English", en, {"-h"}, false},
      {"LANG Chinese", zh, {"-h"}, true},
      {"LC_MESSAGES over LANG", Locale("", "zh_CN.UTF-8", "C"), {"-h"}, true},
      {"LC_ALL over LANG",
       Locale("en_US.UTF-8", "", "zh_CN.UTF-8"),
       {"-h"},
       false},
      {"LC_ALL over LC_MESSAGES",
       Locale("zh_TW.UTF-8", "en_US.UTF-8", ""),
       {"-h"},
       true},
      {"-lang over the environment", zh, {"-lang", "en", "-h"}, false},
      {"-lang in capitals", en, {"-lang=ZH", "-h"}, true},
      {"-lang after -h", zh, {"-h", "-lang", "en"}, false},
  };
  for (const Case& c : cases) {
    ProcessResult r = Cli(c.args, c.env);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_NE(
        r.out.find(c.chinese ? "    \t显示本帮助\n" : "    \tShow this help\n"),
        std::string::npos)
        << c.name << "\n"
        << r.out;
  }
}

TEST(CliLanguageTest, HelpAndUsageErrorsInEnglish) {
  const auto en = Locale("", "", "en_US.UTF-8");
  const std::string help = Cli({"-h"}, en).out;
  const std::string help_zh = Cli({"-h"}).out;
  EXPECT_TRUE(help.starts_with("Usage: papertrim-cli [options] FILE...\n"))
      << help;
  EXPECT_NE(help.find("  -lang zh|en\n    \tLanguage of messages and reports"),
            std::string::npos)
      << help;
  // The same options in the same layout in both languages (the manual
  // page's test reads them), and English words around the result names.
  auto options = [](const std::string& text) {
    std::vector<std::string> rows;
    for (const std::string& line : Lines(text)) {
      if (line.starts_with("  -")) rows.push_back(line);
    }
    return rows;
  };
  EXPECT_EQ(options(help), options(help_zh));
  EXPECT_NE(options(help).size(), 0u);
  std::string words = help;
  RE2::GlobalReplace(&words, "2-均衡推荐|均衡版|压缩质量报告|已清除信息", "");
  EXPECT_FALSE(HasChinese(words)) << words;

  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {en,
       {"-mode", "fast", "a.docx"},
       "Invalid value \"fast\" for -mode: balanced, all or clean"},
      {en,
       {"-j=0", "a.docx"},
       "Invalid value \"0\" for -j: a whole number from 1 to 64"},
      {en, {"a.docx", "-o"}, "Option -o needs a value"},
      {en, {}, "No input file"},
      // A -lang after the error still chooses its language.
      {kChinese, {"-bogus", "a.docx", "-lang", "en"}, "Unknown option: -bogus"},
      // An unknown language is an error in the environment's.
      {en,
       {"-lang", "fr", "a.docx"},
       "Invalid value \"fr\" for -lang: zh or en"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Cli(c.args, c.env);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_EQ(r.err, c.message + "\n" + help);
    EXPECT_EQ(r.out, "");
  }
  ProcessResult r = Cli({"-lang", "fr", "a.docx"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "invalid value \"fr\" for flag -lang: zh or en\n" + help_zh);
}

// A run with -lang en, in a Chinese environment, says everything in English,
// the names of the results' folders and files aside, and writes its reports
// in English.
TEST(CliLanguageTest, AnEnglishRunSpeaksEnglishThroughout) {
  ScopedTempDir tmp;
  const std::string input = tmp.path() + "/report.docx";
  testing_util::WritePackage(input, PhotoDocx(/*with_font=*/true));
  const std::string out = tmp.path() + "/out";
  const std::vector<std::string> args = {
      "-lang", "en", "-mode", "all", "-fonts", "auto", "-o", out, input};
  ProcessResult r = Cli(args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (const std::string& line : lines) {
    EXPECT_TRUE(RE2::FullMatch(
        line,
        "report\\.docx \\[(Clear|Balanced|Smallest)\\] \\d+(\\.\\d)? [KM]B "
        "→ \\d+(\\.\\d)? [KM]B \\((↓ \\d+%|\\d+% larger)\\) at risk: \\d+ " +
            RE2::QuoteMeta(out) + "/.+\\.docx"))
        << line;
  }
  EXPECT_NE(r.err.find("  [Balanced] Removed the embedded fonts (Arial), "
                       "saving about "),
            std::string::npos)
      << r.err;
  std::string words = r.out + r.err;
  RE2::GlobalReplace(&words, RE2::QuoteMeta(out) + "/\\S+", "OUT");
  EXPECT_FALSE(HasChinese(words)) << words;
  auto report = nlohmann::json::parse(
      Slurp(out + "/2-均衡推荐/quality_report.json"), nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  ASSERT_FALSE(report["Items"].empty());
  EXPECT_FALSE(HasChinese(report["Items"][0]["Reasons"].dump()))
      << report["Items"][0]["Reasons"];

  // Run again: skipped, in English; in -json with the English notes the
  // first run recorded, under the presets' stable labels.
  std::vector<std::string> again = args;
  r = Cli(again);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("report.docx skipped (results already there) " +
                                out + "/"))
      << r.out;
  again.push_back("-json");
  r = Cli(again);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(Lines(r.out).size(), 3u) << r.out;
  for (const std::string& line : Lines(r.out)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_EQ(j["skipped"], true) << line;
    EXPECT_TRUE(j["preset"] == "清晰优先" || j["preset"] == "均衡推荐" ||
                j["preset"] == "极限压缩")
        << line;
    ASSERT_FALSE(j["warnings"].empty()) << line;
    EXPECT_TRUE(j["warnings"].back().get<std::string>().starts_with(
        "Removed the embedded fonts (Arial), saving about "))
        << line;
  }

  // A failure, on both streams.
  const std::string blank = tmp.path() + "/blank.docx";
  testing_util::WritePackage(blank, testing_util::MinimalDocx("<w:p/>"));
  r = Cli({"-json", "-lang", "en", "-o", tmp.path() + "/out2", blank});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "blank.docx [Balanced] failed: This document has no pictures, so "
            "there is nothing to compress\n");
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_EQ(j["preset"], "均衡推荐") << r.out;
  EXPECT_EQ(j["error"],
            "This document has no pictures, so there is nothing to compress");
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
                    kChinese);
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
    // Cutting the data in half keeps the headers at the front, so the declared size can still be
    // read while the pixel data runs out.
    data.resize(data.size() / 2);
    const size_t sof = data.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // After the two marker bytes of the baseline frame header come a two-byte length and one byte
    // of precision, so height sits at offsets 5 and 6 and width at 7 and 8, high byte first. 15000
    // is 0x3A98, giving 0x3A and 0x98. At three bytes a pixel, 15000 x 15000 takes 675 million
    // bytes, far above the 256 MB limit used below.
    data[sof + 5] = data[sof + 7] = static_cast<char>(15000 >> 8);
    data[sof + 6] = data[sof + 8] = static_cast<char>(15000 & 0xFF);
  }
  const std::string input = tmp.path() + "/大图.docx";
  testing_util::WritePackage(input, pkg);

  ProcessResult r = Cli({"-mem", "256", "-o", tmp.path() + "/a", input});
  EXPECT_EQ(r.exit_code, 1);
  // The message is checked in two pieces around the estimated amount, so the estimate may change
  // without breaking the test.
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

// Two inputs with the same file name from different folders must not overwrite each other: the
// second gets "_2" on its folder. With several inputs the preset folders move one level down,
// under a folder per document.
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
    // Two reports and the result, as in a run with a single file.
    EXPECT_EQ(Names(out + sub + "/2-均衡推荐").size(), 3u) << sub;
  }
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;

  // One result made, one file refused: the batch is not complete, and the
  // exit code says so.
  r = Cli({"-o", tmp.path() + "/out3", one, tmp.path() + "/missing.docx"});
  // Exit code 3 stands for a partial success, as against 0 when every input worked and 1 when none
  // did. The refused file adds no line to standard output, so counting lines there counts results.
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

// Runs all three presets with a size target on a real document from the shared corpus, and is
// skipped where that corpus is not installed.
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
  // The tag goes into the result's file name and the label into the console line; they differ, as
  // do the folder names, so each is listed separately.
  struct Preset {
    std::string dir, tag, label;
  } presets[] = {{"1-清晰优先", "清晰版", "清晰优先"},
                 {"2-均衡推荐", "均衡版", "均衡推荐"},
                 {"3-极限压缩", "极限版", "极限压缩"}};
  for (const auto& p : presets) {
    SCOPED_TRACE(p.dir);
    std::vector<std::string> names = Names(out + "/" + p.dir);
    ASSERT_EQ(names.size(), 3u);
    // The result is at index 1 here, not 2 as in the balanced test: "t" (0x74) sorts after
    // "quality_report.json" but before the HTML report's 0xE5.
    EXPECT_TRUE(NameIs(names[1], "tika_2pic", p.tag, ".docx")) << names[1];
    EXPECT_NE(r.out.find("tika_2pic.docx [" + p.label + "] "),
              std::string::npos);
    auto json = nlohmann::json::parse(
        Slurp(out + "/" + p.dir + "/quality_report.json"), nullptr, false);
    ASSERT_FALSE(json.is_discarded());
    // Must stop the test when the list is empty, since the first warning is read next. That one
    // has to be the note on the size target, ahead of any others.
    ASSERT_GE(json["Warnings"].size(), 1u);
    EXPECT_TRUE(
        json["Warnings"][0].get<std::string>().starts_with("目标体积模式："))
        << json["Warnings"];
    // Asks only that the document got smaller, not that the target was reached.
    EXPECT_LT(json["NewDocSize"].get<int64_t>(),
              json["OrigDocSize"].get<int64_t>());
  }
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
}

// ---------------------------------------------------------------------------
// Batches: folders walked with -r, -json, resuming, -j.

// Every result document below `out` (hidden files aside), its path below
// `out` with the time stamp as "T" -> its size.
std::map<std::string, uintmax_t> ResultDocs(const std::string& out) {
  std::map<std::string, uintmax_t> docs;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.starts_with(".") ||
        !name.ends_with(".docx")) {
      continue;
    }
    std::string rel = fs::relative(e.path(), out).string();
    RE2::GlobalReplace(&rel, "_20\\d{6}_\\d{6}", "_T");
    docs[rel] = e.file_size();
  }
  return docs;
}

// A tree with what a real folder of documents holds: nested folders, an
// Office lock file and hidden files beside the documents (all of them valid
// packages, so that taking one would show), a file of another kind, a legacy
// name, a link back up the tree and one to a document outside it.
TEST(CliBatchTest, WalkTakesTheDocumentsOfTheTreeAndPrintsJson) {
  ScopedTempDir tmp;
  const std::string tree = tmp.path() + "/资料";
  fs::create_directories(tree + "/b/深");
  fs::create_directories(tree + "/.git");
  const Entries doc = PhotoDocx(/*with_font=*/false);
  for (const char* name : {"/甲.docx", "/b/乙.DOCX", "/b/深/丙.docx",
                           "/~$甲.docx", "/.隐藏.docx", "/.git/丁.docx"}) {
    testing_util::WritePackage(tree + name, doc);
  }
  testing_util::WritePackage(tmp.path() + "/外面.docx", doc);
  std::ofstream(tree + "/说明.txt") << "not a document";
  std::ofstream(tree + "/b/旧.doc") << "not a document either";
  fs::create_directory_symlink("..", tree + "/b/loop");
  fs::create_symlink(tmp.path() + "/外面.docx", tree + "/b/链接.docx");

  const std::string out = tmp.path() + "/out";
  ProcessResult r = Cli({"-r", "-json", "-o", out, tree});
  // The legacy name is taken, and refused as the command line does.
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find(tree + "/b/旧.doc 失败: 这个文件已损坏"),
            std::string::npos)
      << r.err;

  // One line per file taken, in the order of their paths, every one an
  // object; nothing else on standard output.
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  const std::string inputs[] = {tree + "/b/乙.DOCX", tree + "/b/旧.doc",
                                tree + "/b/深/丙.docx", tree + "/甲.docx"};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto j = nlohmann::json::parse(lines[i], nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["input"], inputs[i]);
    if (i == 1) {
      EXPECT_TRUE(j["error"].get<std::string>().starts_with("这个文件已损坏"));
      EXPECT_FALSE(j.contains("output"));
      continue;
    }
    EXPECT_EQ(j["preset"], "均衡推荐");
    EXPECT_EQ(j["skipped"], false);
    EXPECT_EQ(j["orig_bytes"], fs::file_size(inputs[i]));
    const std::string output = j["output"];
    EXPECT_EQ(j["new_bytes"], fs::file_size(output));
    EXPECT_LT(j["new_bytes"], j["orig_bytes"]);
    const double orig = j["orig_bytes"], now = j["new_bytes"];
    EXPECT_NEAR(j["reduction_percent"].get<double>(), (1 - now / orig) * 100,
                0.051);
    EXPECT_EQ(j["at_risk"], 0);
    EXPECT_TRUE(j["warnings"].is_array());
  }
  // The tree's folders again below DIR, a folder per document.
  EXPECT_EQ(ResultDocs(out).size(), 3u);
  for (const char* folder : {"/甲", "/b/乙", "/b/深/丙"}) {
    EXPECT_EQ(Names(out + folder + "/2-均衡推荐").size(), 3u) << folder;
  }
}

// An interrupted batch run again picks up where it stopped: unchanged files
// with their results still there are skipped; a changed file, a lost result
// or -overwrite makes them again. The output folder lies inside the tree,
// and its results are never taken for inputs.
TEST(CliBatchTest, ASecondRunSkipsWhatIsDoneAndRedoesWhatChanged) {
  ScopedTempDir tmp;
  const std::string tree = tmp.path() + "/批";
  fs::create_directories(tree + "/子");
  const std::string one = tree + "/一.docx", two = tree + "/子/二.docx";
  testing_util::WritePackage(one, PhotoDocx(false));
  testing_util::WritePackage(two, PhotoDocx(false));
  const std::string out = tree + "/结果";
  auto run = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-r", "-o", out, tree};
    args.insert(args.end(), extra.begin(), extra.end());
    return Cli(args);
  };
  auto result_of = [&](const std::string& sub) {
    for (const std::string& n : Names(out + sub + "/2-均衡推荐")) {
      if (n.ends_with(".docx")) return out + sub + "/2-均衡推荐/" + n;
    }
    return std::string();
  };
  auto skipped = [](const ProcessResult& r, const std::string& input) {
    return r.out.find(input + " 已跳过（结果已存在） ") != std::string::npos;
  };

  ProcessResult r = run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(Lines(r.out).size(), 2u) << r.out;
  const std::string first_one = result_of("/一");
  ASSERT_FALSE(first_one.empty());

  // Nothing changed: both skipped, naming their results; no file is added.
  r = run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Lines(r.out),
            (std::vector<std::string>{
                one + " 已跳过（结果已存在） " + first_one,
                two + " 已跳过（结果已存在） " + result_of("/子/二"),
            }));
  EXPECT_EQ(ResultDocs(out).size(), 2u);

  // In -json a skipped result is the result's object, marked.
  r = run({"-json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::json::parse(Lines(r.out).at(0), nullptr, false);
  EXPECT_EQ(j["skipped"], true) << r.out;
  EXPECT_EQ(j["output"], first_one);
  EXPECT_EQ(j["new_bytes"], fs::file_size(first_one));

  // A changed input is made again, the other still skipped.
  testing_util::WritePackage(two, PhotoDocx(false, /*seed=*/99));
  r = run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(skipped(r, one)) << r.out;
  EXPECT_NE(r.out.find(two + " [均衡推荐] "), std::string::npos) << r.out;

  // So is a file whose result went, and one whose options differ.
  fs::remove(first_one);
  r = run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(one + " [均衡推荐] "), std::string::npos) << r.out;
  EXPECT_TRUE(skipped(r, two)) << r.out;
  r = run({"-mode", "clean"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(one + " [只清文件信息] "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(two + " [只清文件信息] "), std::string::npos) << r.out;

  // -overwrite makes both again, in place of what the record named. Two
  // runs in the same second name their results alike; an older result is
  // given an older name here (in the record too) so that its removal shows.
  const std::string kept = result_of("/一");
  const std::string older =
      out + "/一/2-均衡推荐/一_均衡版_20000101_000000.docx";
  fs::rename(kept, older);
  const std::string record_path = out + "/一/.papertrim-results.json";
  auto record = nlohmann::json::parse(Slurp(record_path), nullptr, false);
  ASSERT_FALSE(record.is_discarded());
  for (auto& entry : record["entries"]) {
    for (auto& result : entry["results"]) {
      if (out + "/一/" + result["path"].get<std::string>() == kept) {
        result["path"] = fs::relative(older, out + "/一").string();
      }
    }
  }
  std::ofstream(record_path) << record.dump();
  r = run();
  EXPECT_TRUE(skipped(r, one)) << r.out;  // the record names it as it is

  r = run({"-overwrite"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(one + " [均衡推荐] "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(two + " [均衡推荐] "), std::string::npos) << r.out;
  EXPECT_FALSE(skipped(r, one) || skipped(r, two)) << r.out;
  EXPECT_FALSE(fs::exists(older));
  const std::string remade = result_of("/一");
  EXPECT_TRUE(
      NameIs(fs::path(remade).filename().string(), "一", "均衡版", ".docx"))
      << remade;
  // The results of other options stay.
  EXPECT_EQ(ResultDocs(out).count("一/一_已清除信息_T.docx"), 1u);
}

// Two files at once give what one at a time gives: the same results, the
// same sizes, the same lines in the same order.
TEST(CliBatchTest, ParallelFilesGiveTheSameResultsAsOneAtATime) {
  ScopedTempDir tmp;
  const std::string tree = tmp.path() + "/in";
  fs::create_directories(tree + "/x");
  // Of different sizes, so that they end in another order than they start.
  testing_util::WritePackage(tree + "/a.docx", PhotoDocx(false, 1));
  testing_util::WritePackage(tree + "/x/b.docx", PhotoDocx(true, 2));
  testing_util::WritePackage(tree + "/x/c.docx", PhotoDocx(false, 3));
  Entries big = PhotoDocx(false, 4);
  big.push_back({"word/media/extra.jpeg", testing_util::PhotoJpeg(3000, 2000)});
  testing_util::WritePackage(tree + "/d.docx", big);

  std::map<std::string, uintmax_t> docs[2];
  std::vector<std::string> lines[2];
  for (int j : {1, 2}) {
    const std::string out = tmp.path() + "/out" + std::to_string(j);
    ProcessResult r = Cli({"-r", tree, "-mode", "all", "-fonts", "all", "-j",
                           std::to_string(j), "-o", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    docs[j - 1] = ResultDocs(out);
    std::string text = r.out;
    RE2::GlobalReplace(&text, RE2::QuoteMeta(out), "OUT");
    RE2::GlobalReplace(&text, "_20\\d{6}_\\d{6}", "_T");
    lines[j - 1] = Lines(text);
  }
  EXPECT_EQ(docs[0].size(), 12u);
  EXPECT_EQ(docs[0], docs[1]);
  // The files in order of their paths, each one's lines together (its
  // presets end in any order).
  auto files_in_order = [](const std::vector<std::string>& ls) {
    std::vector<std::string> files;
    for (const std::string& l : ls) {
      std::string file = l.substr(0, l.find(" ["));
      if (files.empty() || files.back() != file) files.push_back(file);
    }
    return files;
  };
  EXPECT_EQ(files_in_order(lines[1]),
            (std::vector<std::string>{tree + "/a.docx", tree + "/d.docx",
                                      tree + "/x/b.docx", tree + "/x/c.docx"}));
  EXPECT_EQ(files_in_order(lines[0]), files_in_order(lines[1]));
  for (auto& l : lines) std::sort(l.begin(), l.end());
  EXPECT_EQ(lines[0].size(), 12u);
  EXPECT_EQ(lines[0], lines[1]);
}

}  // namespace
}  // namespace app
