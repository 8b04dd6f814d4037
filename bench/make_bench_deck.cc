// Writes the engine benchmark's presentation: 40 slides, one large picture
// each, shown at a size the inventory reads (p:pic with an a:ext extent).
//
//   make_bench_deck OUT.pptx [TINY.pptx]
//
//   - 20 camera photos of 12 to 20 megapixels as JPEG (quality 92, 4:2:0),
//     shown full slide width or half of it;
//   - 4 photos of 12 megapixels stored as PNG (RGB);
//   - 10 A4 scans at 300 dpi (2480 x 3508) as PNG, gray or RGB;
//   - 6 A4 scans at 300 dpi as JPEG (quality 85), with a red stamp;
//   scans are shown at the slide's height.
// Photos are soft shapes and gradients with sensor noise (and a textured
// ground), so that their JPEG sizes are those of real cameras (about 2 to 3
// bits per pixel); scans are lines of glyph-like strokes on grainy paper.
// Everything is deterministic. TINY.pptx, when given, is the same frame with
// one 200 x 150 JPEG: the benchmark's baseline for the program's own memory.
//
// Prints the deck's figures as key=value lines.
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/package.h"

namespace {

constexpr int kSlideW = 12192000;  // 16:9 slide, EMU (1280 x 720 px)
constexpr int kSlideH = 6858000;
constexpr int kA4W = 2480, kA4H = 3508;

// xorshift64*: fast and good enough for grain.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t Next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return static_cast<uint32_t>((s * 0x2545F4914F6CDD1Dull) >> 32);
  }
  int Range(int lo, int hi) { return lo + static_cast<int>(Next() % (hi - lo + 1)); }
  // Roughly normal noise with standard deviation about sigma.
  int Noise(int sigma) {
    const uint32_t v = Next();
    const int sum = static_cast<int>(v & 0xff) + static_cast<int>((v >> 8) & 0xff) +
                    static_cast<int>((v >> 16) & 0xff) - 382;  // sd about 128
    return sum * sigma / 128;
  }
};

uint8_t Clamp(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

struct Raster {
  int w = 0, h = 0, channels = 3;
  std::vector<uint8_t> pix;
  Raster(int width, int height, int ch)
      : w(width), h(height), channels(ch), pix(static_cast<size_t>(width) * height * ch) {}
  uint8_t* At(int x, int y) { return pix.data() + (static_cast<size_t>(y) * w + x) * channels; }
};

// A landscape photo: sky gradient, textured ground, soft-edged blobs,
// per-channel sensor noise.
Raster Photo(int w, int h, uint64_t seed) {
  Raster img(w, h, 3);
  Rng rng(seed);
  const int horizon = h * rng.Range(35, 60) / 100;
  const int sky[3] = {rng.Range(60, 140), rng.Range(120, 180), rng.Range(190, 250)};
  const int ground[3] = {rng.Range(60, 120), rng.Range(80, 140), rng.Range(30, 70)};
  std::vector<int> wave(w);  // ground texture per column, slowly varying
  for (int x = 0; x < w; ++x) {
    wave[x] = static_cast<int>(18 * std::sin(x * 0.013 + seed) + 9 * std::sin(x * 0.071));
  }
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.At(0, y);
    if (y < horizon) {
      const int t = y * 255 / std::max(1, horizon);
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          row[x * 3 + c] = Clamp(sky[c] + (255 - sky[c]) * (255 - t) / 600 + rng.Noise(3));
        }
      }
    } else {
      const int depth = (y - horizon) * 60 / std::max(1, h - horizon);
      for (int x = 0; x < w; ++x) {
        // Grass-like texture: strong, short-range variation.
        const int tex = rng.Noise(14) + wave[(x + y / 3) % w] / 2;
        for (int c = 0; c < 3; ++c) {
          row[x * 3 + c] = Clamp(ground[c] - depth / 2 + tex + rng.Noise(3));
        }
      }
    }
  }
  // Objects: soft ellipses with their own colour and shading.
  const int objects = rng.Range(6, 12);
  for (int i = 0; i < objects; ++i) {
    const int cx = rng.Range(0, w - 1), cy = rng.Range(h / 5, h - 1);
    const int rx = rng.Range(w / 30, w / 8), ry = rng.Range(h / 30, h / 6);
    const int col[3] = {rng.Range(20, 235), rng.Range(20, 235), rng.Range(20, 235)};
    for (int y = std::max(0, cy - ry); y < std::min(h, cy + ry); ++y) {
      for (int x = std::max(0, cx - rx); x < std::min(w, cx + rx); ++x) {
        const double dx = static_cast<double>(x - cx) / rx, dy = static_cast<double>(y - cy) / ry;
        const double d = dx * dx + dy * dy;
        if (d >= 1) continue;
        const int shade = static_cast<int>(40 * (dx - dy));
        uint8_t* p = img.At(x, y);
        for (int c = 0; c < 3; ++c) p[c] = Clamp(col[c] + shade + rng.Noise(4));
      }
    }
  }
  return img;
}

// An A4 page at 300 dpi: grainy paper, lines of glyph-like strokes, in
// gray or colour (colour pages get a faint yellow paper and a red stamp).
Raster Scan(bool colour, uint64_t seed) {
  const int w = kA4W, h = kA4H;
  Raster img(w, h, colour ? 3 : 1);
  Rng rng(seed);
  const int paper[3] = {colour ? 246 : 240, colour ? 242 : 240, colour ? 226 : 240};
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.At(0, y);
    for (int x = 0; x < w; ++x) {
      const int n = rng.Noise(3);
      for (int c = 0; c < img.channels; ++c) row[x * img.channels + c] = Clamp(paper[c] + n);
    }
  }
  auto ink = [&](int x, int y, int v) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    uint8_t* p = img.At(x, y);
    for (int c = 0; c < img.channels; ++c) p[c] = Clamp(v + rng.Noise(6));
  };
  const int margin = 236, pitch = 50, cap = 26;  // 12 pt text
  for (int base = margin + cap; base < h - margin; base += pitch) {
    if (rng.Range(0, 11) == 0) continue;  // paragraph gap
    const int end = w - margin - (rng.Range(0, 5) == 0 ? rng.Range(200, 1500) : 0);
    for (int x = margin; x < end;) {
      const int glyphs = rng.Range(2, 9);
      for (int g = 0; g < glyphs && x < end; ++g) {
        const int gw = rng.Range(14, 24);
        const int strokes = rng.Range(2, 4);
        for (int s = 0; s < strokes; ++s) {
          const int kind = rng.Range(0, 2);
          const int len = kind == 1 ? gw - 4 : cap - rng.Range(0, 10);
          const int ox = x + rng.Range(0, gw - 6), oy = base - cap + rng.Range(0, 8);
          for (int t = 0; t < len; ++t) {
            for (int k = 0; k < 3; ++k) {  // 3 px pen
              if (kind == 0) ink(ox + k, oy + t, 35);
              if (kind == 1) ink(x + 2 + t, oy + cap / 2 + k, 35);
              if (kind == 2) ink(ox + t / 3 + k, oy + t, 35);
            }
          }
        }
        x += gw + 3;
      }
      x += rng.Range(14, 22);  // word gap
    }
  }
  if (colour) {  // a red stamp near the bottom right
    const int cx = w - 700, cy = h - 700, r = 260;
    for (int y = cy - r; y <= cy + r; ++y) {
      for (int x = cx - r; x <= cx + r; ++x) {
        const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        if (d2 > r * r || (d2 < (r - 14) * (r - 14) && ((x + y) / 9) % 4 != 0)) continue;
        uint8_t* p = img.At(x, y);
        p[0] = Clamp(200 + rng.Noise(8));
        p[1] = Clamp(40 + rng.Noise(8));
        p[2] = Clamp(50 + rng.Noise(8));
      }
    }
  }
  return img;
}

std::string Jpeg(const Raster& img, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, img.pix.data(), img.w, 0, img.h,
                             img.channels == 1 ? TJPF_GRAY : TJPF_RGB, &out, &size,
                             img.channels == 1 ? TJSAMP_GRAY : TJSAMP_420, quality, 0);
  std::string data;
  if (rc == 0) data.assign(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  if (data.empty()) std::fprintf(stderr, "JPEG encoding failed\n");
  return data;
}

std::string Png(const Raster& img) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.w;
  pi.height = img.h;
  pi.format = img.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.pix.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.pix.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

struct Slide {
  std::string media;  // file name under ppt/media
  std::string bytes;
  int64_t cx = 0, cy = 0;  // display size, EMU
  int w = 0, h = 0;
};

// The presentation frame around the slides: content types, relationships,
// presentation.xml with the slide list, one slide part per picture.
testing_util::Entries Deck(std::vector<Slide>& slides) {
  const std::string ns =
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string rel_type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::string types = head +
                      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                      "<Default Extension=\"rels\" ContentType=\"application/"
                      "vnd.openxmlformats-package.relationships+xml\"/>"
                      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                      "<Default Extension=\"png\" ContentType=\"image/png\"/>"
                      "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"
                      "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"application/"
                      "vnd.openxmlformats-officedocument.presentationml.presentation.main+xml\"/>";
  std::string ids, pres_rels;
  testing_util::Entries slide_parts;
  for (size_t i = 0; i < slides.size(); ++i) {
    const Slide& s = slides[i];
    const std::string n = std::to_string(i + 1);
    types += "<Override PartName=\"/ppt/slides/slide" + n +
             ".xml\" ContentType=\"application/"
             "vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>";
    ids += "<p:sldId id=\"" + std::to_string(255 + i + 1) + "\" r:id=\"rId" +
           std::to_string(i + 10) + "\"/>";
    pres_rels += "<Relationship Id=\"rId" + std::to_string(i + 10) + "\" Type=\"" + rel_type +
                 "slide\" Target=\"slides/slide" + n + ".xml\"/>";
    const int64_t x = (kSlideW - s.cx) / 2, y = (kSlideH - s.cy) / 2;
    slide_parts.push_back(
        {"ppt/slides/slide" + n + ".xml",
         head + "<p:sld " + ns +
             "><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/>"
             "<p:nvPr/></p:nvGrpSpPr><p:grpSpPr/><p:pic><p:nvPicPr><p:cNvPr id=\"2\" name=\"" +
             s.media + "\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed=\"rId2\"/>"
             "<a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr><a:xfrm><a:off x=\"" +
             std::to_string(x) + "\" y=\"" + std::to_string(y) + "\"/><a:ext cx=\"" +
             std::to_string(s.cx) + "\" cy=\"" + std::to_string(s.cy) +
             "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>"
             "</p:spTree></p:cSld></p:sld>"});
    slide_parts.push_back({"ppt/slides/_rels/slide" + n + ".xml.rels",
                           head + "<Relationships xmlns=\"" + rels_ns +
                               "\"><Relationship Id=\"rId2\" Type=\"" + rel_type +
                               "image\" Target=\"../media/" + s.media + "\"/></Relationships>"});
  }
  types += "</Types>";
  testing_util::Entries e = {
      {"[Content_Types].xml", types},
      {"_rels/.rels", head + "<Relationships xmlns=\"" + rels_ns +
                          "\"><Relationship Id=\"rId1\" Type=\"" + rel_type +
                          "officeDocument\" Target=\"ppt/presentation.xml\"/></Relationships>"},
      {"ppt/presentation.xml",
       head + "<p:presentation " + ns + "><p:sldIdLst>" + ids + "</p:sldIdLst><p:sldSz cx=\"" +
           std::to_string(kSlideW) + "\" cy=\"" + std::to_string(kSlideH) +
           "\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>"},
      {"ppt/_rels/presentation.xml.rels",
       head + "<Relationships xmlns=\"" + rels_ns + "\">" + pres_rels + "</Relationships>"},
  };
  e.insert(e.end(), slide_parts.begin(), slide_parts.end());
  for (Slide& s : slides) e.push_back({"ppt/media/" + s.media, std::move(s.bytes)});
  return e;
}

// Full slide width (or half of it) for a landscape photo.
Slide PhotoSlide(std::string name, std::string bytes, int w, int h, bool half) {
  const int64_t cx = half ? kSlideW / 2 : kSlideW;
  return {std::move(name), std::move(bytes), cx, cx * h / w, w, h};
}

Slide ScanSlide(std::string name, std::string bytes) {
  return {std::move(name), std::move(bytes), static_cast<int64_t>(kSlideH) * kA4W / kA4H,
          kSlideH, kA4W, kA4H};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT.pptx [TINY.pptx]\n", argv[0]);
    return 2;
  }
  struct Size {
    int w, h;
  };
  const Size photo_sizes[] = {{4000, 3000}, {4608, 3456}, {4896, 3264}, {5120, 3840},
                              {4032, 3024}};
  std::vector<Slide> slides;
  for (int i = 0; i < 40; ++i) {
    const std::string idx = (i < 9 ? "0" : "") + std::to_string(i + 1);
    if (i % 2 == 0) {  // 20 JPEG photos
      const Size s = photo_sizes[(i / 2) % std::size(photo_sizes)];
      Raster img = Photo(s.w, s.h, i + 1);
      slides.push_back(PhotoSlide("photo" + idx + ".jpeg", Jpeg(img, 92), s.w, s.h, i % 4 == 2));
    } else if (i % 10 == 1) {  // 4 PNG photos
      Raster img = Photo(4000, 3000, i + 1);
      slides.push_back(PhotoSlide("photo" + idx + ".png", Png(img), 4000, 3000, false));
    } else if (i % 10 == 3 || i == 7 || i == 27) {  // 6 JPEG scans
      Raster img = Scan(true, i + 1);
      slides.push_back(ScanSlide("scan" + idx + ".jpeg", Jpeg(img, 85)));
    } else {  // 10 PNG scans, every third one in colour
      Raster img = Scan(i % 3 == 0, i + 1);
      slides.push_back(ScanSlide("scan" + idx + ".png", Png(img)));
    }
    std::fprintf(stderr, "\rpicture %d/40", i + 1);
  }
  std::fprintf(stderr, "\n");

  int64_t picture_bytes = 0, largest_decoded = 0, largest_big_decoded = 0;
  int jpeg = 0, png = 0;
  for (const Slide& s : slides) {
    picture_bytes += static_cast<int64_t>(s.bytes.size());
    const int64_t decoded = static_cast<int64_t>(s.w) * s.h * 4;
    largest_decoded = std::max(largest_decoded, decoded);
    if (static_cast<int64_t>(s.bytes.size()) > 4 * 1024 * 1024) {
      largest_big_decoded = std::max(largest_big_decoded, decoded);
    }
    (s.media.ends_with(".png") ? png : jpeg)++;
  }
  const std::string out = argv[1];
  testing_util::Entries entries = Deck(slides);
  testing_util::WritePackage(out, entries);
  std::error_code ec;
  const auto deck_bytes = std::filesystem::file_size(out, ec);
  if (ec) {
    std::fprintf(stderr, "could not write %s\n", out.c_str());
    return 1;
  }
  std::printf("pictures=%zu\njpeg=%d\npng=%d\npicture_bytes=%lld\n", slides.size(), jpeg, png,
              static_cast<long long>(picture_bytes));
  std::printf("largest_decoded=%lld\nlargest_big_decoded=%lld\ndeck_bytes=%llu\n",
              static_cast<long long>(largest_decoded),
              static_cast<long long>(largest_big_decoded),
              static_cast<unsigned long long>(deck_bytes));

  if (argc == 3) {
    std::vector<Slide> tiny = {PhotoSlide("photo01.jpeg", Jpeg(Photo(200, 150, 1), 92), 200, 150, true)};
    testing_util::Entries e = Deck(tiny);
    testing_util::WritePackage(argv[2], e);
  }
  return 0;
}
