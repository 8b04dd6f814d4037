// Every limit ZipReader::Read enforces, reached by small archives whose
// headers declare what they do not hold: the sizes a header claims cost
// nothing to write, so each row stays a few hundred bytes (the one real
// zip bomb is 64 KiB). The reader sets no limit on the number of entries,
// the length of their names or the sum of their sizes: each entry costs
// what it really holds, which the last test checks.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "ooxml/zipio.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace ooxml {
namespace {

uint32_t Get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// What the headers of an archive's entries claim instead of the truth;
// unset fields stay as libzip wrote them.
struct Claim {
  std::optional<uint32_t> size;       // uncompressed size
  std::optional<uint32_t> comp_size;  // compressed size
  std::optional<uint16_t> flags;      // general purpose bits
};
Claim Sizes(uint32_t size, std::optional<uint32_t> comp_size = {}) {
  Claim c;
  c.size = size;
  c.comp_size = comp_size;
  return c;
}
Claim Flags(uint16_t flags) {
  Claim c;
  c.flags = flags;
  return c;
}

// Rewrites the claims in the central directory and the local header of
// every entry of the archive at `path` (one without a comment or ZIP64
// records, as WritePackage makes them).
void Declare(const std::string& path, const Claim& claim) {
  std::string b;
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    b = ss.str();
  }
  ASSERT_GE(b.size(), 22u);
  const size_t eocd = b.size() - 22;
  ASSERT_EQ(Get32(b, eocd), 0x06054b50u);
  size_t at = Get32(b, eocd + 16);
  while (at + 46 <= eocd && Get32(b, at) == 0x02014b50u) {
    const size_t local = Get32(b, at + 42);
    ASSERT_EQ(Get32(b, local), 0x04034b50u);
    // Central directory and local header fields, at their offsets in each.
    if (claim.flags)
      Put16(b, at + 8, *claim.flags), Put16(b, local + 6, *claim.flags);
    if (claim.comp_size) {
      Put32(b, at + 20, *claim.comp_size);
      Put32(b, local + 18, *claim.comp_size);
    }
    if (claim.size)
      Put32(b, at + 24, *claim.size), Put32(b, local + 22, *claim.size);
    const size_t name_len = static_cast<uint8_t>(b[at + 28]) |
                            static_cast<uint8_t>(b[at + 29]) << 8;
    const size_t extra_len = static_cast<uint8_t>(b[at + 30]) |
                             static_cast<uint8_t>(b[at + 31]) << 8;
    const size_t comment_len = static_cast<uint8_t>(b[at + 32]) |
                               static_cast<uint8_t>(b[at + 33]) << 8;
    at += 46 + name_len + extra_len + comment_len;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
}

constexpr uint32_t kPartLimit = static_cast<uint32_t>(kMaxPartBytes);
constexpr uint32_t kRatioFrom = static_cast<uint32_t>(kRatioCheckFrom);
constexpr uint32_t kRatio = static_cast<uint32_t>(kMaxExpansionRatio);

TEST(ZipLimitsTest, EachLimitAndJustInside) {
  struct Case {
    const char* label;
    std::string content;  // what the entry really holds (deflated)
    Claim claim;
    std::string want;  // the whole error text
  };
  // The entry is always "word/p.xml". Rows inside a limit still fail, on
  // the bytes that are not there: they show the limit let them pass.
  const std::string mismatch_at = "zip: word/p.xml 的实际大小与声明的 ";
  const Case cases[] = {
      {"part size over", "<a/>", Sizes(kPartLimit + 1, kPartLimit / kRatio + 1),
       "zip: word/p.xml 解压后 536870913 字节，超过单个部件上限 536870912 "
       "字节"},
      {"part size at the limit", "<a/>",
       Sizes(kPartLimit, kPartLimit / kRatio + 1),
       mismatch_at + "536870912 字节不符"},
      {"ratio over", "<a/>", Sizes(kRatioFrom, kRatioFrom / (kRatio + 1)),
       "zip: word/p.xml 压缩比超过上限 500:1，疑似压缩炸弹"},
      {"ratio at the limit", "<a/>", Sizes(kRatioFrom, kRatioFrom / kRatio),
       mismatch_at + "67108864 字节不符"},
      {"ratio unchecked below its size", "<a/>", Sizes(kRatioFrom - 1),
       mismatch_at + "67108863 字节不符"},
      {"holds more than declared", "<abc/>", Sizes(3),
       mismatch_at + "3 字节不符"},
      {"encrypted", "<a/>", Flags(1), "zip: word/p.xml 已加密，无法读取"},
  };
  testing_util::ScopedTempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = tmp.path() + "/limit.docx";
    testing_util::WritePackage(path, {{"word/p.xml", c.content}});
    Declare(path, c.claim);
    auto zip = ZipReader::Open(path);
    ASSERT_TRUE(zip) << zip.error().message();
    ASSERT_EQ(zip->entries().size(), 1u);
    auto got = zip->Read(zip->entries()[0]);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// A real bomb: 64 MiB of zeros deflate to about 64 KiB, past the ratio the
// reader takes at that size; the same bytes in a smaller part are read.
TEST(ZipLimitsTest, ARealZipBombIsRefusedBeforeInflating) {
  testing_util::ScopedTempDir tmp;
  const std::string path = tmp.path() + "/bomb.xlsx";
  testing_util::WritePackage(
      path, {{"xl/sharedStrings.xml", std::string(kRatioCheckFrom, '\0')},
             {"xl/styles.xml", std::string(1 << 20, '\0')}});
  auto zip = ZipReader::Open(path);
  ASSERT_TRUE(zip) << zip.error().message();
  const ZipEntry& bomb = zip->entries()[0];
  EXPECT_GT(bomb.size / bomb.comp_size, kMaxExpansionRatio);
  auto got = zip->Read(bomb);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "zip: xl/sharedStrings.xml 压缩比超过上限 500:1，疑似压缩炸弹");
  EXPECT_EQ(got.error().message(base::Lang::kEn),
            "zip: xl/sharedStrings.xml is compressed more than 500:1, which "
            "looks like a zip bomb");
  auto small = zip->Read(zip->entries()[1]);
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(*small, std::string(1 << 20, '\0'));
}

// The peak resident memory of this process so far, in bytes.
int64_t PeakRss() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

// Former fault: the buffer was made as large as the declared size before a
// byte was read, so every entry of a few dozen bytes that claims the largest
// part made the reader zero 512 MiB (minutes for a package of a few hundred
// such entries). Now an entry costs what it holds.
TEST(ZipLimitsTest, DeclaredSizesCostNothingUntilTheBytesArrive) {
  testing_util::ScopedTempDir tmp;
  const std::string path = tmp.path() + "/claims.docx";
  testing_util::Entries entries;
  for (int i = 0; i < 8; ++i) {
    entries.push_back({"word/media/image" + std::to_string(i) + ".png", "x"});
  }
  testing_util::WritePackage(path, entries);
  Declare(path, Sizes(kPartLimit, kPartLimit / kRatio + 1));
  auto zip = ZipReader::Open(path);
  ASSERT_TRUE(zip) << zip.error().message();
  ASSERT_EQ(zip->entries().size(), 8u);
  const int64_t before = PeakRss();
  for (const ZipEntry& e : zip->entries()) {
    auto got = zip->Read(e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "zip: " + e.name + " 的实际大小与声明的 536870912 字节不符");
  }
  // Run alone (as ctest runs each test), the old reader peaked 512 MiB
  // higher here; sharing a process with larger tests, this only passes.
  EXPECT_LT(PeakRss() - before, int64_t{64} << 20);
}

}  // namespace
}  // namespace ooxml
