// Real pictures and small Word packages for the planner tests: a document
// scan, a photo and a screenshot drawn in memory, encoded as PNG, JPEG or
// BMP, and placed in a package at a chosen display width.
#ifndef PAPERTRIM_TESTS_PLANNER_PICTURES_H_
#define PAPERTRIM_TESTS_PLANNER_PICTURES_H_

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imgproc/compress.h"
#include "imgproc/image.h"
#include "testing/package.h"

namespace planner_test {

using imgproc::Image;

inline void Put(Image& img, int x, int y, int r, int g, int b, int a = 255) {
  uint8_t* p = img.pix.data() + (static_cast<size_t>(y) * img.width + x) * 4;
  p[0] = static_cast<uint8_t>(std::clamp(r, 0, 255));
  p[1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
  p[2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
  p[3] = static_cast<uint8_t>(std::clamp(a, 0, 255));
}

// A scanned page: near-white paper with grain and rows of dark glyph-like
// strokes. Classified as a gray document.
inline Image Scan(int w, int h, unsigned seed = 1) {
  Image img = Image::Make(Image::Kind::kNRGBA8, w, h);
  std::minstd_rand rng(seed);
  const int row = std::max(8, h / 40);
  for (int y = 0; y < h; ++y) {
    const bool text_row = (y % row) > row / 4 && (y % row) < row * 3 / 4 &&
                          y > h / 10 && y < h * 9 / 10;
    for (int x = 0; x < w; ++x) {
      const int cell = x / std::max(2, row / 3);
      const bool ink = text_row && x > w / 10 && x < w * 9 / 10 &&
                       ((cell * 7 + y / row * 3) % 5) < 3;
      const int v = (ink ? 30 : 245) + static_cast<int>(rng() % 13) - 6;
      Put(img, x, y, v, v, v);
    }
  }
  return img;
}

// A photograph: saturated colour gradients with grain.
inline Image Photo(int w, int h, unsigned seed = 1) {
  Image img = Image::Make(Image::Kind::kNRGBA8, w, h);
  std::minstd_rand rng(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int g = static_cast<int>(rng() % 41) - 20;
      Put(img, x, y, 40 + x * 215 / w + g, 230 - y * 200 / h + g,
          static_cast<int>((x * 3 + y * 5) % 90) + g);
    }
  }
  return img;
}

// An application window: dark panels with light text lines and a few
// coloured buttons; a faint grain keeps its PNG from being trivially small.
inline Image Screen(int w, int h) {
  Image img = Image::Make(Image::Kind::kNRGBA8, w, h);
  std::minstd_rand rng(3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int n = static_cast<int>(rng() % 5) - 2;
      if (y < h / 12) {
        Put(img, x, y, 45 + n, 55 + n, 75 + n);
      } else if ((x % 160) > 10 && (x % 160) < 60 && (y % 90) > 20 &&
                 (y % 90) < 40) {
        Put(img, x, y, 40, 110, 200);
      } else if ((y % 12) > 3 && (y % 12) < 8 && (x / 4) % 3 != 0) {
        Put(img, x, y, 200, 202, 205);
      } else {
        Put(img, x, y, 55 + n, 58 + n, 64 + n);
      }
    }
  }
  return img;
}

// The picture with its left half fully transparent.
inline Image WithTransparency(Image img) {
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width / 2; ++x) {
      img.pix[(static_cast<size_t>(y) * img.width + x) * 4 + 3] = 0;
    }
  }
  return img;
}

inline std::string Png(const Image& img) { return testing_util::PngOf(img); }

// JPEG at `quality`, made by the program's own encoder from a lossless copy.
inline std::string Jpeg(const Image& img, int quality) {
  imgproc::CompressResult r =
      imgproc::Compress(Png(img), 0, 0, quality, false, imgproc::Format::kJpeg);
  EXPECT_TRUE(r.data && r.changed && r.format == imgproc::Format::kJpeg);
  return r.data ? *r.data : std::string();
}

// An uncompressed 24-bit bottom-up BMP.
inline std::string Bmp(const Image& img) {
  const int stride = (img.width * 3 + 3) / 4 * 4;
  const uint32_t data_size = static_cast<uint32_t>(stride * img.height);
  std::string out(54 + data_size, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, 54 + data_size);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(img.width));
  put32(22, static_cast<uint32_t>(img.height));
  out[26] = 1;
  out[28] = 24;
  put32(34, data_size);
  for (int y = 0; y < img.height; ++y) {
    const size_t row = 54 + static_cast<size_t>(img.height - 1 - y) * stride;
    for (int x = 0; x < img.width; ++x) {
      const uint8_t* p =
          img.pix.data() + (static_cast<size_t>(y) * img.width + x) * 4;
      out[row + x * 3] = static_cast<char>(p[2]);
      out[row + x * 3 + 1] = static_cast<char>(p[1]);
      out[row + x * 3 + 2] = static_cast<char>(p[0]);
    }
  }
  return out;
}

// An EMF: the header record, one EMR_STRETCHDIBITS record holding the
// picture as a 24-bit bitmap (none when `with_bitmap` is false: a vector-only
// metafile) and the end record. The bitmap's bounds are the header's: a scan
// wrapped in a metafile, which the decoder takes for its bitmap.
inline std::string Emf(const Image& img, bool with_bitmap = true) {
  auto add32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto add_bounds = [&](std::string& s) {
    for (uint32_t v : {0u, 0u, static_cast<uint32_t>(img.width - 1),
                       static_cast<uint32_t>(img.height - 1)}) {
      add32(s, v);
    }
  };
  std::string out;
  add32(out, 1);
  add32(out, 88);
  add_bounds(out);
  out.resize(88, '\0');
  out.replace(40, 4, " EMF");
  if (with_bitmap) {
    const std::string dib = Bmp(img).substr(14);  // header and pixels
    std::string body;
    add_bounds(body);
    for (int i = 0; i < 4; ++i) add32(body, 0);  // destination, source
    add32(body, static_cast<uint32_t>(img.width));
    add32(body, static_cast<uint32_t>(img.height));
    add32(body, 80);                                      // header offset
    add32(body, 40);                                      // header size
    add32(body, 120);                                     // pixels offset
    add32(body, static_cast<uint32_t>(dib.size() - 40));  // pixel bytes
    add32(body, 0);                                       // usage
    add32(body, 0x00CC0020);                              // SRCCOPY
    add32(body, static_cast<uint32_t>(img.width));
    add32(body, static_cast<uint32_t>(img.height));
    add32(out, 81);
    add32(out, static_cast<uint32_t>(8 + body.size() + dib.size()));
    out += body + dib;
  }
  add32(out, 14);
  add32(out, 20);
  out.append(12, '\0');
  return out;
}

// A 1 x 1 GIF.
inline std::string TinyGif() {
  static const unsigned char kGif[] = {
      'G', 'I',  'F',  '8',  '9', 'a', 1, 0,    1, 0, 0x80, 0,
      0,   0xff, 0xff, 0xff, 0,   0,   0, ',',  0, 0, 0,    0,
      1,   0,    1,    0,    0,   2,   2, 0x44, 1, 0, ';'};
  return std::string(reinterpret_cast<const char*>(kGif), sizeof kGif);
}

// One picture of a test package: stored at word/media/<name>, shown at
// `display_w` x `display_h` pixels (96 per inch) when display_w > 0, not
// referenced otherwise.
struct Pic {
  std::string name;
  std::string bytes;
  double display_w = 0;
  double display_h = 0;
};

// A Word package with one paragraph per shown picture.
inline testing_util::Entries PictureDocx(const std::vector<Pic>& pics) {
  std::string body, rels;
  testing_util::Entries extra;
  int id = 0;
  for (const Pic& p : pics) {
    extra.push_back({"word/media/" + p.name, p.bytes});
    if (p.display_w <= 0) continue;
    const std::string rid = "rId" + std::to_string(100 + ++id);
    const auto emu = [](double px) {
      return std::to_string(static_cast<int64_t>(px * 9525));
    };
    body +=
        "<w:p><w:r><w:t>图" + std::to_string(id) +
        "</w:t></w:r><w:r><w:drawing><wp:inline><wp:extent cx=\"" +
        emu(p.display_w) + "\" cy=\"" + emu(p.display_h) +
        "\"/><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip "
        "r:embed=\"" +
        rid +
        "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline>"
        "</w:drawing></w:r></w:p>";
    rels += "<Relationship Id=\"" + rid +
            "\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
            "relationships/"
            "image\" Target=\"media/" +
            p.name + "\"/>";
  }
  if (body.empty()) body = "<w:p/>";
  return testing_util::MinimalDocx(body, rels, extra);
}

}  // namespace planner_test

#endif  // PAPERTRIM_TESTS_PLANNER_PICTURES_H_
