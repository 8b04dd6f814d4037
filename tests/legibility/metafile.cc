/*
 * Serialises a MetaPicture by hand into the bytes of a Windows metafile: WriteEmf gives the 32-bit
 * enhanced format, WriteWmf the older 16-bit one with a placeable header. Both first collect
 * finished records in a vector and only then build the header, because it holds totals taken from
 * them. Little-endian Put helpers append every field, so the order of the calls is the file
 * layout. The EMF carries text as UTF-16 with explicit advances, plus the bitmap if there is one;
 * the WMF carries only the text, converted to GBK. The functions share no state beyond the picture
 * passed in.
 */
#include "legibility/metafile.h"

#include <iconv.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace legibility {
namespace {

// Appends the low 16 bits, low byte first, whatever the host byte order. Higher bits are dropped,
// so a negative value cast to uint32_t keeps its two's complement form: -16 becomes F0 FF.
void Put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
// Overwrites four bytes in place instead of appending; the string must already reach at + 4.
void Set32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Writes the bit pattern of the float, not its converted value: 1.0f goes out as 0x3F800000.
void PutF32(std::string& s, float f) {
  uint32_t v;
  static_assert(sizeof v == sizeof f);
  __builtin_memcpy(&v, &f, sizeof v);
  Put32(s, v);
}

// Decodes UTF-8 by lead byte and does not validate it, so callers must pass well-formed text. A
// sequence cut off by the end of the string yields the bits read so far.
std::u32string Utf32(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. E4 B8 AD gives 4, then 0x138, then U+4E2D.
    char32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    for (int k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// A coarse split for advances: everything from U+1100 up takes a full em, including punctuation
// such as U+2014.
bool Wide(char32_t c) { return c >= 0x1100; }

// One record: type, size (the body padded to four bytes), body.
std::string Record(uint32_t type, std::string body) {
  while (body.size() % 4) body.push_back('\0');
  std::string r;
  Put32(r, type);
  // The size counts the type and size fields as well as the padding: a 5-byte body is padded to 8
  // and recorded as 16.
  Put32(r, static_cast<uint32_t>(8 + body.size()));
  return r + body;
}

constexpr uint32_t kEmrHeader = 1, kEmrSetBkMode = 18, kEmrSetTextColor = 24,
                   kEmrSelectObject = 37, kEmrEof = 14, kEmrStretchDiBits = 81,
                   kEmrExtCreateFontIndirectW = 82, kEmrExtTextOutW = 84;

}  // namespace

std::string WriteEmf(const MetaPicture& pic) {
  std::vector<std::string> records;
  {
    std::string font;
    Put32(font, 1);                                    // object index
    // A negative height asks for the character height rather than the cell height, which would
    // include internal leading.
    Put32(font, static_cast<uint32_t>(-pic.font_px));  // character height
    for (int i = 0; i < 3; ++i)
      Put32(font, 0);  // width, escapement, orientation
    Put32(font, 400);  // weight
    font += std::string{0, 0, 0, static_cast<char>(134),
                        0, 0, 4, 0};  // GB2312, anti-aliased
    std::string face;
    // Each byte is widened to one UTF-16 unit, so the name has to be plain ASCII to survive.
    for (char c : pic.font) Put16(face, static_cast<uint8_t>(c));
    // The face field has a fixed 32 units. A name of up to 31 characters keeps its terminating
    // zero; longer ones are cut.
    face.resize(64, '\0');
    records.push_back(Record(kEmrExtCreateFontIndirectW, font + face));
  }
  {
    std::string b;
    // Must match the object index given to the font record above.
    Put32(b, 1);
    records.push_back(Record(kEmrSelectObject, b));
    b.clear();
    Put32(b, 0);  // black
    records.push_back(Record(kEmrSetTextColor, b));
    b.clear();
    Put32(b, 1);  // transparent
    records.push_back(Record(kEmrSetBkMode, b));
  }
  for (const MetaText& line : pic.lines) {
    const std::u32string text = Utf32(line.utf8);
    std::string utf16;
    std::vector<uint32_t> dx;
    int advance = 0;
    for (char32_t c : text) {
      Put16(utf16, static_cast<uint32_t>(
                       c));  // the lines hold no characters above U+FFFF
      // With font_px 20, a wide character advances 20 and a narrow one lround(11.0) = 11.
      const int a = Wide(c) ? pic.font_px
                            : static_cast<int>(std::lround(pic.font_px * 0.55));
      dx.push_back(static_cast<uint32_t>(a));
      advance += a;
    }
    while (utf16.size() % 4) utf16.push_back('\0');
    std::string b;
    // Called only after the loop above, since it needs the final advance. The height is 5/4 of the
    // font size: 16 gives 20.
    const auto bounds = [&](std::string& s) {
      Put32(s, line.x);
      Put32(s, line.y);
      Put32(s, line.x + advance);
      Put32(s, line.y + pic.font_px * 5 / 4);
    };
    bounds(b);
    Put32(b, 1);  // graphics mode: compatible
    PutF32(b, 1.0f);
    PutF32(b, 1.0f);
    Put32(b, line.x);  // reference point
    Put32(b, line.y);
    Put32(b, static_cast<uint32_t>(text.size()));
    // 8 bytes of type and size plus the 68 bytes of fixed fields written before the string; adding
    // a field here moves it.
    const uint32_t off_string = 76;  // from the record start
    Put32(b, off_string);
    Put32(b, 0);  // options
    bounds(b);    // clipping rectangle (not applied without ETO_CLIPPED)
    // The string was padded to four bytes so that the advances start aligned: three characters
    // take 6 bytes, padded to 8, which puts them at 84.
    Put32(b, off_string + static_cast<uint32_t>(utf16.size()));  // advances
    b += utf16;
    for (uint32_t a : dx) Put32(b, a);
    records.push_back(Record(kEmrExtTextOutW, b));
  }
  if (!pic.bitmap.Empty()) {
    const Raster& bm = pic.bitmap;
    // DIB rows are padded to four bytes: width 5 needs 15 bytes and gets 16.
    const int stride = (bm.width * 3 + 3) / 4 * 4;
    std::string bits(static_cast<size_t>(stride) * bm.height, '\0');
    for (int y = 0; y < bm.height; ++y) {
      const size_t row =
          static_cast<size_t>(bm.height - 1 - y) * stride;  // bottom-up
      for (int x = 0; x < bm.width; ++x) {
        const uint8_t* p = bm.At(x, y);
        // Stored as blue, green, red, the reverse of the raster's channel order.
        bits[row + x * 3] = static_cast<char>(p[2]);
        bits[row + x * 3 + 1] = static_cast<char>(p[1]);
        bits[row + x * 3 + 2] = static_cast<char>(p[0]);
      }
    }
    std::string b;
    Put32(b, pic.bitmap_x);  // bounds
    Put32(b, pic.bitmap_y);
    Put32(b, pic.bitmap_x + bm.width - 1);
    Put32(b, pic.bitmap_y + bm.height - 1);
    Put32(b, pic.bitmap_x);  // destination
    Put32(b, pic.bitmap_y);
    Put32(b, 0);  // source origin
    Put32(b, 0);
    Put32(b, bm.width);  // source size
    Put32(b, bm.height);
    // Offsets count from the record start: 8 bytes of type and size plus 72 of fixed fields give
    // 80, and the 40-byte bitmap header puts the pixels at 120.
    Put32(b, 80);  // header offset, size, pixel offset, pixel bytes
    Put32(b, 40);
    Put32(b, 120);
    Put32(b, static_cast<uint32_t>(bits.size()));
    Put32(b, 0);           // RGB colours
    Put32(b, 0x00CC0020);  // SRCCOPY
    Put32(b, bm.width);    // destination size
    Put32(b, bm.height);
    Put32(b, 40);  // BITMAPINFOHEADER
    Put32(b, bm.width);
    Put32(b, bm.height);
    Put16(b, 1);
    Put16(b, 24);
    Put32(b, 0);
    Put32(b, static_cast<uint32_t>(bits.size()));
    Put32(b, 3780);  // 96 per inch
    Put32(b, 3780);
    Put32(b, 0);
    Put32(b, 0);
    records.push_back(Record(kEmrStretchDiBits, b + bits));
  }
  {
    std::string b;
    Put32(b, 0);   // palette entries
    Put32(b, 16);  // their offset
    Put32(b, 20);  // size of this record
    records.push_back(Record(kEmrEof, b));
  }

  std::string header;
  Put32(header, 0);  // bounds, inclusive device units
  Put32(header, 0);
  Put32(header, pic.width - 1);
  Put32(header, pic.height - 1);
  // Frame in 0.01 mm: 96 units per inch.
  Put32(header, 0);
  Put32(header, 0);
  // A width of 96 units is one inch, so 2540.
  Put32(header, static_cast<uint32_t>(std::lround(pic.width * 2540.0 / 96)));
  Put32(header, static_cast<uint32_t>(std::lround(pic.height * 2540.0 / 96)));
  Put32(header, 0x464D4520);  // " EMF"
  Put32(header, 0x10000);
  // 40 at this point; the field ends up at 48 once Record puts type and size in front.
  const size_t bytes_at = header.size();
  Put32(header, 0);  // total bytes, set below
  // The extra one is the header record itself.
  Put32(header, static_cast<uint32_t>(records.size() + 1));
  Put16(header, 2);  // handles: the reserved one and the font
  Put16(header, 0);
  Put32(header, 0);  // no description
  Put32(header, 0);
  Put32(header, 0);  // no palette
  // A reference device of 1920 × 1080 pixels on 508 × 286 mm: 96 per inch.
  Put32(header, 1920);
  Put32(header, 1080);
  Put32(header, 508);
  Put32(header, 286);
  std::string out = Record(kEmrHeader, header);
  for (const std::string& r : records) out += r;
  // Possible only now, as the total includes the header and all records.
  Set32(out, 8 + bytes_at, static_cast<uint32_t>(out.size()));
  return out;
}

namespace {

// Returns an empty string when the converter cannot be opened or the text does not convert
// completely; empty input gives the same result.
std::string Gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string in = utf8, out(utf8.size() * 2 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  const size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return {};
  // iconv leaves the unused byte count in ol, so this trims the buffer to what was written.
  out.resize(out.size() - ol);
  return out;
}

// A WMF record: size in 16-bit words, function, parameters.
std::string WmfRecord(uint16_t function, const std::string& params) {
  std::string r;
  // The 3 words are the size field (two) and the function (one). Parameters must have an even byte
  // count, so callers pad strings first.
  Put32(r, static_cast<uint32_t>(3 + params.size() / 2));
  Put16(r, function);
  return r + params;
}

}  // namespace

std::string WriteWmf(const MetaPicture& pic) {
  std::vector<std::string> records;
  std::string p;
  // WMF parameters are stored in reverse of the call's argument order, hence y before x here and
  // in the text records.
  Put16(p, 0);  // window origin y, x
  Put16(p, 0);
  records.push_back(WmfRecord(0x020B, p));
  p.clear();
  Put16(p, static_cast<uint32_t>(pic.height));  // window extent y, x
  Put16(p, static_cast<uint32_t>(pic.width));
  records.push_back(WmfRecord(0x020C, p));
  p.clear();
  Put16(p, static_cast<uint32_t>(-pic.font_px));  // height
  for (int i = 0; i < 3; ++i) Put16(p, 0);  // width, escapement, orientation
  Put16(p, 400);                            // weight
  p += std::string{0, 0, 0, static_cast<char>(134), 0, 0, 4, 0};  // GB2312
  p += pic.font;
  p.push_back('\0');
  if (p.size() % 2) p.push_back('\0');
  records.push_back(WmfRecord(0x02FB, p));  // CREATEFONTINDIRECT
  p.clear();
  // WMF objects are numbered from 0 in order of creation, so the font is 0 here but 1 in the EMF.
  Put16(p, 0);
  records.push_back(WmfRecord(0x012D, p));  // SELECTOBJECT
  p.clear();
  Put32(p, 0);
  records.push_back(WmfRecord(0x0209, p));  // SETTEXTCOLOR black
  p.clear();
  Put16(p, 1);
  records.push_back(WmfRecord(0x0102, p));  // SETBKMODE transparent
  for (const MetaText& line : pic.lines) {
    const std::string text = Gbk(line.utf8);
    // One line that yields no GBK bytes makes the whole result empty, so callers must check for
    // that.
    if (text.empty()) return {};
    p.clear();
    // The count is taken before padding and leaves out the filler byte.
    Put16(p, static_cast<uint32_t>(text.size()));
    p += text;
    if (p.size() % 2) p.push_back('\0');
    Put16(p, static_cast<uint32_t>(line.y));
    Put16(p, static_cast<uint32_t>(line.x));
    records.push_back(WmfRecord(0x0521, p));  // TEXTOUT
  }
  records.push_back(WmfRecord(0x0000, ""));  // EOF

  // Starts at the 9 words of the standard header; the 22-byte placeable header is not counted.
  uint32_t words = 9, max_record = 0;
  for (const std::string& r : records) {
    words += static_cast<uint32_t>(r.size() / 2);
    max_record =
        std::max<uint32_t>(max_record, static_cast<uint32_t>(r.size() / 2));
  }
  std::string out;
  Put32(out, 0x9AC6CDD7);  // placeable key
  Put16(out, 0);           // handle
  Put16(out, 0);           // bounding box left, top, right, bottom
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(pic.width));
  Put16(out, static_cast<uint32_t>(pic.height));
  Put16(out, 96);  // units per inch
  Put32(out, 0);
  // XOR of the ten 16-bit words written so far, so every field before it must be final.
  uint16_t checksum = 0;
  for (size_t i = 0; i < 20; i += 2) {
    checksum ^= static_cast<uint16_t>(static_cast<uint8_t>(out[i]) |
                                      (static_cast<uint8_t>(out[i + 1]) << 8));
  }
  Put16(out, checksum);
  Put16(out, 1);       // memory metafile
  Put16(out, 9);       // header words
  Put16(out, 0x0300);  // version
  Put32(out, words);
  Put16(out, 1);  // objects
  Put32(out, max_record);
  Put16(out, 0);
  for (const std::string& r : records) out += r;
  return out;
}

}  // namespace legibility
