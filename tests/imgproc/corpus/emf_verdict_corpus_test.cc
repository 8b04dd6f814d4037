// Which EMFs of the shared corpus stand for their bitmap. Checked by eye
// when the rule was made: the three that pass are a bitmap and nothing else
// (a company logo, a scanned table sheet, a table pasted as a picture);
// every other EMF that holds a bitmap draws text or shapes beside it (object
// icons with their file names, form check boxes) and must stay as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "imgproc/decode.h"
#include "ooxml/zipio.h"
#include "testing/package.h"

namespace imgproc {
namespace {

namespace fs = std::filesystem;

TEST(EmfVerdictCorpusTest, OnlyBitmapOnlyMetafilesAreDecoded) {
  const std::string dir = testing_util::CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "shared corpus not found (../shared/corpus)";
  const std::set<std::string> replaced = {
      "pptx/poi_at.ecodesign.www_downloads_Vertiefungsvortrag_elektronik.pptx "
      "ppt/media/image24.emf",
      "xlsx/npoi_Issue1252.xlsx xl/media/image1.emf",
      "xlsx/npoi_Issue1252.xlsx xl/media/image3.emf",
  };
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());

  std::set<std::string> decoded;
  int kept_with_bitmap = 0;
  for (const fs::path& file : files) {
    auto zip = ooxml::ZipReader::Open(file.string());
    if (!zip) continue;
    for (const ooxml::ZipEntry& e : zip->entries()) {
      auto data = zip->Read(e);
      if (!data || !IsEMF(*data)) continue;
      const std::string name =
          fs::relative(file, dir).generic_string() + " " + e.name;
      SCOPED_TRACE(name);
      EMFResult r = ExtractEmf(*data);
      DecodeResult d = Decode(*data);
      EXPECT_EQ(static_cast<bool>(d.image), r.bitmap_only);
      if (d.image) {
        decoded.insert(name);
        EXPECT_GE(r.coverage, 0.99);
        EXPECT_EQ(r.text_records, 0);
      } else if (r.dib) {
        ++kept_with_bitmap;
        EXPECT_TRUE(d.image.error().message().starts_with("EMF含矢量内容"))
            << d.image.error().message();
      }
    }
  }
  EXPECT_EQ(decoded, replaced);
  EXPECT_EQ(kept_with_bitmap, 20);  // the object icons and check boxes
}

}  // namespace
}  // namespace imgproc
