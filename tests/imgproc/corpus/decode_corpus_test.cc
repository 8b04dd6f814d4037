// The decoders against the real pictures of the shared corpus: every media
// part of every package, checked against the corpus manifest and against a
// second, independent decoder (stb_image) where it has one.
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "imgproc/decode.h"
#include "ooxml/zipio.h"
#include "testing/package.h"

namespace imgproc {
namespace {

struct MediaPart {
  std::string package;  // path inside the corpus, "pptx/x.pptx"
  std::string name;     // entry name
  std::string data;
};

struct Package {
  std::string file;
  std::map<std::string, std::string> features;  // key=value tokens
  std::vector<MediaPart> media;
  bool complete = true;  // every media part could be read
};

int Feature(const Package& p, const std::string& key) {
  auto it = p.features.find(key);
  return it == p.features.end() ? 0 : std::stoi(it->second);
}

// Every package of the manifest that has media, with its media parts read
// (once for all tests).
const std::vector<Package>& Corpus() {
  static const auto* corpus = [] {
    auto* out = new std::vector<Package>;
    std::string dir = testing_util::CorpusDir();
    if (dir.empty()) return out;
    std::ifstream manifest(dir + "/MANIFEST.tsv");
    std::string line;
    std::getline(manifest, line);  // header
    while (std::getline(manifest, line)) {
      std::vector<std::string> cols;
      std::stringstream ss(line);
      for (std::string col; std::getline(ss, col, '\t');) cols.push_back(col);
      if (cols.size() < 5) continue;
      Package p;
      p.file = cols[0];
      std::stringstream fs(cols[4]);
      for (std::string tok; fs >> tok;) {
        auto eq = tok.find('=');
        if (eq != std::string::npos) {
          p.features[tok.substr(0, eq)] = tok.substr(eq + 1);
        }
      }
      if (!p.features.count("media")) continue;
      auto zip = ooxml::ZipReader::Open(dir + "/" + p.file);
      if (!zip) continue;
      for (const ooxml::ZipEntry& e : zip->entries()) {
        bool in_media = e.name.rfind("media/", 0) == 0 ||
                        e.name.find("/media/") != std::string::npos;
        if (!in_media || e.name.back() == '/') continue;
        auto data = zip->Read(e);
        if (!data) {
          p.complete = false;
          continue;
        }
        p.media.push_back({p.file, e.name, std::move(*data)});
      }
      out->push_back(std::move(p));
    }
    return out;
  }();
  return *corpus;
}

#define SKIP_WITHOUT_CORPUS()                                     \
  if (Corpus().empty()) {                                         \
    GTEST_SKIP() << "shared corpus not found (../shared/corpus)"; \
  }

const char* FormatKey(Format f) {
  switch (f) {
    case Format::kJpeg:
      return "jpeg";
    case Format::kPng:
      return "png";
    case Format::kGif:
      return "gif";
    case Format::kBmp:
      return "bmp";
    case Format::kTiff:
      return "tiff";
    case Format::kEmf:
      return "emf";
    case Format::kWmf:
      return "wmf";
    case Format::kSvg:
      return "svg";
    default:
      return "other";
  }
}

// The manifest counts media parts per detected type; DetectFormat must
// agree for every format it knows.
TEST(DecodeCorpusTest, DetectedFormatsMatchManifest) {
  SKIP_WITHOUT_CORPUS();
  int packages = 0;
  for (const Package& p : Corpus()) {
    if (!p.complete) continue;
    ++packages;
    std::map<std::string, int> got;
    for (const MediaPart& m : p.media) ++got[FormatKey(DetectFormat(m.data))];
    for (const char* key :
         {"jpeg", "png", "gif", "bmp", "tiff", "emf", "wmf", "svg"}) {
      EXPECT_EQ(got[key], Feature(p, key)) << p.file << " " << key;
    }
  }
  EXPECT_GT(packages, 100);
}

struct StbFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

// Mean absolute difference per channel between our picture and stb_image's
// RGBA decode of the same bytes; -1 when stb cannot decode it or the sizes
// differ.
double DiffToStb(const Image& img, const std::string& data) {
  int w = 0, h = 0, comp = 0;
  std::unique_ptr<stbi_uc, StbFree> ref(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(data.data()),
                            static_cast<int>(data.size()), &w, &h, &comp, 4));
  if (!ref || w != img.width || h != img.height) return -1;
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const stbi_uc* r = ref.get() + (static_cast<size_t>(y) * w + x) * 4;
      const uint8_t* p = img.pix.data() + y * img.Stride() + x * img.Channels();
      if (img.kind == Image::Kind::kGray8) {
        sum += std::abs(p[0] - r[0]) * 4.0;
      } else {
        for (int c = 0; c < 4; ++c) sum += std::abs(p[c] - r[c]);
      }
    }
  }
  return sum / (4.0 * w * h);
}

// Every raster picture of the corpus decodes, and agrees with stb_image:
// exactly for PNG (both keep the high byte of 16-bit samples and ignore
// gamma) and for GIF frames that fill their screen (stb paints the frame on
// the screen; both make the transparent colour transparent black), closely
// for JPEG (different IDCT and upsampling; CMYK included, where stb applies
// the same Adobe inversion).
TEST(DecodeCorpusTest, RasterPicturesDecodeLikeAReferenceDecoder) {
  SKIP_WITHOUT_CORPUS();
  std::map<Format, int> decoded, compared;
  for (const Package& p : Corpus()) {
    for (const MediaPart& m : p.media) {
      Format f = DetectFormat(m.data);
      if (f == Format::kUnknown || f == Format::kEmf || IsVectorFormat(f))
        continue;
      SCOPED_TRACE(p.file + " " + m.name);
      DecodeResult d = Decode(m.data);
      EXPECT_EQ(d.format, f);
      ASSERT_TRUE(d.image) << d.image.error().message();
      ASSERT_FALSE(d.image->Empty());
      ASSERT_EQ(d.image->pix.size(), d.image->Stride() * d.image->height);
      ++decoded[f];
      if (f == Format::kBmp || f == Format::kTiff) continue;
      double diff = DiffToStb(*d.image, m.data);
      if (diff < 0) continue;
      ++compared[f];
      EXPECT_LE(diff, f == Format::kJpeg ? 1.5 : 0.0);
    }
  }
  for (Format f : {Format::kJpeg, Format::kPng, Format::kGif, Format::kBmp,
                   Format::kTiff}) {
    EXPECT_GT(decoded[f], 0) << FormatKey(f);
  }
  EXPECT_GT(compared[Format::kJpeg], 50);
  EXPECT_GT(compared[Format::kPng], 200);
  EXPECT_GT(compared[Format::kGif], 10);
}

// Number of components in the first SOFn segment of a JPEG (0 if none).
int JpegComponents(const std::string& d) {
  for (size_t i = 2; i + 9 < d.size();) {
    if (static_cast<uint8_t>(d[i]) != 0xFF) return 0;
    uint8_t marker = static_cast<uint8_t>(d[i + 1]);
    size_t len =
        static_cast<uint8_t>(d[i + 2]) << 8 | static_cast<uint8_t>(d[i + 3]);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
        marker != 0xCC) {
      return static_cast<uint8_t>(d[i + 9]);
    }
    i += 2 + len;
  }
  return 0;
}

// The CMYK JPEGs (Adobe-inverted, from Photoshop) are logos on white: the
// right conversion keeps the white, an inverted one would make it black.
TEST(DecodeCorpusTest, CmykJpegsKeepTheirColours) {
  SKIP_WITHOUT_CORPUS();
  int packages = 0;
  for (const Package& p : Corpus()) {
    int want = Feature(p, "cmyk-jpeg");
    if (want == 0) continue;
    ++packages;
    int found = 0;
    for (const MediaPart& m : p.media) {
      if (DetectFormat(m.data) != Format::kJpeg ||
          JpegComponents(m.data) != 4) {
        continue;
      }
      ++found;
      SCOPED_TRACE(p.file + " " + m.name);
      DecodeResult d = Decode(m.data);
      ASSERT_TRUE(d.image) << d.image.error().message();
      const Image& img = *d.image;
      EXPECT_EQ(img.kind, Image::Kind::kNRGBA8);
      RGBA16 corner = img.At(0, img.height - 1);
      EXPECT_GE(corner.r / 257, 250u);
      EXPECT_GE(corner.g / 257, 250u);
      EXPECT_GE(corner.b / 257, 250u);
      double sum = 0;
      for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) sum += img.At(x, y).g / 257.0;
      }
      EXPECT_GT(sum / (img.width * img.height), 150);
    }
    EXPECT_EQ(found, want) << p.file;
  }
  EXPECT_GT(packages, 0);
}

// Gray rasters decode as one-channel pictures; the manifest counts them.
TEST(DecodeCorpusTest, GrayRastersDecodeGray) {
  SKIP_WITHOUT_CORPUS();
  int packages = 0;
  for (const Package& p : Corpus()) {
    int want = Feature(p, "gray-raster");
    if (want == 0 || !p.complete) continue;
    ++packages;
    int gray = 0;
    for (const MediaPart& m : p.media) {
      Format f = DetectFormat(m.data);
      if (f == Format::kUnknown || f == Format::kEmf) continue;
      DecodeResult d = Decode(m.data);
      if (d.image && d.image->kind == Image::Kind::kGray8) ++gray;
    }
    EXPECT_EQ(gray, want) << p.file;
  }
  EXPECT_GT(packages, 0);
}

// PNGs with an alpha channel decode to kNRGBA8 and keep transparent pixels
// transparent.
TEST(DecodeCorpusTest, PngAlphaIsKept) {
  SKIP_WITHOUT_CORPUS();
  int with_transparency = 0;
  for (const Package& p : Corpus()) {
    if (Feature(p, "png-alpha") == 0) continue;
    for (const MediaPart& m : p.media) {
      if (DetectFormat(m.data) != Format::kPng) continue;
      uint8_t color_type = static_cast<uint8_t>(m.data[25]);
      if (color_type != 4 && color_type != 6) continue;
      DecodeResult d = Decode(m.data);
      ASSERT_TRUE(d.image) << p.file << " " << m.name;
      EXPECT_EQ(d.image->kind, Image::Kind::kNRGBA8);
      bool transparent = false;
      for (size_t i = 3; i < d.image->pix.size() && !transparent; i += 4) {
        transparent = d.image->pix[i] == 0;
      }
      with_transparency += transparent;
    }
  }
  EXPECT_GT(with_transparency, 10);
}

// EMFs: the walk never fails on real files in a way other than the two
// expected texts, and finds bitmaps only where the manifest saw bitmap
// records.
TEST(DecodeCorpusTest, EmfBitmaps) {
  SKIP_WITHOUT_CORPUS();
  int extracted = 0, emfs = 0;
  for (const Package& p : Corpus()) {
    int with_bitmap = 0;
    for (const MediaPart& m : p.media) {
      if (DetectFormat(m.data) != Format::kEmf) continue;
      ++emfs;
      SCOPED_TRACE(p.file + " " + m.name);
      EMFResult r = ExtractEmf(m.data);
      if (r.image) {
        ++with_bitmap;
        ASSERT_TRUE(r.dib);
        EXPECT_EQ(r.image->width, r.dib->w);
        EXPECT_EQ(r.image->height, r.dib->h);
        EXPECT_LE(r.dib->bits_start + r.dib->cb_bits,
                  static_cast<int64_t>(m.data.size()));
      } else {
        EXPECT_EQ(r.image.error().message(), "EMF内未找到可提取的位图记录");
      }
    }
    EXPECT_LE(with_bitmap, Feature(p, "emf-with-bitmap")) << p.file;
    extracted += with_bitmap;
  }
  EXPECT_GT(emfs, 50);
  EXPECT_GT(extracted, 10);
}

}  // namespace
}  // namespace imgproc
