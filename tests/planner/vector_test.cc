// Vector pictures through the preparation and a plan run: WMF and SVG stay
// as they are without a word, an EMF that draws more than its bitmap stays
// as it is with the EMF warning, and only an EMF that is nothing but a
// whole-frame bitmap is replaced by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "imgproc/decode.h"
#include "planner/pictures.h"
#include "planner/planner.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace planner {
namespace {

using planner_test::Pic;

void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void Add32(std::string& s, uint32_t v) {
  s.resize(s.size() + 4);
  Put32(s, s.size() - 4, v);
}
void PutRect(std::string& s, size_t at, std::initializer_list<uint32_t> ltrb) {
  for (uint32_t v : ltrb) {
    Put32(s, at, v);
    at += 4;
  }
}

// An embedded file's icon as Word draws it: a 32 x 32 bitmap in the upper
// middle of a 100 x 60 pixel picture, the file name written below it.
std::string IconWithLabel() {
  std::string emf = planner_test::Emf(planner_test::Photo(32, 32));
  PutRect(emf, 8, {0, 0, 99, 59});    // the header's bounds
  PutRect(emf, 96, {34, 0, 65, 31});  // the bitmap record's bounds
  const std::u16string label = u"报告.pdf";
  std::string text;
  Add32(text, 84);                                         // EMR_EXTTEXTOUTW
  Add32(text, 0);                                          // size, set below
  for (uint32_t v : {30u, 40u, 70u, 55u}) Add32(text, v);  // bounds
  for (int i = 0; i < 5; ++i) Add32(text, 0);  // mode, scales, reference point
  Add32(text, static_cast<uint32_t>(label.size()));
  Add32(text, 76);  // the string's offset in the record
  Add32(text, 0);
  for (int i = 0; i < 5; ++i) Add32(text, 0);  // clip box, no spacing array
  for (char16_t c : label) {
    text.push_back(static_cast<char>(c & 0xFF));
    text.push_back(static_cast<char>(c >> 8));
  }
  text.resize((text.size() + 3) / 4 * 4, '\0');
  Put32(text, 4, static_cast<uint32_t>(text.size()));
  emf.insert(emf.size() - 20, text);  // before the end record
  return emf;
}

std::string PlaceableWmf() {
  // Key, handle, bounding box, units per inch, reserved, checksum; then the
  // bare header and the end record.
  std::string wmf(
      "\xD7\xCD\xC6\x9A\0\0\0\0\0\0\xE8\x03\xE8\x03\xE8\x03\0\0\0\0\x00\x00",
      22);
  wmf += std::string("\x01\0\x09\0\0\x03\x0C\0\0\0\0\0\x03\0\0\0\0\0", 18);
  wmf += std::string("\x03\0\0\0\0\0", 6);
  return wmf;
}

TEST(VectorPictureTest, KeptAsTheyAreAndOnlyTheScanEmfIsReplaced) {
  testing_util::ScopedTempDir tmp;
  const std::string svg =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a star -->\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"304\" height=\"290\">"
      "<path d=\"M2 111 302 111 59 287 152 2 244 287Z\" "
      "fill=\"#FB2\"/></svg>\n";
  const std::vector<Pic> pics = {
      {"chart.wmf", PlaceableWmf(), 300, 200},
      {"logo.svg", svg, 150, 143},
      {"attachment.emf", IconWithLabel(), 100, 60},
      {"scan.emf", planner_test::Emf(planner_test::Scan(600, 800)), 300, 400},
      {"photo.png", planner_test::Png(planner_test::Photo(300, 200)), 50, 40},
      {"unknown.bin", std::string("\x00\x01\x02\x03 of no known kind", 22), 40,
       40},
  };
  ASSERT_EQ(imgproc::DetectFormat(pics[0].bytes), imgproc::Format::kWmf);
  ASSERT_EQ(imgproc::DetectFormat(pics[1].bytes), imgproc::Format::kSvg);
  const std::string path = tmp.path() + "/in.docx";
  testing_util::WritePackage(path, planner_test::PictureDocx(pics));

  Options opts;
  opts.input_path = path;
  auto prepared = Prepare(opts);
  ASSERT_TRUE(prepared) << prepared.error().message();
  const Shared& shared = **prepared;
  EXPECT_EQ(shared.preloaded.size(), pics.size());
  // Pictures report from worker threads in no fixed order.
  std::vector<std::string> warnings = testing_util::Zh(shared.warn_first);
  std::sort(warnings.begin(), warnings.end());
  const std::string emf_kept =
      "EMF为矢量图或含无法提取的位图，已按原样保留（不影响其他图片压缩）";
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "word/media/attachment.emf：" + emf_kept,
                "分析word/media/unknown.bin失败: 解码失败: 无法识别的图片格式",
            }));

  const std::string out = tmp.path() + "/out.docx";
  auto run = shared.RunOne(out, Preset::kBalanced, false, {}, 0);
  ASSERT_TRUE(run) << run.error().message();
  std::vector<std::string> replaced;
  for (const auto& item : run->items) replaced.push_back(item.image_name);
  std::sort(replaced.begin(), replaced.end());
  EXPECT_EQ(replaced, (std::vector<std::string>{"photo.png", "scan.emf"}));
  EXPECT_EQ(run->warnings, shared.warn_first);

  std::map<std::string, std::string> entries;
  for (auto& [name, content] : testing_util::ReadPackage(out))
    entries[name] = content;
  for (const Pic& kept : {pics[0], pics[1], pics[2], pics[5]}) {
    const std::string entry = "word/media/" + kept.name;
    ASSERT_TRUE(entries.contains(entry)) << entry;
    EXPECT_EQ(entries[entry], kept.bytes) << entry;
  }
  EXPECT_FALSE(entries.contains("word/media/scan.emf"));
  ASSERT_TRUE(entries.contains("word/media/scan.jpeg"));
  EXPECT_EQ(imgproc::DetectFormat(entries["word/media/scan.jpeg"]),
            imgproc::Format::kJpeg);
}

}  // namespace
}  // namespace planner
