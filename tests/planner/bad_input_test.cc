// Hostile and broken pictures through the whole engine: each one ends in
// its warning and its documented result under all three presets run at once
// on one Shared, alone and beside a picture that does shrink, and never takes
// the process or one preset down.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "planner/pictures.h"
#include "planner/planner.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace planner {
namespace {

using planner_test::Pic;
namespace fs = std::filesystem;

constexpr char kNothingShrank[] = "没有可压缩的图片（可能图片已是最优）";

void PutBE32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void PutLE16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
uint16_t LE16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                               static_cast<uint8_t>(s[at + 1]) << 8);
}

// Small, otherwise valid pictures whose headers declare a huge size.
std::string PngDeclaring(uint32_t w, uint32_t h) {
  std::string p = planner_test::Png(planner_test::Photo(16, 16));
  PutBE32(p, 16, w);  // IHDR data follows the signature, length and type
  PutBE32(p, 20, h);
  PutBE32(p, 29,
          static_cast<uint32_t>(
              crc32(0, reinterpret_cast<const Bytef*>(&p[12]), 17)));
  return p;
}
std::string JpegDeclaring(uint16_t w, uint16_t h) {
  std::string j = planner_test::Jpeg(planner_test::Photo(16, 16), 90);
  const size_t sof = j.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  if (sof == std::string::npos) return j;
  j[sof + 5] =
      static_cast<char>(h >> 8);  // marker, length, precision, height, width
  j[sof + 6] = static_cast<char>(h & 0xFF);
  j[sof + 7] = static_cast<char>(w >> 8);
  j[sof + 8] = static_cast<char>(w & 0xFF);
  return j;
}
std::string GifDeclaring(uint16_t w, uint16_t h) {
  std::string g = planner_test::TinyGif();
  PutLE16(g, 6, w);  // logical screen
  PutLE16(g, 8, h);
  const size_t desc = 6 + 7 + 2 * 3;  // after the two-colour global map
  EXPECT_EQ(g[desc], ',');
  PutLE16(g, desc + 5, w);
  PutLE16(g, desc + 7, h);
  return g;
}

enum class Damage { kNone, kDeflate, kCRC };

// Damages the entry `name` of the package at `path` in place: kDeflate
// makes its deflate stream start with a block of the reserved type, kCRC
// flips a byte in the middle of its (stored) data.
void DamageEntry(const std::string& path, const std::string& name, Damage how) {
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes);
  std::string data = *bytes;
  // The first occurrence of the name is in the entry's local header.
  const size_t at = data.find(name);
  ASSERT_NE(at, std::string::npos);
  ASSERT_GE(at, 30u);
  const size_t header = at - 30;
  ASSERT_EQ(data.compare(header, 4, "PK\x03\x04"), 0);
  const uint16_t method = LE16(data, header + 8);
  const size_t start = at + name.size() + LE16(data, header + 28);
  uint32_t comp_size = 0;
  for (int i = 3; i >= 0; --i)
    comp_size = comp_size << 8 | static_cast<uint8_t>(data[header + 18 + i]);
  ASSERT_GT(comp_size, 4u);
  if (how == Damage::kDeflate) {
    ASSERT_EQ(method, 8) << "the entry is not deflated";
    data[start] = static_cast<char>(0xFF);  // final block, reserved type 3
  } else {
    ASSERT_EQ(method, 0) << "the entry is not stored";
    data[start + comp_size / 2] ^= 0x55;
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

struct Case {
  const char* name;
  std::vector<Pic> pics;          // the pictures under test
  Damage damage = Damage::kNone;  // applied to the first one's entry
  // warn_first: the exact text, or a prefix when it ends with ": ".
  std::vector<std::string> warnings;
  size_t preloaded = 1;  // how many of them stay in Preloaded
  // Beside a good picture: the rebuild cannot copy the damaged entry.
  bool rebuild_fails = false;
};

TEST(BadPictureTest, EachEndsInItsWarningAndItsResultUnderEveryPreset) {
  testing_util::ScopedTempDir tmp;
  const std::string gif = planner_test::TinyGif();
  const std::string vector_emf =
      planner_test::Emf(planner_test::Photo(10, 10), false);
  // A BMP deflates well: the damage lands in a real deflate stream.
  const std::string bmp = planner_test::Bmp(planner_test::Scan(120, 90));
  const Case cases[] = {
      {"0-byte picture",
       {{"zero.png", "", 200, 150}},
       Damage::kNone,
       {"分析word/media/zero.png失败: 解码失败: "}},
      {"PNG declaring 100000 x 100000",
       {{"bomb.png", PngDeclaring(100000, 100000), 200, 150}},
       Damage::kNone,
       {"分析word/media/bomb.png失败: 解码失败: PNG: 图片尺寸 100000x100000 "
        "超出上限（每边最多 "
        "60000 像素）"}},
      {"JPEG declaring 30000 x 30000",
       {{"bomb.jpeg", JpegDeclaring(30000, 30000), 200, 150}},
       Damage::kNone,
       {"分析word/media/bomb.jpeg失败: 解码失败: JPEG: 图片尺寸 30000x30000 "
        "超出上限（最多 "
        "250000000 像素）"}},
      {"GIF declaring 20000 x 20000",
       {{"bomb.gif", GifDeclaring(20000, 20000), 200, 150}},
       Damage::kNone,
       {"分析word/media/bomb.gif失败: 解码失败: GIF: 图片尺寸 20000x20000 "
        "超出上限（最多 "
        "250000000 像素）"}},
      {"vector-only EMF",
       {{"vector.emf", vector_emf, 200, 150}},
       Damage::kNone,
       {"word/media/"
        "vector."
        "emf：EMF为矢量图或含无法提取的位图，已按原样保留（不影响其他图片压缩"
        "）"}},
      {"GIFs only",
       {{"a.gif", gif, 20, 20}, {"b.gif", gif + "x", 20, 20}},
       Damage::kNone,
       {},
       2},
      {"corrupt deflate stream",
       {{"broken.bmp", bmp, 200, 150}},
       Damage::kDeflate,
       {"读取word/media/broken.bmp失败: zip: word/media/broken.bmp "
        "已损坏（压缩数据无法解开）"},
       0},
      {"CRC error",
       {{"crc.bmp", bmp, 200, 150}},
       Damage::kCRC,
       {"读取word/media/crc.bmp失败: zip: word/media/crc.bmp "
        "已损坏（数据校验失败）"},
       0,
       true},
  };
  const Pic good{"good.png", planner_test::Png(planner_test::Photo(300, 200)),
                 50, 40};

  int doc = 0;
  for (const Case& c : cases) {
    for (bool with_good : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (with_good ? ", beside a good picture" : ", alone"));
      std::vector<Pic> pics = c.pics;
      if (with_good) pics.push_back(good);
      const std::string path =
          tmp.path() + "/in" + std::to_string(++doc) + ".docx";
      testing_util::WritePackage(path, planner_test::PictureDocx(pics),
                                 {.store = c.damage == Damage::kCRC});
      if (c.damage != Damage::kNone) {
        DamageEntry(path, "word/media/" + c.pics[0].name, c.damage);
        if (HasFatalFailure()) return;
      }

      Options opts;
      opts.input_path = path;
      auto prepared = Prepare(opts);
      ASSERT_TRUE(prepared) << prepared.error().message();
      const Shared& shared = **prepared;
      EXPECT_EQ(shared.preloaded.size(), c.preloaded + (with_good ? 1 : 0));
      ASSERT_EQ(shared.warn_first.size(), c.warnings.size());
      for (size_t i = 0; i < c.warnings.size(); ++i) {
        if (c.warnings[i].ends_with(": ")) {
          EXPECT_TRUE(
              testing_util::Zh(shared.warn_first[i]).starts_with(c.warnings[i]))
              << testing_util::Zh(shared.warn_first[i]);
        } else {
          EXPECT_EQ(shared.warn_first[i], c.warnings[i]);
        }
      }

      // The three presets side by side, as a job of the mode "all" runs them.
      struct Run {
        std::string out;
        base::Status status;
        PlanResult result;
      };
      Run runs[3];
      {
        std::vector<std::jthread> threads;
        for (int p = 0; p < 3; ++p) {
          runs[p].out = tmp.path() + "/out" + std::to_string(doc) + "_" +
                        std::to_string(p) + ".docx";
          threads.emplace_back([&shared, &run = runs[p], p] {
            run.status = shared.RunOne(run.out, static_cast<Preset>(p), false,
                                       {}, 0, run.result);
          });
        }
      }
      for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(std::string(String(static_cast<Preset>(p))));
        const Run& run = runs[p];
        EXPECT_EQ(
            std::vector<base::Phrase>(run.result.warnings.begin(),
                                      run.result.warnings.begin() +
                                          std::min(run.result.warnings.size(),
                                                   shared.warn_first.size())),
            shared.warn_first);
        EXPECT_EQ(run.result.warnings.size(),
                  shared.warn_first.size());  // no picture faulted
        if (!with_good) {
          // A picture that could not be read or decoded is named in the
          // error; one that is kept on purpose (a drawing, a GIF) is not.
          ASSERT_FALSE(run.status);
          const bool broken =
              !c.warnings.empty() && (c.warnings[0].starts_with("分析") ||
                                      c.warnings[0].starts_with("读取"));
          EXPECT_FALSE(run.status.error().Is(ErrNoImages()));
          if (broken) {
            ASSERT_EQ(shared.broken.size(), 1u);
            EXPECT_EQ(run.status.error().message(),
                      "没有可压缩的图片，1张图片无法处理。" +
                          testing_util::Zh(shared.broken[0]));
          } else {
            EXPECT_EQ(run.status.error().message(), kNothingShrank);
          }
          EXPECT_FALSE(fs::exists(run.out));
          continue;
        }
        if (c.rebuild_fails) {
          // A stored entry is checked against its CRC while it is copied; a
          // damaged deflate stream is copied as it is, unread.
          ASSERT_FALSE(run.status);
          EXPECT_TRUE(
              run.status.error().message().starts_with("重组文档失败: "))
              << run.status.error().message();
          EXPECT_TRUE(run.result.items.empty());
          continue;
        }
        ASSERT_TRUE(run.status) << run.status.error().message();
        ASSERT_EQ(run.result.items.size(), 1u);
        EXPECT_EQ(run.result.items[0].image_name, "good.png");
        // The bad pictures are carried over as they were.
        std::map<std::string, std::string> entries;
        for (auto& [name, content] : testing_util::ReadPackage(run.out))
          entries[name] = content;
        EXPECT_TRUE(entries.contains("word/media/good.jpeg"));
        for (const Pic& bad : c.pics) {
          const std::string entry = "word/media/" + bad.name;
          ASSERT_TRUE(entries.contains(entry)) << entry;
          if (c.damage == Damage::kNone) {
            EXPECT_EQ(entries[entry], bad.bytes) << entry;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace planner
