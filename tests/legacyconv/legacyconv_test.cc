/*
 * Checks the conversion of old Office files: which extensions and headers count as legacy, what
 * Convert yields on corpus files with a real soffice, and what the caller and the log get when
 * soffice is absent, fails or hangs. The tests share the process's PATH, which ScopedPath swaps
 * and restores, and the private state folder, where ConverterFolders looks for remains. Several
 * tests end by expecting that list to be empty, so a folder left by one test, or made by a
 * conversion running at the same time, fails another. Without soffice or the corpus the real
 * conversions are skipped.
 */
#include "legacyconv/legacyconv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "ooxml/ooxml.h"
#include "ooxml/package_kinds.h"
#include "testing/office.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace legacyconv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// At most the first eight bytes, the length of the OLE signature. A shorter file gives what it has
// and an unreadable one gives "", so a corpus file that is missing shows up as a failed
// expectation, not as an exception.
std::string Head(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? data->substr(0, 8) : "";
}

// Entries of the private state folder that a conversion made.
std::vector<std::string> ConverterFolders() {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a state folder that cannot be opened gives an end iterator, so the result
  // is an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(base::StateDirPath(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kFolderPrefix)) out.push_back(name);
  }
  return out;
}

// Sets PATH while it lives.
class ScopedPath {
 public:
  // PATH belongs to the whole process, so the swap also reaches child processes started while this
  // object lives.
  explicit ScopedPath(const std::string& path) {
    // getenv may return null, from which no std::string may be built. The value is copied before
    // setenv, which can invalidate the pointer.
    const char* old = std::getenv("PATH");
    old_ = old != nullptr ? old : "";
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(LegacyExtTest, MapsLegacyExtensionsOnly) {
  // Matching is exact: ".DOC" and "doc" give nothing, so a caller has to pass the extension in
  // lower case and with its dot.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".doc", ".docx"}, {".xls", ".xlsx"}, {".ppt", ".pptx"}, {".docx", ""},
      {".DOC", ""},      {"doc", ""},       {".rtf", ""},      {"", ""},
  };
  for (const auto& [ext, want] : cases) {
    auto got = LegacyExt(ext);
    EXPECT_EQ(got.value_or(""), want) << ext;
    // value_or("") alone cannot tell "no mapping" from a mapping to an empty string; this check
    // can.
    EXPECT_EQ(got.has_value(), !want.empty()) << ext;
  }
  // Every kind with a legacy format converts into that kind.
  for (const ooxml::PackageKind& k : ooxml::kPackageKinds) {
    if (k.legacy_ext.empty()) continue;
    EXPECT_EQ(LegacyExt(k.legacy_ext).value_or(""), k.ext) << k.legacy_ext;
    // The new extension must lead back to the kind it came from, which keeps LegacyExt and the
    // table of package kinds in step.
    EXPECT_EQ(ooxml::PkgKindForExt(std::string(*LegacyExt(k.legacy_ext))),
              k.kind);
  }
}

TEST(IsLegacyOLETest, OleHeadersAgainstZipAndJunk) {
  const std::string sig = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  struct Case {
    std::string name;
    std::string head;
    bool ole;
  };
  std::vector<Case> cases = {
      {"signature alone", sig, true},
      {"signature and more", sig + "\x3E\x00\x03\x00", true},
      {"seven bytes of it", sig.substr(0, 7), false},
      {"last byte wrong", sig.substr(0, 7) + "\xE0", false},
      {"zip", std::string("PK\x03\x04\x14\x00\x06\x00", 8), false},
      {"empty", "", false},
      {"text", "hello, world", false},
  };
  const std::string corpus = testing_util::CorpusDir();
  // Without the corpus the built-in headers are still checked; only the real files drop out.
  if (!corpus.empty()) {
    cases.push_back(
        {"binary .doc", Head(corpus + "/legacy/poi_testPictures.doc"), true});
    cases.push_back(
        {"binary .xls", Head(corpus + "/legacy/poi_49423.xls"), true});
    // Office wraps an encrypted .docx in an OLE container, so a true result does not prove that
    // the file is in an old binary format.
    cases.push_back({"encrypted .docx",
                     Head(corpus + "/legacy/poi_protected_agile.docx"), true});
  }
  for (const auto& c : cases) EXPECT_EQ(IsLegacyOLE(c.head), c.ole) << c.name;
}

// The intake saves every upload as "input.docx"; the converter must not care.
TEST(ConvertTest, ConvertsRealLegacyFiles) {
  const auto tools = testing_util::FindOfficeTools();
  if (tools.soffice.empty()) GTEST_SKIP() << "soffice is not installed";
  const std::string corpus = testing_util::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "the corpus is absent";
  testing_util::ScopedTempDir tmp;
  struct Case {
    std::string file;
    std::string ext;
    ooxml::PkgKind kind;
  };
  const std::vector<Case> cases = {
      {"phpword_docChinese.doc", ".doc", ooxml::PkgKind::kWord},
      {"poi_49423.xls", ".xls", ooxml::PkgKind::kExcel},
      {"poi_56260.ppt", ".ppt", ooxml::PkgKind::kPowerPoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Every upload has the same file name, so each case needs a job folder of its own.
    const std::string job = tmp.path() + "/job_" + c.file;
    fs::create_directory(job);
    const std::string upload = job + "/input.docx";
    fs::copy_file(corpus + "/legacy/" + c.file, upload);
    const auto t0 = std::chrono::steady_clock::now();
    auto got = Convert(upload, c.ext);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The time is only printed, never checked, so a slow machine does not fail the test.
    const auto took = std::chrono::duration_cast<milliseconds>(
        std::chrono::steady_clock::now() - t0);
    std::cerr << c.file << ": " << took.count() << " ms\n";

    // Alone in a folder of its own in the private state folder.
    const fs::path out(*got);
    // The stem comes from the upload and the extension from LegacyExt: ".xls" gives input.xlsx.
    // For ".doc" the result is input.docx, the upload's own name, which is why it must not land
    // beside the upload.
    EXPECT_EQ(out.filename().string(),
              "input" + std::string(*LegacyExt(c.ext)));
    EXPECT_EQ(out.parent_path().parent_path().string(), base::StateDirPath());
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(out.parent_path())) {
      beside.push_back(e.path().filename().string());
    }
    // Any working files of the conversion must be gone by the time Convert returns, since the
    // result has to be the only entry.
    EXPECT_EQ(beside, std::vector<std::string>{out.filename().string()});
    struct stat st {};
    ASSERT_EQ(::stat(out.parent_path().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // no other user reads it

    // A package of the successor kind that keeps the pictures.
    EXPECT_EQ(Head(*got).substr(0, 2), "PK");
    EXPECT_EQ(ooxml::DetectPkgKind(*got), c.kind);
    auto inventory = ooxml::AnalyzeAny(*got);
    ASSERT_TRUE(inventory.has_value()) << inventory.error().message();
    EXPECT_FALSE(inventory->images.empty());
    // The upload is left as it was.
    EXPECT_EQ(base::ReadFile(upload).value(),
              base::ReadFile(corpus + "/legacy/" + c.file).value());
    // After a success the folder is the caller's to delete; left here, it would fail the check
    // after the loop.
    fs::remove_all(out.parent_path());
  }
  EXPECT_TRUE(ConverterFolders().empty());
}

TEST(ConvertTest, RefusalsWithoutAConverterOrALegacyExtension) {
  testing_util::ScopedTempDir tmp;
  const std::string upload = tmp.path() + "/input.docx";
  // The temporary stream is closed at the end of the statement, so the bytes are on file before
  // Convert runs. They start with a valid signature, so the refusals below do not come from the
  // header.
  std::ofstream(upload) << "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 not really";
  const std::string empty_bin = tmp.path() + "/bin";
  fs::create_directory(empty_bin);
  {
    // PATH holds one empty folder, so no soffice can be found through it. The block restores the
    // old value before the extension check below.
    ScopedPath path(empty_bin);
    auto got = Convert(upload, ".doc");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "本机未安装 LibreOffice，无法自动转换旧版 Office 格式。请安装 "
              "LibreOffice，或用 WPS/Office 另存为新格式后重试");
    // One error carries both languages; without an argument, message() gives the Chinese text.
    EXPECT_EQ(got.error().message(base::Lang::kEn),
              "LibreOffice is not installed, so legacy Office files cannot be "
              "converted. Install LibreOffice, or save the file in the new "
              "format with WPS or Office and try again");
    EXPECT_EQ(FindConverter(), ConverterState::kNotInstalled);
  }
  // The same message is expected whether or not this machine has soffice, so the extension has to
  // be checked before the converter is looked for.
  auto not_legacy = Convert(upload, ".docx");
  ASSERT_FALSE(not_legacy.has_value());
  EXPECT_EQ(not_legacy.error().message(), "不是旧版格式的扩展名: .docx");
  EXPECT_TRUE(ConverterFolders().empty());
}

// What a crash during a conversion leaves in the state folder goes at the
// next start; a link with the folders' name is removed, never followed.
TEST(RemoveLeftoverFoldersTest, RemovesConversionFoldersOnly) {
  testing_util::ScopedTempDir tmp;
  const std::string state = base::StateDir().value();
  const std::string left = state + "/" + std::string(kFolderPrefix) + "a1b2c3";
  // Nested folders and a file make sure that the removal is recursive.
  fs::create_directories(left + "/office/profile");
  std::ofstream(left + "/input.docx") << "half";
  const std::string outside = tmp.path() + "/keep";
  fs::create_directory(outside);
  std::ofstream(outside + "/mine.txt") << "mine";
  fs::create_directory_symlink(
      outside, state + "/" + std::string(kFolderPrefix) + "link");
  // A folder without the prefix must survive: the cleanup goes by name and does not empty the
  // state folder.
  fs::create_directory(state + "/papertrim_jabc");
  RemoveLeftoverFolders();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(outside + "/mine.txt"));
  EXPECT_TRUE(fs::exists(state + "/papertrim_jabc"));
}

// Stand-ins for soffice that hang, fail or make nothing, printing the kind
// of noise a real one prints: the user reads a plain sentence without any
// of it, the log gets the reason and the end of the output, and nothing is
// left behind (no folder, no process, nothing in this process's streams).
TEST(ConvertTest, FailingOrHangingConverters) {
  testing_util::ScopedTempDir tmp;
  const std::string upload = tmp.path() + "/input.docx";
  std::ofstream(upload) << "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 not really";
  const std::string bin = tmp.path() + "/fake";
  fs::create_directory(bin);
  const std::string pid_file = tmp.path() + "/child.pid";
  struct Case {
    std::string name;
    std::string script;   // body of the fake soffice
    std::string message;  // what the user reads
    std::string logged;   // the line the log receives
    bool child = false;   // the script leaves a child running
  };
  const std::string could_not_open =
      "LibreOffice 未能打开这个文件，它可能已损坏。可以在 Office 或 WPS "
      "中另存为 .docx 后再试";
  // Ends in "; " so that a case can append its own command to the same shell line.
  const std::string noise =
      "echo 'Warning: failed to launch javaldx - java may not function "
      "correctly' >&2; ";
  // 411 characters: 400 of filler and 11 of " last words". The log keeps the last 300, so 289 x's
  // and the last words follow the "…".
  const std::string long_noise = std::string(400, 'x') + " last words";
  // In the first case the pid written is that of the sleep, not of the shell, so stopping the
  // shell alone would be noticed. Its log line also shows that both output streams are kept and
  // line breaks become spaces. The last script prints nothing, so its log line ends without a
  // colon.
  const std::vector<Case> cases = {
      {"hangs with a child",
       "echo starting; echo oops >&2; sleep 60 & echo $! > " + pid_file +
           "; wait",
       "LibreOffice 超过 0.5 秒仍未转换完成，已停止。可以在 Office 或 WPS "
       "中另存为 .docx 后再试",
       "soffice 超过 0.5 秒未完成，已终止: starting oops", true},
      {"exits with an error",
       noise + "echo 'Error: source file could not be loaded' >&2; exit 3",
       could_not_open,
       "soffice 退出码 3: Warning: failed to launch javaldx - java may not "
       "function correctly Error: source file could not be loaded"},
      {"makes nothing after noise", noise + "exit 0", could_not_open,
       "soffice 未生成.docx文件: Warning: failed to launch javaldx - java may "
       "not function correctly"},
      {"prints much and makes nothing", "echo '" + long_noise + "'",
       could_not_open,
       "soffice 未生成.docx文件: …" +
           long_noise.substr(long_noise.size() - 300)},
      {"killed by a signal", "kill -9 $$", could_not_open,
       "soffice 被信号 9 终止"},
  };
  // The fake folder comes first and hides an installed soffice; the system folders stay because
  // the script needs sleep.
  ScopedPath path(bin + ":/usr/bin:/bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    std::ofstream(bin + "/soffice") << "#!/bin/sh\n" << c.script << "\n";
    // A newly written file has no execute permission, and without it the script could not be
    // started.
    fs::permissions(bin + "/soffice", fs::perms::owner_all);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> logged;
    auto got = ConvertWithOptions(upload, ".doc",
                                  {.time_limit = milliseconds(500),
                                   .log = [&logged](const std::string& line) {
                                     logged.push_back(line);
                                   }});
    const auto took = std::chrono::steady_clock::now() - t0;
    // Both captures end before the first assertion, which may leave the test; a capture still open
    // would swallow later output.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(logged, std::vector<std::string>{c.logged});
    // Far above the 0.5 second limit and far below the child's 60 seconds, so waiting for the
    // child to finish would fail here.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(ConverterFolders().empty());
    if (c.child) {
      // The sleeping child was killed with its group: gone, or a zombie
      // waiting for init.
      auto written = base::ReadFile(pid_file);
      ASSERT_TRUE(written.has_value());
      // echo ends the number with a line break, which would spoil the /proc path.
      const std::string pid(base::TrimSpace(*written));
      // A killed process may still be running its exit for a moment.
      auto stat = base::ReadFile("/proc/" + pid + "/stat");
      // In this file the state letter follows the command name in parentheses, as in "4711 (sleep)
      // Z". The loop waits up to 100 times 50 ms, about 5 seconds, and stops early when the
      // process is a zombie or its file can no longer be read.
      for (int i = 0; i < 100 && stat && stat->find(") Z") == std::string::npos;
           ++i) {
        std::this_thread::sleep_for(milliseconds(50));
        stat = base::ReadFile("/proc/" + pid + "/stat");
      }
      // No file means that the process is gone, which passes; one that is still there must be a
      // zombie.
      if (stat) {
        EXPECT_NE(stat->find(") Z"), std::string::npos) << *stat;
      }
    }
  }
}

}  // namespace
}  // namespace legacyconv
