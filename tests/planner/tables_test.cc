// The planner as a reader of the format and package-kind tables: every row
// gets a replacement the rebuild can name and declare, and slides are read
// at full-screen size.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "imgproc/formats.h"
#include "ooxml/package_kinds.h"
#include "ooxml/rebuild.h"
#include "planner/engine.h"
#include "planner/planner.h"

namespace planner {
namespace {

// Whatever the class, transparency and preset switches, a picture of a row
// that may be replaced becomes a format Compress writes, under a name whose
// extension the rebuild declares with that format's content type; any other
// picture keeps its format, and with it its name.
TEST(FormatTableUseTest, ReplacementsGetANameAndAContentType) {
  const std::string path = "word/media/image1.bin";
  for (const imgproc::FormatInfo& f : imgproc::Formats()) {
    SCOPED_TRACE(f.name);
    for (imgproc::Class cls :
         {imgproc::Class::kDocument, imgproc::Class::kPhoto,
          imgproc::Class::kScreenshot, imgproc::Class::kUnknown}) {
      for (int bits = 0; bits < 8; ++bits) {
        DocImage img;
        img.format = f.format;
        img.kind = cls;
        img.classify.kind = cls;
        img.classify.has_alpha = bits & 1;
        PresetParams p = ParamsFor(Preset::kBalanced);
        p.png_to_jpeg = bits & 2;
        p.force_mode = bits & 4;
        const imgproc::Format out = OutFormatFor(img, p);
        if (f.replace == imgproc::Replace::kNever) {
          EXPECT_EQ(out, f.format);
          EXPECT_EQ(NewPathFor(path, f.format, out), path);
          continue;
        }
        const imgproc::FormatInfo* written = imgproc::FindFormat(out);
        ASSERT_NE(written, nullptr);
        ASSERT_TRUE(written->encodable) << written->name;
        const std::string now = NewPathFor(path, f.format, out);
        if (out == f.format) {
          EXPECT_EQ(now, path);
          continue;
        }
        const std::string ext(written->exts[0]);
        EXPECT_EQ(now, "word/media/image1." + ext);
        std::vector<ooxml::Replacement> reps = {{path, now, ""}};
        EXPECT_EQ(ooxml::EnsureImageDefaults("<Types></Types>", reps),
                  "<Types><Default Extension=\"" + ext + "\" ContentType=\"" +
                      std::string(written->content_type) + "\"/></Types>");
      }
    }
  }
}

TEST(PackageKindUseTest, PicturesOnSlidesAreReadFullScreen) {
  auto reading = [](const std::string& zip_path) {
    DocImage img;
    auto info = std::make_shared<ooxml::ImageInfo>();
    info->zip_path = zip_path;
    img.info = info;
    img.display_w = 400;
    return ReadingWidth(img);
  };
  for (const ooxml::PackageKind& k : ooxml::kPackageKinds) {
    EXPECT_EQ(reading(std::string(k.media_folder) + "image1.png"),
              k.slides ? 400 * kFullScreenScale : 400)
        << k.ext;
  }
  EXPECT_EQ(reading("ppt/media/image1.png"), 600);
  EXPECT_EQ(reading("media/image1.png"), 400);
  DocImage no_entry;
  no_entry.display_w = 400;
  EXPECT_EQ(ReadingWidth(no_entry), 400);
}

}  // namespace
}  // namespace planner
