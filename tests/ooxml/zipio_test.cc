#include "ooxml/zipio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ooxml/ooxmlpath.h"
#include "ooxml/rebuild.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace ooxml {
namespace {

TEST(PathTest, Helpers) {
  // An empty result has two causes: the owner sits at the package root, as for "_rels/.rels", or
  // the path is not inside a "_rels" folder at all. A caller cannot tell them apart by the result.
  EXPECT_EQ(RelsOwnerDir("word/_rels/document.xml.rels"), "word/");
  EXPECT_EQ(RelsOwnerDir("_rels/.rels"), "");
  EXPECT_EQ(RelsOwnerDir("word/document.xml"), "");
  EXPECT_EQ(RelsOwnerPart("ppt/slides/_rels/slide3.xml.rels"),
            "ppt/slides/slide3.xml");
  EXPECT_EQ(RelsOwnerPart("_rels/.rels"), "");
  // A target is joined to the owner's folder unless it starts with a slash, which means the
  // package root. Backslashes count as slashes, and ".." stops at the root: from "word/",
  // "../../../up.png" climbs three levels where only one exists and gives "up.png". In
  // "./x//y/../z.png" the dot and the empty segment vanish and ".." cancels "y", leaving
  // "word/x/z.png".
  struct {
    const char *rels, *target, *want;
  } resolve[] = {
      {"word/_rels/document.xml.rels", "media/a.png", "word/media/a.png"},
      {"word/_rels/document.xml.rels", "/word/media/a.png", "word/media/a.png"},
      {"ppt/slides/_rels/slide1.xml.rels", "../media/b.png", "ppt/media/b.png"},
      {"word/_rels/document.xml.rels", "media\\c.png", "word/media/c.png"},
      {"word/_rels/document.xml.rels", "./x//y/../z.png", "word/x/z.png"},
      {"word/_rels/document.xml.rels", "../../../up.png", "up.png"},
      {"_rels/.rels", "../customXml/item1.xml", "customXml/item1.xml"},
      {"_rels/.rels", "word/document.xml", "word/document.xml"},
      {"_rels/.rels", "", ""},
      {"ppt/slides/_rels/slide1.xml.rels", "../../docProps/thumbnail.jpeg",
       "docProps/thumbnail.jpeg"},
      {"xl/_rels/workbook.xml.rels", "../../../persons/p.xml", "persons/p.xml"},
  };
  for (const auto& c : resolve) {
    EXPECT_EQ(ResolveRelTarget(c.rels, c.target), c.want) << c.target;
  }
  // The reverse of resolving: the shared leading folders drop out and each remaining source folder
  // becomes one "..". From "ppt/slides/" to "ppt/media/image2.png" only "slides" remains, hence
  // "../media/image2.png".
  EXPECT_EQ(RelTargetTo("word/", "word/media/image1.jpeg"),
            "media/image1.jpeg");
  EXPECT_EQ(RelTargetTo("ppt/slides/", "ppt/media/image2.png"),
            "../media/image2.png");
  EXPECT_EQ(RelTargetTo("", "word/media/x.png"), "word/media/x.png");
  EXPECT_EQ(RelTargetTo("/word/media/", "word/media/x.png"), "x.png");
  // CleanPath keeps a leading slash and turns an empty path into ".", while PartNameFromRoot gives
  // a name without a leading slash, and an empty one when nothing is left.
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(PartNameFromRoot("../a//b/./c"), "a/b/c");
  EXPECT_EQ(PartNameFromRoot(".."), "");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(LowerExt("word/media/IMAGE.JPeG"), "jpeg");
  // The dot belongs to a folder, so it starts no extension.
  EXPECT_EQ(LowerExt("word/media.d/noext"), "");
}

TEST(ZipIoTest, ReadsInDirectoryOrderAndCopiesRaw) {
  testing_util::ScopedTempDir tmp;
  std::string src = tmp.path() + "/a.zip";
  std::string big(300000, 'x');
  testing_util::WritePackage(src,
                             {{"b.xml", "<b/>"}, {"a/c.bin", big}, {"z", ""}});
  auto r = ZipReader::Open(src);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->entries().size(), 3u);
  EXPECT_EQ(r->entries()[0].name, "b.xml");
  EXPECT_EQ(r->entries()[1].name, "a/c.bin");
  // "<b/>" has 4 bytes and "z" none, so the total counts uncompressed sizes.
  EXPECT_EQ(r->TotalSize(), 4 + 300000);
  EXPECT_EQ(*r->Read(*r->Find("a/c.bin")), big);
  EXPECT_EQ(*r->Read(*r->Find("z")), "");
  EXPECT_EQ(r->Find("nope"), nullptr);

  std::string out = tmp.path() + "/b.zip";
  auto w = ZipWriter::Create(out);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->AddBytes("new.xml", "<new/>", 0));
  ASSERT_TRUE(w->AddRaw(*r, *r->Find("a/c.bin"), "a/c.bin"));
  ASSERT_TRUE(w->Close());
  auto back = testing_util::ReadPackage(out);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0],
            (std::pair<std::string, std::string>{"new.xml", "<new/>"}));
  EXPECT_EQ(back[1].second, big);
  auto again = ZipReader::Open(out);
  // The long run of one letter deflates to far less than 300000 bytes, so a copy that ended up
  // stored would show here.
  EXPECT_EQ(again->Find("a/c.bin")->comp_size, r->Find("a/c.bin")->comp_size);
}

TEST(ZipIoTest, StoredEntriesStayStoredWhenCopiedRaw) {
  testing_util::ScopedTempDir tmp;
  std::string src = tmp.path() + "/s.zip";
  testing_util::WritePackage(src, {{"m.jpg", std::string(5000, 'j')}},
                             {.store = true});
  auto r = ZipReader::Open(src);
  std::string out = tmp.path() + "/o.zip";
  auto w = ZipWriter::Create(out);
  ASSERT_TRUE(w->AddRaw(*r, r->entries()[0], "m.jpg"));
  ASSERT_TRUE(w->Close());
  auto o = ZipReader::Open(out);
  // Method 0 is "stored" in the ZIP format. 5000 equal letters would shrink a lot if deflated, so
  // the unchanged size shows that the copy did not compress them.
  EXPECT_EQ(o->entries()[0].method, 0);
  EXPECT_EQ(o->entries()[0].comp_size, 5000u);
}

TEST(ZipIoTest, AnArchiveWithoutEntriesIsStillWritten) {
  testing_util::ScopedTempDir tmp;
  std::string out = tmp.path() + "/empty.zip";
  auto w = ZipWriter::Create(out);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Close());
  auto r = ZipReader::Open(out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->entries().empty());
}

// Names are judged by segment, with both slashes as separators: ".." is refused as a whole
// segment, but "..a" is an ordinary name. An empty segment is refused except after a final slash,
// which marks a folder. A lone backslash inside a name passes.
TEST(ZipIoTest, SafeEntryNames) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"word/document.xml", true},
      {"[Content_Types].xml", true},
      {"_rels/.rels", true},
      {"word/media/", true},
      {"word/..a/b.png", true},
      {"", false},
      {"/etc/passwd", false},
      {"../evil.txt", false},
      {"word/media/../../x.jpeg", false},
      {"word//x.xml", false},
      {"./x.xml", false},
      {"word\\x.xml", true},
      {"..\\..\\evil.bat", false},
      {"\\x.xml", false},
      {"C:/x.xml", false},
      {"c:x.xml", false},
      {"word/..", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsSafeEntryName(c.name), c.safe) << c.name;
}

// Entries that could write outside the unpacking folder are not part of
// the package for any reader, and a rebuild leaves them out.
TEST(ZipIoTest, UnsafeNamesAreLeftOutAndNotCopied) {
  testing_util::ScopedTempDir tmp;
  const std::string src = tmp.path() + "/slip.docx";
  testing_util::Entries entries = testing_util::MinimalDocx("<w:p/>");
  entries.push_back({"../../evil.sh", "rm -rf ~"});
  // This one resolves to "x.jpeg", still inside the folder, yet it is refused because it contains
  // ".." segments.
  entries.push_back({"word/media/../../x.jpeg", "not a picture"});
  testing_util::WritePackage(src, entries);

  auto r = ZipReader::Open(src);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(
      r->rejected_names(),
      (std::vector<std::string>{"../../evil.sh", "word/media/../../x.jpeg"}));
  for (const ZipEntry& e : r->entries()) EXPECT_TRUE(IsSafeEntryName(e.name));
  EXPECT_EQ(r->Find("../../evil.sh"), nullptr);

  const std::string out = tmp.path() + "/out.docx";
  std::vector<Replacement> none;
  // With no replacements the rebuild is a plain copy, so the two refused names must account for
  // the whole difference in the count below.
  ASSERT_TRUE(RebuildZip(src, out, none, nullptr));
  std::vector<std::string> names;
  for (const auto& [name, content] : testing_util::ReadPackage(out))
    names.push_back(name);
  EXPECT_EQ(names.size(), entries.size() - 2)
      << ::testing::PrintToString(names);
  for (const std::string& n : names) EXPECT_TRUE(IsSafeEntryName(n)) << n;
}

using testing_util::FilesIn;

// Bytes that deflate cannot shrink, so that the archive is as large.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// The result's name appears only once the archive is whole; until then, and
// after a writer that was given up or failed, the folder holds nothing of
// that name (the hidden file it is built in is gone too).
TEST(ZipIoTest, TheResultAppearsOnlyWhenComplete) {
  testing_util::ScopedTempDir tmp;
  const std::string dir = tmp.path() + "/out";
  std::filesystem::create_directory(dir);
  const std::string out = dir + "/报告_均衡版_20240101_000000.docx";
  {
    auto w = ZipWriter::Create(out);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->AddBytes("a.xml", "<a/>", 0));
    const std::vector<std::string> during = FilesIn(dir);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(during[0].starts_with(".pt-")) << during[0];
    EXPECT_EQ(during[0].size(), 10u);
  }  // an error path returns without Close
  EXPECT_TRUE(FilesIn(dir).empty());

  auto w = ZipWriter::Create(out);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->AddBytes("a.xml", "<a/>", 0));
  EXPECT_FALSE(std::filesystem::exists(out));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{
                              std::filesystem::path(out).filename().string()});
  EXPECT_TRUE(testing_util::ReadPackage(out) ==
              (testing_util::Entries{{"a.xml", "<a/>"}}));

  // Close fails when the folder went away meanwhile (libzip's own
  // temporary file cannot be made): a sentence for the user, libzip's words
  // and the file for the log, and nothing stays.
  const std::string gone = tmp.path() + "/gone";
  std::filesystem::create_directory(gone);
  auto g = ZipWriter::Create(gone + "/x.docx");
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->AddBytes("a.xml", "<a/>", 0));
  std::filesystem::remove_all(gone);
  auto st = g->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "文件夹不存在");
  EXPECT_EQ(st.error().message(base::Lang::kEn), "The folder does not exist");
  EXPECT_NE(st.error().detail().find(gone + "/x.docx"), std::string::npos)
      << st.error().detail();
  EXPECT_FALSE(std::filesystem::exists(gone));
}

// A disk that fills up (a file-size limit stands for it) fails the write
// with kNoSpace and "磁盘空间不足", whether it fills while a large part
// waits on disk or while the archive is written, and leaves the folder as
// it was.
TEST(ZipIoTest, AFullDiskFailsTheWriteAndLeavesNothing) {
  testing_util::ScopedTempDir tmp;
  struct Case {
    const char* name;
    size_t part_bytes;
    bool fails_at_add;  // the part waits on disk and fills it
  } cases[] = {
      {"part in memory, archive too large", 512 << 10, false},
      {"part waiting on disk", 2 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.path() + "/" + std::to_string(c.part_bytes);
    std::filesystem::create_directory(dir);
    const std::string content = Noise(c.part_bytes);
    base::Status st;
    {
      testing_util::ScopedFileSizeLimit full(128 << 10);
      auto w = ZipWriter::Create(dir + "/result.docx");
      ASSERT_TRUE(w);
      st = w->AddBytes("word/media/image1.png", content, 0);
      EXPECT_EQ(st.has_value(), !c.fails_at_add);
      if (st) st = w->Close();
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "磁盘空间不足");
    EXPECT_EQ(st.error().code(), base::ErrorCode::kNoSpace);
    EXPECT_NE(st.error().detail().find("File too large"), std::string::npos)
        << st.error().detail();
    EXPECT_TRUE(FilesIn(dir).empty());
  }
}

TEST(ZipIoTest, NewPartsWaitOnDiskBeyondTheirShareAndLeaveNothingBehind) {
  testing_util::ScopedTempDir tmp;
  auto files_in = [&] { return FilesIn(tmp.path()); };
  auto bytes = [](size_t size, int seed) {
    std::string s(size, static_cast<char>('a' + seed));
    for (size_t i = 0; i < s.size(); i += 997) {
      s[i] = static_cast<char>(i + static_cast<size_t>(seed));
    }
    return s;
  };
  const std::string out = tmp.path() + "/big.docx";
  testing_util::Entries want;
  {
    auto w = ZipWriter::Create(out);
    ASSERT_TRUE(w);
    want.emplace_back("word/document.xml", bytes(3 << 20, 0));
    ASSERT_TRUE(w->AddBytes(want.back().first, want.back().second, 0));
    want.emplace_back("small.xml", "<a/>");
    ASSERT_TRUE(w->AddBytes(want.back().first, want.back().second, 0));
    // The large part waits in a file beside the result.
    EXPECT_EQ(files_in().size(), 2u);
    // Parts under 1 MiB each, more than kMaxBufferedBytes in all: the later
    // ones join the same file, after sources that read it were made.
    for (int i = 0; i < 12; ++i) {
      want.emplace_back(fmt::format("word/media/p{}.png", i),
                        bytes(900 << 10, i));
      ASSERT_TRUE(w->AddBytes(want.back().first, want.back().second, 0));
    }
    EXPECT_EQ(files_in().size(), 2u);

    // Content set aside by someone else, appended to between the additions;
    // the writer keeps the file alive after its owner let go.
    {
      auto spill = SpillFile::Create(tmp.path());
      ASSERT_TRUE(spill) << spill.error().message();
      for (const auto& [name, content] :
           testing_util::Entries{{"word/media/s1.jpeg", bytes(5000, 1)},
                                 {"word/media/empty.png", ""},
                                 {"word/media/s2.jpeg", bytes(70000, 2)}}) {
        auto piece = (*spill)->Append(content);
        ASSERT_TRUE(piece) << piece.error().message();
        ASSERT_TRUE(w->AddSpilled(name, {*spill, *piece}, 0));
        want.emplace_back(name, content);
      }
    }
    EXPECT_EQ(files_in().size(), 3u);
    ASSERT_TRUE(w->Close());
  }
  EXPECT_EQ(files_in(), std::vector<std::string>{"big.docx"});
  EXPECT_TRUE(testing_util::ReadPackage(out) == want);

  // Given up before Close: neither the result nor the waiting part stays.
  {
    auto w = ZipWriter::Create(tmp.path() + "/given_up.docx");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->AddBytes("word/document.xml", bytes(3 << 20, 0), 0));
  }
  EXPECT_EQ(files_in(), std::vector<std::string>{"big.docx"});
}

TEST(ZipIoTest, BadArchivesAndUnwritableOutputs) {
  testing_util::ScopedTempDir tmp;
  std::string junk = tmp.path() + "/junk.docx";
  std::ofstream(junk) << "not a zip at all";
  EXPECT_FALSE(ZipReader::Open(junk));
  EXPECT_FALSE(ZipReader::Open(tmp.path() + "/missing.docx"));
  auto w = ZipWriter::Create(tmp.path() + "/no/such/dir/x.zip");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "文件夹不存在");
  EXPECT_NE(w.error().detail().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace ooxml
