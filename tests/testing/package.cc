/*
 * Makes and reads the zip packages and images that tests work on. MinimalDocx returns the parts of
 * a small Word document as a list of entries, WritePackage turns such a list into a zip file, and
 * ReadPackage loads a file back into the same form. The image makers return encoded PNG or JPEG
 * bytes, which can be added to a package as an extra entry. Failures surface partly as gtest
 * failures and partly as empty results, depending on the function.
 */
#include "testing/package.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "testing/testing.h"

namespace testing_util {

// Each declaration but the last ends in a space, because MinimalDocx puts the whole string inside
// the w:document start tag.
const char kDocumentNamespaces[] =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/"
    "wordprocessingDrawing\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"";

void WritePackage(const std::string& path, const Entries& entries,
                  PackageOptions options) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // The ASSERT macros return from this function only; the calling test runs on unless it checks
  // for a fatal failure.
  ASSERT_NE(za, nullptr) << path;
  for (const auto& [name, content] : entries) {
    // The final 0 leaves the buffer with the caller and libzip reads it only in zip_close, so
    // `entries` must stay unchanged until then.
    zip_source_t* s = zip_source_buffer(za, content.data(), content.size(), 0);
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    // libzip refuses a second entry of the same name here, since no overwrite flag is given.
    ASSERT_GE(idx, 0) << name;
    zip_set_file_compression(za, idx,
                             options.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                             options.store ? 0 : 6);
    // A fixed time, 2021-03-04 12:34:56, keeps the clock out of the file. DOS time counts seconds
    // in twos, hence 28 for 56.
    zip_file_set_dostime(za, idx, (12 << 11) | (34 << 5) | 28,
                         ((2021 - 1980) << 9) | (3 << 5) | 4, 0);
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

Entries ReadPackage(const std::string& path) {
  Entries out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  // A file that cannot be opened gives the same empty list as an archive without entries.
  if (za == nullptr) return out;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (f) {
      zip_fread(f, data.data(), st.size);
      zip_fclose(f);
    }
    out.emplace_back(st.name, std::move(data));
  }
  zip_discard(za);
  return out;
}

Entries MinimalDocx(const std::string& body, const std::string& rels,
                    const Entries& extra) {
  Entries e = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<Types "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" "
       "ContentType=\"application/"
       "vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Default Extension=\"png\" ContentType=\"image/png\"/>"
       "<Override PartName=\"/word/document.xml\" "
       "ContentType=\"application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/"
       ">"
       "</Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/officeDocument\" Target=\"word/document.xml\"/>"
       "</Relationships>"},
      {"word/document.xml",
       std::string(
           "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<w:document ") +
           kDocumentNamespaces + "><w:body>" + body + "</w:body></w:document>"},
      {"word/_rels/document.xml.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/"
       "relationships\">" +
           rels + "</Relationships>"},
  };
  // The content types above are fixed, so an extra part whose extension is not rels, xml or png
  // has no type unless the caller supplies one. Repeating the name of one of the four parts makes
  // WritePackage fail.
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

std::string TinyPng(int w, int h) {
  std::string out;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_GRAY;
  std::string px(static_cast<size_t>(w * h), '\0');
  // A ramp from black that stays below 255: for 4 x 2 pixels the values run 0, 31, 63 up to 223.
  for (int i = 0; i < w * h; ++i) px[i] = static_cast<char>(i * 255 / (w * h));
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call then writes the data.
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::string PngOf(const imgproc::Image& img) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(img.width);
  pi.height = static_cast<png_uint_32>(img.height);
  // Kinds other than kGray8 are written as RGBA, so their pix must hold four bytes a pixel. The
  // zero row stride below means rows without padding.
  pi.format = img.kind == imgproc::Image::Kind::kGray8 ? PNG_FORMAT_GRAY
                                                       : PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&pi, nullptr, &size, 0, img.pix.data(),
                                        0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&pi, out.data(), &size, 0,
                                        img.pix.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string PhotoJpeg(int w, int h, int seed) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  // The seed fixes the grain, which is drawn row by row and channel by channel; changing the loop
  // order changes the image.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grain(-12, 12);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      // Red rises to the right, green rises downwards and blue falls along both. In a 200 x 100
      // image, the pixel at x = 100, y = 50 starts from 135, 150, 140 before up to 12 is added or
      // taken away.
      const int base[3] = {60 + x * 150 / w, 90 + y * 120 / h,
                           200 - (x + y) * 120 / (w + h)};
      for (int c = 0; c < 3; ++c) {
        p[c] = static_cast<unsigned char>(
            std::clamp(base[c] + grain(rng), 0, 255));
      }
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Given a null buffer, TurboJPEG allocates one itself, so it must go back through tjFree, after
  // the bytes have been copied out.
  const int rc = tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size,
                             TJSAMP_420, 95, 0);
  std::string out =
      rc == 0 ? std::string(reinterpret_cast<char*>(buf), size) : "";
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::string CorpusDir() {
  // An absent corpus gives "", which lets a caller tell that there are no files to use.
  std::string dir = SourceDir() + "/../shared/corpus";
  return std::filesystem::is_directory(dir) ? dir : "";
}

}  // namespace testing_util
