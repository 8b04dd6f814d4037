// The intake checks both front ends share: refusals with their exact texts,
// with a converter (the service) and without (the command line), legacy
// conversion and misnamed packages, on files built in the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/sha256.h"
#include "pipeline/pipeline.h"
#include "testing/ole.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;

constexpr char kEncrypted[] =
    "这个文件无法直接处理：它设置了打开密码（已加密），或是旧版格式被改了扩展名"
    "。"
    "请先在 Office/WPS 里取消密码保护、另存为新版格式后再试";
constexpr char kDamaged[] =
    "这个文件已损坏，或不是有效的 Office 文档（可能下载不完整、被改过扩展名）。"
    "请重新获取原文件后再试";
constexpr char kUnsupportedConverting[] =
    "仅支持 Word/Excel/PowerPoint 文档（.docx/.xlsx/.pptx 及启用宏的、"
    "模板格式）；旧版 .doc/.xls/.ppt 会用本机的 LibreOffice 自动转换";
constexpr char kUnsupportedNoLibreOffice[] =
    "仅支持 Word/Excel/PowerPoint 文档（.docx/.xlsx/.pptx 及启用宏的、"
    "模板格式）；旧版 .doc/.xls/.ppt 需本机安装 LibreOffice 才能自动转换，"
    "或先用 WPS/Office 另存为新格式";
constexpr char kPassword[] =
    "这个文件设置了打开密码，无法处理。请先在 Office 或 WPS 中取消密码后再试";
constexpr char kUnsupportedSaveAnew[] =
    "仅支持 Word/Excel/PowerPoint 文档（.docx/.xlsx/.pptx 及启用宏的、"
    "模板格式）；旧版 .doc/.xls/.ppt 需先用 WPS 或 Office 另存为新格式";
// The compound-file signature, then some bytes.
const std::string kOle =
    std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "legacy body";

// PATH holds only a folder with (or without) an executable "soffice" while
// it lives, so that the texts that say what this system does are known.
class ScopedConverter {
 public:
  ScopedConverter(const std::string& dir, bool installed) {
    fs::create_directories(dir);
    if (installed) {
      std::ofstream(dir + "/soffice") << "#!/bin/sh\nexit 1\n";
      fs::permissions(dir + "/soffice", fs::perms::owner_all);
    }
    const char* old = std::getenv("PATH");
    old_ = old != nullptr ? old : "";
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedConverter() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class IntakeTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = tmp_.path() + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string WriteDocx(const std::string& name) {
    std::string path = tmp_.path() + "/" + name;
    testing_util::WritePackage(path, testing_util::MinimalDocx("<w:p/>"));
    return path;
  }
  // A ZIP that is no Office package.
  std::string WriteZip(const std::string& name) {
    std::string path = tmp_.path() + "/" + name;
    testing_util::WritePackage(path, {{"notes.txt", "hello"}});
    return path;
  }
  // The service's options with `convert` as its converter.
  IntakeOptions Service(ConvertFunc convert) {
    // The log callback captures the fixture, so these options must not outlive the test. Passing
    // nullptr as `convert` leaves the converter empty while work folder and log stay set.
    IntakeOptions o;
    o.convert_legacy = std::move(convert);
    o.work_dir = tmp_.path() + "/job";
    fs::create_directories(o.work_dir);
    o.log = [this](const std::string& line) { log_.push_back(line); };
    return o;
  }

  testing_util::ScopedTempDir tmp_;
  // Shared by all options that Service() hands out and never emptied by it, so a test that
  // compares it whole must account for earlier admissions.
  std::vector<std::string> log_;
};

TEST_F(IntakeTest, RefusalsWithAndWithoutAConverter) {
  ScopedConverter converter(tmp_.path() + "/bin", /*installed=*/true);
  int conversions = 0;
  auto unavailable = [&conversions](
                         const std::string&,
                         const std::string&) -> base::Result<std::string> {
    ++conversions;
    return base::Fail("当前系统不支持旧版 Office 格式自动转换");
  };
  using testing_util::MakeOleFile;
  fs::create_directories(tmp_.path() + "/folder.docx");
  struct Case {
    const char* what;
    std::string path;
    std::string shown;
    std::string with_converter;  // the service's refusal
    std::string without;         // the command line's refusal
  } cases[] = {
      {"text extension", Write("a.txt", "x"), "a.txt", kUnsupportedConverting,
       kUnsupportedSaveAnew},
      {"no extension", Write("report", "x"), "report", kUnsupportedConverting,
       kUnsupportedSaveAnew},
      {"dot only in a folder", Write("r2", "x"), "v1.2/report",
       kUnsupportedConverting, kUnsupportedSaveAnew},
      {"missing file", tmp_.path() + "/none.pptx", "none.pptx",
       "无法读取文件: No such file or directory",
       "无法读取文件: No such file or directory"},
      {"a folder", tmp_.path() + "/folder.docx", "folder.docx",
       "无法读取文件: 不是普通文件", "无法读取文件: 不是普通文件"},
      {"legacy .doc (OLE)", Write("old.doc", kOle), "合同.DOC",
       "旧版 .doc 自动转换失败：当前系统不支持旧版 Office 格式自动转换",
       "旧版 .doc 格式不能直接处理，请用 WPS 或 Office 另存为新格式后重试"},
      {"OLE under a new name", Write("secret.xlsx", kOle), "secret.xlsx",
       kEncrypted, kEncrypted},
      // Refused before any conversion, with or without a converter.
      {"password .doc",
       Write("p.doc", MakeOleFile({{"WordDocument",
                                    testing_util::WordDocumentStream(true)}})),
       "合同.doc", kPassword, kPassword},
      {"password .xls",
       Write("p.xls",
             MakeOleFile({{"Workbook", testing_util::WorkbookStream(true)}})),
       "账.xls", kPassword, kPassword},
      {"password .ppt",
       Write(
           "p.ppt",
           MakeOleFile({{"Current User", testing_util::CurrentUserStream(true)},
                        {"PowerPoint Document", std::string(5000, 'd')}})),
       "讲稿.PPT", kPassword, kPassword},
      {"encrypted package named .doc",
       Write("e.doc", MakeOleFile({{"EncryptionInfo", std::string(200, 'i')},
                                   {"EncryptedPackage", "x"}})),
       "e.doc", kPassword, kPassword},
      {"text named .pptx", Write("t.pptx", "hello, world"), "t.pptx", kDamaged,
       kDamaged},
      {"one byte", Write("one.xlsx", "P"), "one.xlsx", kDamaged, kDamaged},
      {"archive cut short",
       Write("cut.docx", std::string("PK\x03\x04", 4) + std::string(200, 'x')),
       "cut.docx", kDamaged, kDamaged},
      {"empty", Write("empty.docx", ""), "empty.docx", kDamaged, kDamaged},
      {"text named .ppt", Write("t.ppt", "hello, world"), "t.ppt", kDamaged,
       kDamaged},
  };
  for (const Case& c : cases) {
    auto served = Admit(c.path, c.shown, "k", Service(unavailable));
    ASSERT_FALSE(served.has_value()) << c.what;
    EXPECT_EQ(served.error().message(), c.with_converter) << c.what;
    auto cli = Admit(c.path, c.shown, "", IntakeOptions{});
    ASSERT_FALSE(cli.has_value()) << c.what;
    EXPECT_EQ(cli.error().message(), c.without) << c.what;
  }
  // The refused legacy file stays where it was; only the open one was
  // handed to the converter.
  EXPECT_TRUE(fs::exists(tmp_.path() + "/old.doc"));
  EXPECT_EQ(conversions, 1);
}

// The service's extension refusal says what this system does with legacy
// files: LibreOffice found or not.
TEST_F(IntakeTest, ExtensionRefusalSaysWhatThisSystemDoes) {
  for (const bool installed : {true, false}) {
    ScopedConverter converter(tmp_.path() + (installed ? "/with" : "/without"),
                              installed);
    auto refused = CheckExtension(".txt", /*converts_legacy=*/true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              installed ? kUnsupportedConverting : kUnsupportedNoLibreOffice);
    EXPECT_EQ(
        CheckExtension(".txt", /*converts_legacy=*/false).error().message(),
        kUnsupportedSaveAnew);
  }
  // The command line's refusal in English.
  EXPECT_EQ(CheckExtension(".txt", /*converts_legacy=*/false)
                .error()
                .message(base::Lang::kEn),
            "Only Word, Excel and PowerPoint documents are supported "
            "(.docx/.xlsx/.pptx and their macro-enabled and template forms); "
            "save legacy .doc/.xls/.ppt files in the new format with WPS or "
            "Office first");
}

TEST_F(IntakeTest, NamesAndMisnamedPackages) {
  struct Case {
    const char* what;
    std::string path;
    std::string shown;
    // The name loses its last extension only, and the extension is expected in lower case. A Word
    // package named .doc becomes .docx, but one named .xlsx keeps .xlsx: only a legacy name is
    // corrected.
    std::string name, ext;
    bool with_converter_only;
  } cases[] = {
      {"upper-case extension", WriteDocx("a.docx"), "报告.DOCX", "报告",
       ".docx", false},
      {"dots in the name", WriteDocx("b.docx"), "v1.2 报告.docx", "v1.2 报告",
       ".docx", false},
      {"Word package named .doc", WriteDocx("c.doc"), "旧名.doc", "旧名",
       ".docx", false},
      {"Word package named .xlsx", WriteDocx("d.xlsx"), "表.xlsx", "表",
       ".xlsx", false},
      // A legacy name on a ZIP of no known kind: the service tries it as it
      // is; the command line has nothing to make of it (refused above).
      {"plain ZIP named .ppt", WriteZip("e.ppt"), "e.ppt", "e", ".ppt", true},
  };
  for (const Case& c : cases) {
    for (bool converter : {true, false}) {
      if (!converter && c.with_converter_only) {
        auto refused = Admit(c.path, c.shown, "", IntakeOptions{});
        ASSERT_FALSE(refused.has_value()) << c.what;
        EXPECT_EQ(refused.error().message(), kDamaged) << c.what;
        continue;
      }
      // The converter fails with "not called", so if the intake did use it on one of these ZIP
      // files, the admission below would fail and show that text.
      IntakeOptions o =
          converter ? Service([](const std::string&, const std::string&) {
            return base::Result<std::string>(base::Fail("not called"));
          })
                    : IntakeOptions{};
      auto doc = Admit(c.path, c.shown, "key", o);
      ASSERT_TRUE(doc.has_value()) << c.what << ": " << doc.error().message();
      // The same path means the file is used where it lies, without a copy, even when its
      // extension is corrected. The caller's key is also passed on unchanged.
      EXPECT_EQ(doc->path, c.path) << c.what;
      EXPECT_EQ(doc->name, c.name) << c.what;
      EXPECT_EQ(doc->ext, c.ext) << c.what;
      EXPECT_EQ(doc->key, "key") << c.what;
      EXPECT_EQ(doc->fonts, nullptr) << c.what;
    }
  }
  // The service's log tells what the name hid.
  log_.clear();
  // Reuses the c.doc written for the table. The empty converter shows that correcting the
  // extension needs no conversion.
  ASSERT_TRUE(
      Admit(tmp_.path() + "/c.doc", "c.doc", "", Service(nullptr)).has_value());
  EXPECT_EQ(log_,
            std::vector<std::string>{"扩展名为.doc但内容是OOXML，按.docx处理"});
}

// Macro-enabled documents and templates (LibreOffice-made, with pictures)
// are admitted under their own extension, in any letter case, by both front
// ends; a macro-enabled package named as a plain one stays under that name.
TEST_F(IntakeTest, MacroEnabledAndTemplateForms) {
  const std::string dir = testing_util::SourceDir() + "/tests/fixtures/forms/";
  const struct {
    const char* file;
    const char* shown;
    const char* ext;
  } cases[] = {
      {"lo_writer_vba.docm", "宏.docm", ".docm"},
      {"lo_writer_template.dotx", "模板.DOTX", ".dotx"},
      {"lo_calc_vba.xlsm", "表.Xlsm", ".xlsm"},
      {"lo_calc_template.xltx", "表模板.xltx", ".xltx"},
      {"lo_impress_vba.pptm", "幻灯片.pptm", ".pptm"},
      {"lo_impress_template.potx", "幻灯片模板.potx", ".potx"},
      {"lo_writer_vba.docm", "改名.docx", ".docx"},
      {"lo_impress_vba.pptm", "改名.pptx", ".pptx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string path = dir + c.file;
    ASSERT_TRUE(fs::exists(path));
    for (bool converter : {true, false}) {
      IntakeOptions o =
          converter ? Service([](const std::string&, const std::string&) {
            return base::Result<std::string>(base::Fail("not called"));
          })
                    : IntakeOptions{};
      auto doc = Admit(path, c.shown, "key", o);
      ASSERT_TRUE(doc.has_value()) << doc.error().message();
      EXPECT_EQ(doc->ext, c.ext);
      EXPECT_EQ(doc->path, path);
      EXPECT_EQ(doc->name, fs::path(c.shown).stem().string());
    }
  }
  EXPECT_TRUE(log_.empty()) << testing::PrintToString(log_);
}

// A converted legacy file: the job works on the package kept in the work
// folder, under a key of its own; the upload and the converter's folder go.
TEST_F(IntakeTest, LegacyConversion) {
  const std::string upload = Write("input.ppt", kOle);
  const std::string package = WriteDocx("converted.pptx");
  const std::string conv_dir = tmp_.path() + "/converter";
  std::string seen_path, seen_ext;
  // The lambda holds references to this test's locals, and the copy of `o` made further down
  // shares them.
  IntakeOptions o =
      Service([&](const std::string& path,
                  const std::string& ext) -> base::Result<std::string> {
        seen_path = path;
        seen_ext = ext;
        fs::create_directories(conv_dir);
        // Copied, not moved: the package must survive for the key comparison below and for the
        // second conversion.
        fs::copy_file(package, conv_dir + "/x.pptx");
        return conv_dir + "/x.pptx";
      });
  auto doc = Admit(upload, "幻灯片.PPT", "old-key", o);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(seen_path, upload);
  EXPECT_EQ(seen_ext, ".ppt");
  EXPECT_EQ(doc->path, o.work_dir + "/input_legacy.pptx");
  EXPECT_EQ(doc->ext, ".pptx");
  EXPECT_EQ(doc->name, "幻灯片");
  // The key is computed from the converted package, replacing "old-key", which belonged to the
  // upload.
  EXPECT_EQ(doc->key, ContentKeyOf(package).value());
  EXPECT_FALSE(fs::exists(upload));
  EXPECT_FALSE(fs::exists(conv_dir));
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "检测到旧版.ppt（OLE），开始自动转换为.pptx",
                      "旧版转换完成 → input_legacy.pptx"}));

  // The converted file cannot be kept: the converter's folder still goes.
  const std::string upload2 = Write("input.doc", kOle);
  IntakeOptions broken = o;
  // The parent folders do not exist, so conversion succeeds and only saving its product fails.
  broken.work_dir = tmp_.path() + "/no/such/folder";
  auto refused = Admit(upload2, "a.doc", "", broken);
  ASSERT_FALSE(refused.has_value());
  // Only the start is compared, because the rest names a path in the temporary folder.
  EXPECT_TRUE(refused.error().message().starts_with("转换产物保存失败: open "))
      << refused.error().message();
  EXPECT_FALSE(fs::exists(conv_dir));
}

TEST(ContentKeyTest, StreamedEqualsFileAndKnownValue) {
  testing_util::ScopedTempDir tmp;
  const std::string path = tmp.path() + "/abc";
  std::ofstream(path) << "abc";
  base::Sha256 h;
  // Feeding "a" and then "bc" must give the digest of "abc": where the input is split may not
  // matter.
  h.Update("a");
  h.Update("bc");
  // The published SHA-256 test value for "abc". The file must hold exactly these three bytes; a
  // trailing newline would change the digest.
  const std::string want =
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(h.Hex(), want);
  EXPECT_EQ(ContentKeyOf(path).value(), want);
  auto missing = ContentKeyOf(tmp.path() + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + tmp.path() + "/none: No such file or directory");
}

}  // namespace
}  // namespace pipeline
