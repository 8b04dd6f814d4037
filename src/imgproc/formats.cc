// The table of picture formats.
#include "imgproc/formats.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "imgproc/decode.h"

namespace imgproc {
namespace {

// Exactly eight bytes with no terminating NUL, so it has to be compared by length, not as a C
// string.
constexpr char kPngSignature[8] = {'\x89', 'P',  'N',    'G',
                                   '\r',   '\n', '\x1A', '\n'};

// The length is passed separately because a signature may contain NUL bytes; `n` must not exceed
// the bytes held at `prefix`.
bool StartsWith(std::string_view data, const void* prefix, size_t n) {
  // The size test comes first so that memcmp never reads past the end of short data.
  return data.size() >= n && std::memcmp(data.data(), prefix, n) == 0;
}

bool IsJPEG(std::string_view d) { return StartsWith(d, "\xFF\xD8\xFF", 3); }
bool IsPNG(std::string_view d) { return StartsWith(d, kPngSignature, 8); }
// Leaves the version open: "GIF88a" passes here but fails GIFHeader.
bool IsGIF(std::string_view d) { return StartsWith(d, "GIF8", 4); }
bool IsBMP(std::string_view d) { return StartsWith(d, "BM", 2); }
bool IsTIFF(std::string_view d) {
  // The number 42 ('*') as a u16 in each byte order: 2A 00 after "II", 00 2A after "MM".
  return StartsWith(d, "II*\0", 4) || StartsWith(d, "MM\0*", 4);
}

// The decoders' own tests, for data too short or too odd for DetectFormat.
bool JPEGStart(std::string_view d) { return StartsWith(d, "\xFF\xD8", 2); }
bool GIFHeader(std::string_view d) {
  return StartsWith(d, "GIF87a", 6) || StartsWith(d, "GIF89a", 6);
}
// "BM", the file size, then two reserved words that must be zero.
bool BMPHeader(std::string_view d) {
  // The reserved words occupy bytes 6 to 9, hence at least 10 bytes before they are compared.
  return StartsWith(d, "BM", 2) && d.size() >= 10 &&
         std::memcmp(d.data() + 6, "\0\0\0\0", 4) == 0;
}

// Rows are initialised by position, so their values must follow the member order of FormatInfo.
// The encodable rows are JPEG and PNG, the two formats Replace can ask for.
constexpr FormatInfo kFormats[] = {
    {Format::kJpeg,
     "JPEG",
     {"jpeg", "jpg"},
     "image/jpeg",
     IsJPEG,
     JPEGStart,
     DecodeJPEG,
     true,
     Drawing::kNo,
     Replace::kAsJPEG},
    {Format::kPng,
     "PNG",
     {"png", ""},
     "image/png",
     IsPNG,
     IsPNG,
     DecodePNG,
     true,
     Drawing::kNo,
     Replace::kAsPNGOrJPEG},
    {Format::kGif,
     "GIF",
     {"gif", ""},
     "image/gif",
     IsGIF,
     GIFHeader,
     DecodeGIF,
     false,
     Drawing::kNo,
     Replace::kNever},
    {Format::kBmp,
     "BMP",
     {"bmp", ""},
     "image/bmp",
     IsBMP,
     BMPHeader,
     DecodeBMP,
     false,
     Drawing::kNo,
     Replace::kAsPNGOrJPEG},
    {Format::kTiff,
     "TIFF",
     {"tiff", "tif"},
     "image/tiff",
     IsTIFF,
     IsTIFF,
     DecodeTIFF,
     false,
     Drawing::kNo,
     Replace::kAsPNGOrJPEG},
    {Format::kEmf,
     "EMF",
     {"emf", ""},
     "image/x-emf",
     IsEMF,
     nullptr,
     DecodeEMF,
     false,
     Drawing::kUnlessBitmapOnly,
     Replace::kAsJPEG},
    {Format::kWmf,
     "WMF",
     {"wmf", ""},
     "image/x-wmf",
     IsWMF,
     nullptr,
     nullptr,
     false,
     Drawing::kAlways,
     Replace::kNever},
    {Format::kSvg,
     "SVG",
     {"svg", ""},
     "image/svg+xml",
     IsSVG,
     nullptr,
     nullptr,
     false,
     Drawing::kAlways,
     Replace::kNever},
};

}  // namespace

std::span<const FormatInfo> Formats() { return kFormats; }

const FormatInfo* FindFormat(Format format) {
  auto it = std::find_if(
      std::begin(kFormats), std::end(kFormats),
      [format](const FormatInfo& f) { return f.format == format; });
  // Points into the static table, so it stays valid for the whole run and is not the caller's to
  // free.
  return it == std::end(kFormats) ? nullptr : &*it;
}

}  // namespace imgproc
