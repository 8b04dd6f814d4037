// Telling password-protected legacy files from open ones, on compound files
// built in the test and on real ones of the corpus.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "legacyconv/legacyconv.h"
#include "legacyconv/ole.h"
#include "testing/ole.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace legacyconv {
namespace {

using testing_util::CurrentUserStream;
using testing_util::MakeOleFile;
using testing_util::OleStream;
using testing_util::WordDocumentStream;
using testing_util::WorkbookStream;

std::string WriteFile(const std::string& dir, const std::string& name,
                      const std::string& bytes) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(HasOpenPasswordTest, BuiltFiles) {
  testing_util::ScopedTempDir tmp;
  const std::string pictures(6000, 'p');
  struct Case {
    std::string name;
    std::vector<OleStream> streams;
    bool protected_;
  };
  const std::vector<Case> cases = {
      {".doc open", {{"WordDocument", WordDocumentStream(false)}}, false},
      {".doc encrypted", {{"WordDocument", WordDocumentStream(true)}}, true},
      // A small stream lies in the mini stream.
      {".doc encrypted, small stream",
       {{"1Table", std::string(700, 't')},
        {"WordDocument", WordDocumentStream(true, 900)}},
       true},
      {".doc name in another letter case",
       {{"worddocument", WordDocumentStream(true)}},
       true},
      {".doc open with an encrypted embedded document",
       {{"WordDocument", WordDocumentStream(false)},
        {"WordDocument", WordDocumentStream(true), "_1234567890"}},
       false},
      {".doc flags set but no Word identifier",
       {{"WordDocument",
         std::string(10, '\0') + "\x00\x01" + std::string(4096, '\0')}},
       false},
      {".xls open", {{"Workbook", WorkbookStream(false)}}, false},
      {".xls FILEPASS", {{"Workbook", WorkbookStream(true)}}, true},
      {".xls BIFF5 FILEPASS", {{"Book", WorkbookStream(true)}}, true},
      // A FILEPASS record type beyond the globals' EOF is another record's.
      {".xls FILEPASS type after EOF",
       {{"Workbook",
         WorkbookStream(false) + std::string("\x2F\x00\x00\x00", 4)}},
       false},
      {".ppt open",
       {{"Current User", CurrentUserStream(false)},
        {"PowerPoint Document", std::string(5000, 'd')},
        {"Pictures", pictures}},
       false},
      {".ppt encrypted current user",
       {{"Current User", CurrentUserStream(true)},
        {"PowerPoint Document", std::string(5000, 'd')}},
       true},
      {".ppt encrypted summary",
       {{"Current User", CurrentUserStream(false)},
        {"PowerPoint Document", std::string(5000, 'd')},
        {"EncryptedSummary", std::string(300, 'e')}},
       true},
      {"encrypted package",
       {{"EncryptionInfo", std::string(200, 'i')},
        {"EncryptedPackage", std::string(9000, 'x')}},
       true},
      {"no streams", {}, false},
  };
  for (const Case& c : cases) {
    const std::string path =
        WriteFile(tmp.path(), "case.bin", MakeOleFile(c.streams));
    EXPECT_EQ(HasOpenPassword(path), c.protected_) << c.name;
  }
  EXPECT_FALSE(HasOpenPassword(tmp.path() + "/missing.doc"));
  EXPECT_FALSE(HasOpenPassword(WriteFile(tmp.path(), "zip.doc", "PK\3\4")));
}

// Untrusted bytes: every cut of a protected file, a FAT that loops and
// sector numbers past the end are read as "not known to be protected",
// never outside the file or for ever (the sanitizer build checks the
// reads).
TEST(HasOpenPasswordTest, BrokenFilesAreNotProtected) {
  testing_util::ScopedTempDir tmp;
  const std::string whole =
      MakeOleFile({{"Current User", CurrentUserStream(true)},
                   {"WordDocument", WordDocumentStream(true)}});
  ASSERT_TRUE(HasOpenPassword(WriteFile(tmp.path(), "whole.doc", whole)));
  for (size_t cut = 0; cut < whole.size(); cut += 61) {
    HasOpenPassword(WriteFile(tmp.path(), "cut.doc", whole.substr(0, cut)));
  }
  // The directory is sector 0 and the only FAT sector is the last one: make
  // the directory's chain point back to itself, then past the file's end.
  const size_t fat_at = whole.size() - 512;
  for (const std::string& next :
       {std::string("\0\0\0\0", 4), std::string("\x00\x10\x00\x00", 4)}) {
    std::string broken = whole;
    broken.replace(fat_at, 4, next);
    EXPECT_FALSE(HasOpenPassword(WriteFile(tmp.path(), "loop.doc", broken)));
  }
  // Every byte of the header and the directory flipped in turn.
  for (size_t at = 0; at < 1024; ++at) {
    std::string broken = whole;
    broken[at] = static_cast<char>(broken[at] ^ 0xA5);
    HasOpenPassword(WriteFile(tmp.path(), "flip.doc", broken));
  }
}

// The reader against files of real producers: each kind's main stream
// begins as its format says, and none of them is protected, while the
// encrypted packages are.
TEST(HasOpenPasswordTest, CorpusFiles) {
  const std::string corpus = testing_util::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "the corpus is absent";
  struct Case {
    std::string file;
    std::string stream;  // "" for none to check
    std::string head;    // its first bytes
    bool protected_;
  };
  const std::vector<Case> cases = {
      {"poi_testPictures.doc", "WordDocument", "\xEC\xA5", false},
      {"phpword_docChinese.doc", "WordDocument", "\xEC\xA5", false},
      {"poi_FloatingPictures.doc", "WordDocument", "\xEC\xA5", false},
      {"poi_49423.xls", "Workbook", std::string("\x09\x08", 2), false},
      {"phpss_27template.xls", "Workbook", std::string("\x09\x08", 2), false},
      {"poi_56260.ppt", "Current User", std::string("\x00\x00\xF6\x0F", 4),
       false},
      {"poi_iisd_report.ppt", "PowerPoint Document", "", false},
      {"poi_protected_agile.docx", "EncryptionInfo", "", true},
      {"excelize_encryptAES.xlsx", "EncryptionInfo", "", true},
      {"tika_testPPT_protected_passtika.pptx", "EncryptionInfo", "", true},
  };
  for (const Case& c : cases) {
    const std::string path = corpus + "/legacy/" + c.file;
    auto ole = internal::OleFile::Open(path);
    ASSERT_TRUE(ole.has_value()) << c.file << ": " << ole.error().message();
    auto got = ole->ReadRootStream(c.stream, 16);
    ASSERT_TRUE(got.has_value()) << c.file << ": " << got.error().message();
    ASSERT_TRUE(got->has_value()) << c.file << " has no " << c.stream;
    EXPECT_TRUE((*got)->starts_with(c.head)) << c.file;
    EXPECT_EQ(HasOpenPassword(path), c.protected_) << c.file;
  }
}

}  // namespace
}  // namespace legacyconv
