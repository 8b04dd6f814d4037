// What identifies a person in a JPEG or PNG picture, looked for in the whole
// file rather than along the structure the strippers walk, so that a block
// in a trailer or in a second picture counts too. Shared by the corpus tests
// of the deep clean and of the rebuild.
#ifndef PAPERTRIM_TESTS_OOXML_CORPUS_PICTURE_TRACES_H_
#define PAPERTRIM_TESTS_OOXML_CORPUS_PICTURE_TRACES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ooxml {

inline bool IsJpegData(std::string_view d) {
  return d.size() >= 4 && d.substr(0, 3) == "\xFF\xD8\xFF";
}

inline bool IsPngData(std::string_view d) {
  return d.size() >= 8 &&
         d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8);
}

// Whether the EXIF block at `at` ("Exif\0\0" there) is the one-tag
// orientation block the strippers write: its APP1 header before it, then a
// big-endian IFD0 holding only the orientation, no next IFD.
inline bool IsOrientationOnlyExif(std::string_view d, size_t at) {
  static const std::string kHead("\xFF\xE1\x00\x22", 4);
  static const std::string kTiff(
      "Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 23);
  if (at < 4 || at + 32 > d.size()) return false;
  if (d.substr(at - 4, 4) != kHead || d.substr(at, kTiff.size()) != kTiff) {
    return false;
  }
  const uint8_t o = static_cast<uint8_t>(d[at + 23]);
  return o >= 2 && o <= 8 && d.substr(at + 24, 8) == std::string(8, '\0');
}

// The traces left in a JPEG: "EXIF" for any EXIF block but the orientation
// block, "XMP", "MPF" for a multi-picture index, "second picture" for a
// start of image after the first.
inline std::vector<std::string> JpegTraces(std::string_view d) {
  std::vector<std::string> out;
  for (size_t at = d.find(std::string_view("Exif\0\0", 6));
       at != std::string_view::npos;
       at = d.find(std::string_view("Exif\0\0", 6), at + 1)) {
    if (!IsOrientationOnlyExif(d, at)) {
      out.push_back("EXIF");
      break;
    }
  }
  if (d.find("http://ns.adobe.com/xap/1.0/") != std::string_view::npos) {
    out.push_back("XMP");
  }
  for (size_t at = d.find("\xFF\xE2"); at != std::string_view::npos;
       at = d.find("\xFF\xE2", at + 1)) {
    if (d.substr(at + 4, 4) == std::string_view("MPF\0", 4)) {
      out.push_back("MPF");
      break;
    }
  }
  if (d.find("\xFF\xD8\xFF", 2) != std::string_view::npos) {
    out.push_back("second picture");
  }
  return out;
}

// Whether a PNG holds a text chunk or an EXIF chunk other than the
// orientation block the strippers write (walking its chunks).
inline bool PngHasText(std::string_view d) {
  static const std::string kTiff(
      "MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19);
  size_t p = 8;
  while (p + 12 <= d.size()) {
    const uint32_t len =
        static_cast<uint32_t>(static_cast<uint8_t>(d[p])) << 24 |
        static_cast<uint32_t>(static_cast<uint8_t>(d[p + 1])) << 16 |
        static_cast<uint32_t>(static_cast<uint8_t>(d[p + 2])) << 8 |
        static_cast<uint8_t>(d[p + 3]);
    const std::string_view type = d.substr(p + 4, 4);
    if (type == "tEXt" || type == "iTXt" || type == "zTXt") return true;
    if (type == "eXIf") {
      const std::string_view data = d.substr(p + 8, len);
      const bool orientation_only = data.size() == 26 &&
                                    data.substr(0, kTiff.size()) == kTiff &&
                                    data[19] >= 2 && data[19] <= 8 &&
                                    data.substr(20) == std::string(6, '\0');
      if (!orientation_only) return true;
    }
    if (type == "IEND") return false;
    p += 12 + static_cast<size_t>(len);
  }
  return false;
}

}  // namespace ooxml

#endif  // PAPERTRIM_TESTS_OOXML_CORPUS_PICTURE_TRACES_H_
