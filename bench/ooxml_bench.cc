// Package layer figures: the Word inventory of a 20 MB document.xml with
// thousands of drawings, the inventory of a 200-slide presentation, and the
// rebuild's throughput (compare with `zip -5` of the same files, printed by
// bench/docx_zip_compare.sh).
//
// Peak memory: run one benchmark alone under /usr/bin/time -v, e.g.
//   /usr/bin/time -v build/bench_ooxml --benchmark_filter=Analyze20MB
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "ooxml/ooxml.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace {

// One paragraph of caption text and one picture reference. The width differs with i, while the
// relationship id wraps after 500: i = 3 gives rId103 and i = 501 gives rId101. Callers must
// define a relationship for each id they can reach this way.
std::string Drawing(int i) {
  return "<w:p><w:r><w:t>图 " + std::to_string(i) +
         " 的说明文字</w:t></w:r><w:r><w:drawing><wp:inline><wp:extent cx=\"" +
         std::to_string(914400 + i) +
         "\" cy=\"685800\"/><a:graphic><a:graphicData><pic:pic><pic:blipFill>"
         "<a:blip r:embed=\"rId" +
         std::to_string(100 + i % 500) +
         "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>"
         "</wp:inline></w:drawing></w:r></w:p>";
}

// A Word package whose document.xml is about `mb` MB with a drawing every
// few paragraphs, referencing 500 pictures.
std::string MakeBigDocx(const std::string& dir, size_t mb) {
  std::string body;
  // The size is in MiB, so mb = 20 reserves 20,971,520 bytes and the appends below hardly ever
  // have to move the text.
  body.reserve(mb << 20);
  std::string filler =
      "<w:p><w:pPr><w:spacing w:after=\"120\"/></w:pPr><w:r><w:rPr><w:rFonts "
      "w:ascii=\"Calibri\"/></w:rPr><w:t xml:space=\"preserve\">正文段落，"
      "这里有一些普通的文字内容，用来模拟真实文档。</w:t></w:r></w:p>";
  // The size is tested before each round, so the body ends a little above the requested size
  // rather than exactly on it.
  for (int i = 0; body.size() < (mb << 20); ++i) {
    body += filler;
    body += filler;
    // i is a multiple of 3 here. As 3 and 500 share no factor, 500 drawings in a row use 500
    // different ids, so a body of 20 MB refers to every picture.
    if (i % 3 == 0) body += Drawing(i);
    if (i % 50 == 0) body += "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
  }
  std::string rels;
  testing_util::Entries extra;
  std::string png = testing_util::TinyPng(16, 16);
  // The ids run from rId100 to rId599, the range Drawing() produces. Change the 500 and the 100 in
  // both places together, or some drawings will point at no relationship.
  for (int i = 0; i < 500; ++i) {
    rels += "<Relationship Id=\"rId" + std::to_string(100 + i) +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
            "relationships/image\" Target=\"media/image" +
            std::to_string(i) + ".png\"/>";
    extra.push_back({"word/media/image" + std::to_string(i) + ".png", png});
  }
  std::string path = dir + "/big.docx";
  testing_util::WritePackage(path,
                             testing_util::MinimalDocx(body, rels, extra));
  return path;
}

// Builds slides with six pictures each, drawn from a pool of 300 media parts. With 200 slides that
// makes 1200 references, so each part is shared by four of them.
std::string MakeDeck(const std::string& dir, int slides) {
  testing_util::Entries e = {
      {"[Content_Types].xml", "<Types></Types>"},
      {"ppt/presentation.xml", "<p:presentation/>"},
  };
  std::string png = testing_util::TinyPng(32, 32);
  for (int s = 1; s <= slides; ++s) {
    std::string slide = "<p:sld><p:cSld><p:spTree>";
    std::string rels = "<Relationships>";
    for (int k = 0; k < 6; ++k) {
      // Ids restart at rId2 on every slide, because relationship ids only have to be unique within
      // one relationships part.
      std::string id = "rId" + std::to_string(k + 2);
      // The sixth picture sits inside a group, so the inventory also meets a picture that is not a
      // direct child of the shape tree.
      bool grouped = k == 5;
      std::string pic =
          "<p:pic><p:blipFill><a:blip r:embed=\"" + id +
          "\"/><a:srcRect l=\"1000\" r=\"2000\"/></p:blipFill><p:spPr><a:xfrm>"
          "<a:off x=\"0\" y=\"0\"/><a:ext cx=\"3048000\" cy=\"2286000\"/>"
          "</a:xfrm></p:spPr></p:pic>";
      slide += grouped ? "<p:grpSp>" + pic + "</p:grpSp>" : pic;
      // Slide 1 takes images 6 to 11, and slide 50 wraps round to images 0 to 5. The modulus must
      // equal the number of media parts written below.
      rels += "<Relationship Id=\"" + id +
              "\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
              "2006/relationships/image\" Target=\"../media/image" +
              std::to_string((s * 6 + k) % 300) + ".png\"/>";
    }
    slide += "</p:spTree></p:cSld></p:sld>";
    rels += "</Relationships>";
    e.push_back({"ppt/slides/slide" + std::to_string(s) + ".xml", slide});
    e.push_back(
        {"ppt/slides/_rels/slide" + std::to_string(s) + ".xml.rels", rels});
  }
  for (int i = 0; i < 300; ++i) {
    e.push_back({"ppt/media/image" + std::to_string(i) + ".png", png});
  }
  std::string path = dir + "/deck.pptx";
  testing_util::WritePackage(path, e);
  return path;
}

void BM_Analyze20MB(benchmark::State& state) {
  testing_util::ScopedTempDir tmp;
  std::string path = MakeBigDocx(tmp.path(), 20);
  size_t images = 0;
  for (auto _ : state) {
    auto a = ooxml::Analyze(path);
    // Kept outside the loop so that the counter can report the count from the last pass.
    images = a->images.size();
    benchmark::DoNotOptimize(a);
  }
  state.counters["images"] = static_cast<double>(images);
  // The rate is based on the nominal 20 MiB of XML, not on the much smaller compressed file.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          (20 << 20));
}
BENCHMARK(BM_Analyze20MB)->Unit(benchmark::kMillisecond);

void BM_AnalyzeOffice200Slides(benchmark::State& state) {
  testing_util::ScopedTempDir tmp;
  std::string path = MakeDeck(tmp.path(), 200);
  for (auto _ : state) {
    auto a = ooxml::AnalyzeAny(path);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_AnalyzeOffice200Slides)->Unit(benchmark::kMillisecond);

// Rebuild of a package with 20 MB of XML and 40 MB of incompressible
// pictures, 40 of them replaced.
void BM_Rebuild(benchmark::State& state) {
  testing_util::ScopedTempDir tmp;
  // The fixed seed gives the same picture bytes in every run, which keeps results comparable.
  std::mt19937 rng(7);
  testing_util::Entries extra;
  std::string rels;
  for (int i = 0; i < 80; ++i) {
    // 80 parts of 512 KiB make the 40 MB. They hold random bytes rather than real JPEG data, so
    // deflate cannot shrink them.
    std::string data(512 << 10, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    extra.push_back({"word/media/image" + std::to_string(i) + ".jpeg", data});
    rels += "<Relationship Id=\"rId" + std::to_string(100 + i) +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
            "relationships/image\" Target=\"media/image" +
            std::to_string(i) + ".jpeg\"/>";
  }
  std::string body;
  // The remainder by 80 keeps the ids within rId100 to rId179, the only ones defined above.
  while (body.size() < (20u << 20))
    body += Drawing(static_cast<int>(body.size() % 80));
  std::string src = tmp.path() + "/src.docx";
  testing_util::WritePackage(src, testing_util::MinimalDocx(body, rels, extra));
  // Size of the compressed source package. Both the zip figure and the rebuild's rate divide this
  // same number by time, so the two can be compared.
  int64_t bytes = static_cast<int64_t>(std::filesystem::file_size(src));
  // The same files through `zip -5`, for comparison.
  std::string unpacked = tmp.path() + "/unpacked";
  std::string cmd = "mkdir -p " + unpacked + " && cd " + unpacked +
                    " && unzip -q ../src.docx && ";
  // The trailing "true" completes the && chain, so the status is zero only if every earlier step
  // worked. Unpacking stays outside the timed part, and without a working unzip or zip the counter
  // is simply absent.
  if (std::system((cmd + "true").c_str()) == 0) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(
            ("cd " + unpacked + " && zip -5 -q -r ../zip5.zip .").c_str()) ==
        0) {
      state.counters["zip5_MBps"] =
          bytes / 1e6 /
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
    }
  }
  std::string replacement(256 << 10, 'r');
  for (auto _ : state) {
    std::vector<ooxml::Replacement> reps;
    for (int i = 0; i < 40; ++i) {
      // The new part name has another extension, while the relationships in the source still name
      // the .jpeg part.
      reps.push_back({"word/media/image" + std::to_string(i) + ".jpeg",
                      "word/media/image" + std::to_string(i) + ".png",
                      replacement});
    }
    auto st = ooxml::Rebuild(src, tmp.path() + "/out.docx", reps);
    if (!st) state.SkipWithError(st.error().what());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond);

// A camera-like photo: gradients with sensor noise, quality 92, 4:2:0,
// about 2 to 3 bits per pixel like real phone pictures.
std::string Photo(int w, int h, uint32_t seed) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      // Ranges from -12 to 12, and one value serves all three channels of the pixel.
      const int noise = static_cast<int>(rng() % 25) - 12;
      // The clamp matters at the edges: with w = 4000, x = 3999 gives 254, and noise of 12 would
      // make it 266, which would wrap round to a dark value in a byte.
      p[0] =
          static_cast<unsigned char>(std::clamp(x * 255 / w + noise, 0, 255));
      p[1] =
          static_cast<unsigned char>(std::clamp(y * 255 / h + noise, 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp(128 + noise * 3, 0, 255));
    }
  }
  tjhandle tj = tjInitCompress();
  // A null buffer makes TurboJPEG allocate the output itself, which is why it has to be released
  // with tjFree, after the copy into the string.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 92,
              0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// The cost of stripping the pictures a compression run keeps: 24 photos of
// 12 megapixels that no replacement touches, in a presentation.
//   0: named .bin, so the rebuild copies them raw (as before stripping);
//   1: named .jpeg without metadata: read and walked, copied raw;
//   2: named .jpeg with an EXIF block (GPS, orientation) and a second
//      picture after the end of image: read, stripped, deflated anew.
void BM_RebuildKeptPictures(benchmark::State& state) {
  testing_util::ScopedTempDir tmp;
  const int mode = static_cast<int>(state.range(0));
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after "Exif".
  std::string exif(
      "Exif\0\0MM\0\x2A\0\0\0\x08\0\x02"
      "\x01\x12\0\x03\0\0\0\x01\0\x06\0\0"
      "\x88\x25\0\x04\0\0\0\x01\0\0\0\x26\0\0\0\0"
      "\0\x01\0\x01\0\x02\0\0\0\x02N\0\0\0\0\0\0\0",
      62);
  exif += std::string(2000, 'm');  // maker notes
  // The segment length is big-endian and counts its own two bytes but not the marker: 62 + 2000 +
  // 2 = 2064, stored as 0x08 0x10. The block must stay within 65533 bytes to fit that field.
  const std::string app1 = std::string("\xFF\xE1", 2) +
                           static_cast<char>((exif.size() + 2) >> 8) +
                           static_cast<char>((exif.size() + 2) & 0xFF) + exif;
  const std::string preview = Photo(640, 480, 99);
  testing_util::Entries e = {{"[Content_Types].xml", "<Types/>"},
                             {"ppt/presentation.xml", "<p:presentation/>"}};
  int64_t picture_bytes = 0;
  for (int i = 0; i < 24; ++i) {
    std::string jpeg = Photo(4000, 3000, static_cast<uint32_t>(i));
    // The first 20 bytes are the start marker (2) and the JFIF segment (18) that TurboJPEG writes,
    // so the new segment lands on a segment boundary.
    if (mode == 2) jpeg = jpeg.substr(0, 20) + app1 + jpeg.substr(20) + preview;
    // Counted after the metadata is added and before the string is moved away below.
    picture_bytes += static_cast<int64_t>(jpeg.size());
    e.push_back(
        {"ppt/media/image" + std::to_string(i) + (mode == 0 ? ".bin" : ".jpeg"),
         std::move(jpeg)});
  }
  const std::string src = tmp.path() + "/photos.pptx";
  testing_util::WritePackage(src, e);
  // Frees the pictures held in memory, since the rebuild reads them from the file.
  e.clear();
  for (auto _ : state) {
    std::vector<ooxml::Replacement> none;
    auto st = ooxml::Rebuild(src, tmp.path() + "/out.pptx", none);
    if (!st) state.SkipWithError(st.error().what());
  }
  state.counters["picture_MB"] = static_cast<double>(picture_bytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          picture_bytes);
}
BENCHMARK(BM_RebuildKeptPictures)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
