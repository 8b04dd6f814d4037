// The table of picture formats: its invariants, the signature of every row
// told apart from every other, and the rows read back through detection,
// decoding and encoding.
#include "imgproc/formats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "imgproc/compress.h"
#include "imgproc/decode.h"

namespace imgproc {
namespace {

constexpr Format kLastFormat = Format::kSvg;

TEST(FormatTableTest, OneRowPerFormatButUnknown) {
  EXPECT_EQ(FindFormat(Format::kUnknown), nullptr);
  EXPECT_EQ(FindFormat(static_cast<Format>(static_cast<int>(kLastFormat) + 1)),
            nullptr);
  for (int v = 1; v <= static_cast<int>(kLastFormat); ++v) {
    int rows = 0;
    for (const FormatInfo& f : Formats())
      rows += static_cast<int>(f.format) == v;
    EXPECT_EQ(rows, 1) << v;
    const FormatInfo* f = FindFormat(static_cast<Format>(v));
    ASSERT_NE(f, nullptr) << v;
    EXPECT_EQ(static_cast<int>(f->format), v);
  }
  EXPECT_EQ(Formats().size(), static_cast<size_t>(kLastFormat));
}

TEST(FormatTableTest, NamesExtensionsAndContentTypesAreUnique) {
  std::set<std::string_view> names, exts, types;
  for (const FormatInfo& f : Formats()) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(f.name.empty());
    EXPECT_TRUE(names.insert(f.name).second);
    EXPECT_FALSE(f.exts[0].empty()) << "the extension of new parts";
    for (std::string_view ext : f.exts) {
      if (ext.empty()) continue;
      for (char c : ext) EXPECT_TRUE(c >= 'a' && c <= 'z') << ext;
      EXPECT_TRUE(exts.insert(ext).second) << "extension twice: " << ext;
    }
    EXPECT_TRUE(f.content_type.starts_with("image/")) << f.content_type;
    EXPECT_TRUE(types.insert(f.content_type).second) << f.content_type;
  }
}

// What the columns promise each other.
TEST(FormatTableTest, ColumnsAgree) {
  for (const FormatInfo& f : Formats()) {
    SCOPED_TRACE(f.name);
    ASSERT_NE(f.detect, nullptr);
    // Only drawings go undecoded, and they are never replaced.
    EXPECT_EQ(f.decode == nullptr, f.drawing == Drawing::kAlways);
    if (f.drawing == Drawing::kAlways) {
      EXPECT_EQ(f.replace, Replace::kNever);
    }
    if (f.generic_detect != nullptr) {
      EXPECT_NE(f.decode, nullptr);
    }
    // What Compress writes it reads, as a bitmap; it may replace itself.
    if (f.encodable) {
      EXPECT_NE(f.decode, nullptr);
      EXPECT_EQ(f.drawing, Drawing::kNo);
      EXPECT_NE(f.replace, Replace::kNever);
    }
    EXPECT_EQ(IsVectorFormat(f.format), f.drawing == Drawing::kAlways);
  }
  // A replacement is a JPEG or a PNG, both of which Compress writes.
  for (Format target : {Format::kJpeg, Format::kPng}) {
    ASSERT_NE(FindFormat(target), nullptr);
    EXPECT_TRUE(FindFormat(target)->encodable);
  }
  EXPECT_FALSE(IsVectorFormat(Format::kUnknown));
}

// The least each format's signature needs, padded to a length every test
// reads.
std::string Padded(std::string head) {
  head.resize(std::max<size_t>(head.size(), 64), '\0');
  return head;
}

std::string EmfHead() {
  std::string s(88, '\0');
  s[0] = 1;  // EMR_HEADER
  s.replace(40, 4, " EMF");
  return s;
}

// One sample or more per row, named by the format it must be detected as.
std::multimap<Format, std::string> SignatureSamples() {
  return {
      {Format::kJpeg, Padded("\xFF\xD8\xFF\xE0")},
      {Format::kPng, Padded("\x89PNG\r\n\x1A\n")},
      {Format::kGif, Padded("GIF89a")},
      {Format::kGif, Padded("GIF87a")},
      {Format::kBmp, Padded("BM")},
      {Format::kTiff, Padded(std::string("II*\0", 4))},
      {Format::kTiff, Padded(std::string("MM\0*", 4))},
      {Format::kEmf, EmfHead()},
      {Format::kWmf, Padded("\xD7\xCD\xC6\x9A")},
      {Format::kWmf, Padded(std::string("\x01\0\x09\0\0\x03", 6))},
      {Format::kSvg, Padded("<?xml version=\"1.0\"?>\n<svg "
                            "xmlns=\"http://www.w3.org/2000/svg\">")},
  };
}

// Whatever the order of the rows, no two signatures claim the same bytes:
// each sample is matched by its own row's tests and by no other row's.
TEST(FormatTableTest, SignaturesAreUnique) {
  const auto samples = SignatureSamples();
  for (const FormatInfo& f : Formats()) {
    EXPECT_TRUE(samples.contains(f.format)) << f.name << " has no sample here";
  }
  for (const auto& [want, data] : samples) {
    const std::string_view name = FindFormat(want)->name;
    SCOPED_TRACE(name);
    EXPECT_EQ(DetectFormat(data), want);
    for (const FormatInfo& f : Formats()) {
      EXPECT_EQ(f.detect(data), f.format == want) << "detect of " << f.name;
      if (f.generic_detect != nullptr && f.format != want) {
        EXPECT_FALSE(f.generic_detect(data)) << "generic test of " << f.name;
      }
    }
    // Below the detection length no format is named.
    EXPECT_EQ(DetectFormat(data.substr(0, kMinDetectBytes - 1)),
              Format::kUnknown);
  }
}

// A picture DetectFormat names no format for goes to the first row whose
// own, looser test takes it: the format stays unknown, the decoder is the
// row's (its error names the codec).
TEST(FormatTableTest, GenericDecoderFollowsTheRows) {
  const struct {
    const char* name;
    std::string data;
    std::string_view codec;  // "" for none
  } cases[] = {
      {"short JPEG start", "\xFF\xD8\xFF", "JPEG"},
      {"JPEG start without a marker", Padded("\xFF\xD8\x00"), "JPEG"},
      {"short GIF header", "GIF89a", "GIF"},
      {"BMP header, short", std::string("BM\x10\0\0\0\0\0\0\0", 10), "BMP"},
      {"short TIFF header", std::string("II*\0", 4), "TIFF"},
      {"nothing", Padded("hello"), ""},
  };
  for (const auto& c : cases) {
    DecodeResult d = Decode(c.data);
    EXPECT_EQ(d.format, Format::kUnknown) << c.name;
    ASSERT_FALSE(d.image) << c.name;
    const std::string msg = d.image.error().message();
    if (c.codec.empty()) {
      EXPECT_EQ(msg, "无法识别的图片格式") << c.name;
    } else {
      EXPECT_TRUE(msg.starts_with(std::string(c.codec)))
          << c.name << ": " << msg;
    }
  }
}

TEST(FormatTableTest, DrawingsAreNamedNotDecoded) {
  for (const auto& [format, data] : SignatureSamples()) {
    const FormatInfo& f = *FindFormat(format);
    if (f.decode != nullptr) continue;
    DecodeResult d = Decode(data);
    EXPECT_EQ(d.format, format);
    ASSERT_FALSE(d.image) << f.name;
    EXPECT_EQ(d.image.error().message(),
              std::string(f.name) + "为矢量图，不按位图解码");
    EXPECT_EQ(d.image.error().message(base::Lang::kEn),
              std::string(f.name) +
                  " is a drawing and is not decoded as a "
                  "bitmap");
  }
}

// Every format the table says Compress writes comes out of Compress as that
// format, and decodes.
TEST(FormatTableTest, EncodableFormatsAreWritten) {
  Image img = Image::Make(Image::Kind::kNRGBA8, 32, 24);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = static_cast<uint8_t>(i * 7);
    img.pix[i + 1] = static_cast<uint8_t>(i / 3);
    img.pix[i + 2] = 90;
    img.pix[i + 3] = 255;
  }
  // A stand-in for the source's bytes, long enough for any result to be
  // smaller.
  const std::string source(1 << 20, 'x');
  for (const FormatInfo& f : Formats()) {
    if (!f.encodable) continue;
    SCOPED_TRACE(f.name);
    CompressResult r = CompressDecoded(img, source, 0, 0, 90, false, f.format);
    ASSERT_TRUE(r.data) << r.data.error().message();
    ASSERT_TRUE(r.changed);
    EXPECT_EQ(r.format, f.format);
    EXPECT_EQ(DetectFormat(*r.data), f.format);
    DecodeResult d = Decode(*r.data);
    ASSERT_TRUE(d.image) << d.image.error().message();
    EXPECT_EQ(d.image->width, 32);
  }
}

}  // namespace
}  // namespace imgproc
