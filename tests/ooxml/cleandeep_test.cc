/*
 * Checks that the deep clean strips personal data and editing traces from Word, Excel and
 * PowerPoint packages and keeps the content around them. Small string builders make relationship
 * lists, content types and pictures with embedded metadata; inputs and expected outputs share
 * them, so whole parts can be compared as exact text. The first tests run single parts through the
 * cleaning functions in tables of input and wanted output. The RebuildDeepTest fixture then writes
 * whole packages to a temporary folder, runs RebuildDeep and compares the entries read back. What
 * gets cleaned depends on a DeepCleaner's kind and drop_rel_ids, which tests set by hand or get
 * from NewDeepCleaner.
 */
#include "ooxml/cleandeep.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ooxml/rebuild.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace ooxml {
namespace {

using testing_util::Entries;

// Ends in a slash because Rel appends the type suffix directly: "image" gives
// ".../relationships/image", and a suffix may hold a slash of its own, as in "metadata/thumbnail".
constexpr char kRelNS[] =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
// Declares the w and r prefixes for a root element. It has neither a leading space nor a closing
// bracket, so callers write "<w:settings " before it and ">" after it.
constexpr char kW[] =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships\"";

// Values go in verbatim, without XML escaping, so arguments must already be legal attribute text.
// The attribute order and spacing are fixed, and an expected list can therefore be written as the
// input list minus some Rel calls. With external set, TargetMode tells the cleaner that the target
// is not a part of the package.
std::string Rel(const std::string& id, const std::string& type,
                const std::string& target, bool external = false) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kRelNS + type +
         "\" Target=\"" + target + "\"" +
         (external ? " TargetMode=\"External\"" : "") + "/>";
}

// Wraps the concatenated Rel strings with nothing between them. A removed relationship must
// therefore leave no blank behind, or the comparison with a shorter list fails.
std::string Rels(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/"
         "2006/relationships\">" +
         body + "</Relationships>";
}

// The part name is written as given, so a caller decides about the leading slash; one
// content-types case passes a name without it. The content type is a dummy, the same for every
// part, so results can differ only by name.
std::string Override(const std::string& part) {
  return "<Override PartName=\"" + part + "\" ContentType=\"application/x\"/>";
}

// The rels and xml defaults are in each list, so even Types("") yields two Default elements. Tests
// put further Default elements and the Override elements in body.
std::string Types(const std::string& body) {
  return "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
         "content-types\"><Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+"
         "xml\"/><Default Extension=\"xml\" ContentType=\"application/xml\"/>" +
         body + "</Types>";
}

// Returns the first entry with exactly this name. A missing part gives a marker text instead of an
// empty string, so a part that vanished can't be mistaken for one that was emptied, and the
// failure output shows which of the two happened.
std::string Get(const Entries& entries, const std::string& name) {
  for (const auto& [n, c] : entries) {
    if (n == name) return c;
  }
  return "<absent>";
}

// Keeps the package order and any duplicates. Comparing the result with a literal vector thus pins
// three things at once: which parts survive, in what order they are written, and that none is
// written twice.
std::vector<std::string> Names(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

// --- Pictures with metadata, made with the real codecs ---

void PutU16(std::string& s, unsigned v) {
  // High byte first, as TIFF "MM", JPEG segment lengths and PNG all need: 0x8825 becomes the bytes
  // 88 25. Only the low 16 bits of v are stored, so a larger value would be cut without notice.
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xFF);
}
// Splits the value into two big-endian halves: 26 is written as 00 00 then 00 1A. The upper half
// must go first to keep the byte order.
void PutU32(std::string& s, uint32_t v) {
  PutU16(s, v >> 16);
  PutU16(s, v & 0xFFFF);
}

// A 16 x 16 baseline JPEG as TurboJPEG writes it (SOI, APP0 JFIF, ...).
std::string PlainJpeg() {
  // Three bytes per pixel, 768 in all. The cast below wraps at 256, so the values run through 0 to
  // 255 three times, which gives the encoder a varied picture that is the same on each run.
  std::vector<unsigned char> rgb(16 * 16 * 3);
  for (size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = static_cast<unsigned char>(i);
  tjhandle h = tjInitCompress();
  // A null buffer with size 0 makes TurboJPEG allocate the output itself, which is why tjFree has
  // to release it, and not free or delete.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // The 0 after the width is the pitch and means tightly packed rows, here 16 * 3 = 48 bytes. It
  // matches the layout of rgb, which has no row padding.
  int rc = tjCompress2(h, rgb.data(), 16, 0, 16, TJPF_RGB, &buf, &size,
                       TJSAMP_420, 80, 0);
  // The bytes are copied before tjFree releases the buffer. A failed compression gives an empty
  // string, which the fixture test below catches with its size check.
  std::string out =
      rc == 0 ? std::string(reinterpret_cast<char*>(buf), size) : std::string();
  tjFree(buf);
  tjDestroy(h);
  return out;
}

// An EXIF block (big-endian TIFF) whose IFD0 points at a GPS IFD holding a
// latitude of 39° 54' N.
std::string ExifWithGps() {
  // The offsets in this block count from this first "M", not from the "Exif" prefix added at the
  // end. The 8-byte header is followed by IFD0: 2 bytes of count, one 12-byte entry and a 4-byte
  // next pointer, so it ends at 8 + 18 = 26.
  std::string t = "MM";
  PutU16(t, 42);
  PutU32(t, 8);
  PutU16(t, 1);       // IFD0 at 8: one entry
  PutU16(t, 0x8825);  // GPSInfo
  PutU16(t, 4);
  PutU32(t, 1);
  // The offset of the GPS IFD, which starts right after IFD0. Adding an entry to IFD0 would move
  // it by 12, and this value and the 56 below would have to follow.
  PutU32(t, 26);
  PutU32(t, 0);
  PutU16(t, 2);       // GPS IFD at 26
  PutU16(t, 0x0001);  // GPSLatitudeRef "N"
  PutU16(t, 2);
  PutU32(t, 2);
  // Two characters count as the value ("N" and its NUL) and fit in the entry itself, padded to the
  // 4-byte value field. The explicit length keeps the NULs, at which a plain literal would end.
  t += std::string("N\0\0\0", 4);
  PutU16(t, 0x0002);  // GPSLatitude, 3 rationals at 56
  PutU16(t, 5);
  PutU32(t, 3);
  // The three rationals don't fit in a 4-byte field, so the entry points past the GPS IFD: 26 + 2
  // + 2 * 12 + 4 = 56.
  PutU32(t, 56);
  PutU32(t, 0);
  // Each rational is a numerator and a denominator of 1, so the loop writes 39/1, 54/1 and 0/1 for
  // degrees, minutes and seconds, 24 bytes in all.
  for (uint32_t v : {39u, 54u, 0u}) {
    PutU32(t, v);
    PutU32(t, 1);
  }
  // The six-byte prefix marks an APP1 segment as EXIF. PngWithText cuts it off again, because a
  // PNG eXIf chunk holds the TIFF block alone.
  return std::string("Exif\0\0", 6) + t;
}

// A JPEG segment is FF, the marker byte, a length and the payload. The length counts its own two
// bytes but not the marker, hence the + 2. The payload may be at most 65533 bytes, or the length
// no longer fits in 16 bits.
std::string Segment(unsigned marker, const std::string& payload) {
  std::string s = {'\xFF', static_cast<char>(marker)};
  PutU16(s, static_cast<unsigned>(payload.size() + 2));
  return s + payload;
}

// `plain` with an EXIF/GPS APP1 segment before its APP0 and a comment after.
std::string JpegWithExif(const std::string& plain) {
  // Needs a picture that starts with the two-byte SOI and an APP0 segment directly after it, as
  // then bytes 4 and 5 are the APP0 length. The casts through unsigned char keep a byte of 0x80 or
  // more from turning negative where char is signed.
  size_t app0_len = (static_cast<unsigned char>(plain[4]) << 8) |
                    static_cast<unsigned char>(plain[5]);
  // The length field sits at 4 and counts itself, so the segment ends at 4 plus that length. For a
  // length of 16 this gives 20, and the middle substr below copies bytes 2 to 19, the whole APP0
  // with its marker.
  size_t after_app0 = 4 + app0_len;
  return plain.substr(0, 2) + Segment(0xE1, ExifWithGps()) +
         plain.substr(2, after_app0 - 2) + Segment(0xFE, "拍摄者 张三") +
         plain.substr(after_app0);
}

// Builds length, type, data and checksum. The length counts the data only, while the CRC covers
// type and data but not the length, so the two are joined in body before crc32 runs.
std::string Chunk(const std::string& type, const std::string& data) {
  std::string s;
  PutU32(s, static_cast<uint32_t>(data.size()));
  std::string body = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                    static_cast<uInt>(body.size()));
  s += body;
  PutU32(s, static_cast<uint32_t>(crc));
  return s;
}

// `plain` with a text chunk and an EXIF chunk after IHDR.
std::string PngWithText(const std::string& plain) {
  // The signature takes 8 bytes and IHDR 25: 4 for the length, 4 for the type, 13 of data and 4
  // for the CRC. IHDR has to remain the first chunk, so new ones can go in at 33 at the earliest.
  const size_t after_ihdr = 8 + 25;
  return plain.substr(0, after_ihdr) +
         Chunk("tEXt", std::string("Author\0张三", 13)) +
         Chunk("eXIf", ExifWithGps().substr(6)) + plain.substr(after_ihdr);
}

// Looks for the marker and the EXIF prefix anywhere in the bytes, without walking the segments or
// tying one to the other. That is enough to recognize what JpegWithExif adds and to give a hint in
// a failure message, but it is no JPEG parser.
bool HasApp1Exif(const std::string& jpeg) {
  return jpeg.find(std::string("\xFF\xE1", 2)) != std::string::npos &&
         jpeg.find(std::string("Exif\0\0", 6)) != std::string::npos;
}

// Pictures are compared as a whole without printing their bytes.
::testing::AssertionResult SameBytes(const std::string& got,
                                     const std::string& want) {
  // On a mismatch only the sizes are printed, and for a picture that kept its EXIF block a note
  // saying so, which separates a skipped clean from damaged data. The macro test uses this
  // function for binary parts as well.
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "bytes differ: " << got.size() << " bytes, want " << want.size()
         << (HasApp1Exif(got) ? " (still has EXIF)" : "");
}

// Decodes the picture in full instead of stopping at the header, so damage in the compressed data
// can be noticed too. It returns true only for pictures of 16 x 16, the size that PlainJpeg makes.
bool DecodesAsJpeg(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  int rc = tjDecompressHeader3(
      h, reinterpret_cast<const unsigned char*>(jpeg.data()),
      static_cast<unsigned long>(jpeg.size()), &w, &ht, &sub, &cs);
  // Room for exactly 16 x 16 RGB pixels. The call below asks for an output of that same size, so
  // the decoder writes no more than this whatever size the header states.
  std::vector<unsigned char> px(16 * 16 * 3);
  if (rc == 0) {
    rc = tjDecompress2(h, reinterpret_cast<const unsigned char*>(jpeg.data()),
                       static_cast<unsigned long>(jpeg.size()), px.data(), 16,
                       0, 16, TJPF_RGB, 0);
  }
  tjDestroy(h);
  // The size is checked after both calls, as rc holds the result of the header read if that failed
  // and of the decoding otherwise.
  return rc == 0 && w == 16 && ht == 16;
}

// Proves the fixtures before other tests rely on them. If the builders stopped adding metadata, a
// cleaner that does nothing would pass the picture tests.
TEST(PictureFixtureTest, MetadataIsReallyThere) {
  std::string plain = PlainJpeg();
  ASSERT_GT(plain.size(), 100u);
  // JpegWithExif reads the APP0 length at a fixed place, so the SOI and APP0 markers have to be
  // there. This is an ASSERT because going on without them would cut the picture at wrong offsets.
  ASSERT_EQ(plain.substr(0, 4), std::string("\xFF\xD8\xFF\xE0", 4));
  std::string exif = JpegWithExif(plain);
  EXPECT_TRUE(HasApp1Exif(exif));
  // The added segments must leave a picture that a decoder accepts; otherwise the later tests
  // would exercise the cleaner on broken input.
  EXPECT_TRUE(DecodesAsJpeg(exif));
  EXPECT_FALSE(HasApp1Exif(plain));
  // A chunk type is followed at once by its data, and the tEXt data starts with the keyword, so
  // the two read as one word.
  EXPECT_NE(PngWithText(testing_util::TinyPng()).find("tEXtAuthor"),
            std::string::npos);
}

// --- Patterns ---

struct TextCase {
  // Shown when the row fails, since all rows of a table share one EXPECT line.
  const char* what;
  // The path in the package. It is part of the test input, because the rules to apply are chosen
  // by it.
  std::string name;
  std::string in;
  // The exact text expected, white space and quotes included. For a rule that must not fire it
  // repeats the input.
  std::string want;
};

// The same XML can give different results under different names. In word/document.xml a w:rsids
// element, an attached template and a mail merge stay, though the rsidRoot inside w:rsids goes. In
// word/settings.xml and word/glossary/settings.xml these elements go with all their content,
// whether self-closing or with an end tag.
TEST(CleanWordXMLTest, Patterns) {
  // Revision ids, dates and account attributes are removed along with the white space before them,
  // so a sectPr with two rsids split over two lines ends as a bare "<w:sectPr>". Author and
  // initials attributes stay with an empty value. The ids that tie comments, replies and their
  // extra data together (paraId, paraIdParent, durableId) must survive, or threads would fall
  // apart. Names match in full and with their prefix: w:authorX, w:dateX and dc:author are left
  // alone.
  const std::vector<TextCase> cases = {
      {"paragraph and run rsids", "word/document.xml",
       "<w:p w:rsidR=\"00A1B2C3\" w:rsidRDefault=\"00D4E5F6\" "
       "w:rsidP=\"00112233\"><w:r w:rsidRPr=\"00AABBCC\"><w:t "
       "xml:space=\"preserve\">正文 </w:t></w:r></w:p>",
       "<w:p><w:r><w:t xml:space=\"preserve\">正文 </w:t></w:r></w:p>"},
      {"section and table rsids", "word/document.xml",
       "<w:tr w:rsidR=\"1\" w:rsidTr=\"2\"/><w:sectPr w:rsidR=\"1\"\n\t"
       "w:rsidSect=\"2\"><w:pgSz w:w=\"11906\"/></w:sectPr>",
       "<w:tr/><w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr>"},
      {"tracked insertion keeps an empty author, loses its date",
       "word/document.xml",
       "<w:ins w:id=\"1\" w:author=\"张三\" w:date=\"2021-03-04T12:34:00Z\">"
       "<w:r><w:t>新增</w:t></w:r></w:ins><w:del w:id=\"2\" w:author=\"Li\" "
       "w:date=\"2021-03-05T08:00:00Z\"><w:r w:rsidDel=\"00C0FFEE\">"
       "<w:delText>删</w:delText></w:r></w:del>",
       "<w:ins w:id=\"1\" w:author=\"\"><w:r><w:t>新增</w:t></w:r></w:ins>"
       "<w:del w:id=\"2\" w:author=\"\"><w:r><w:delText>删</w:delText></w:r>"
       "</w:del>"},
      {"comment author, initials and date", "word/comments.xml",
       "<w:comment w:id=\"0\" w:author=\"张三\" "
       "w:date=\"2021-03-04T12:35:00Z\" "
       "w:initials=\"ZS\"><w:p w:rsidR=\"00A1\"><w:r><w:t>请确认</w:t></w:r>"
       "</w:p></w:comment>",
       "<w:comment w:id=\"0\" w:author=\"\" w:initials=\"\"><w:p><w:r>"
       "<w:t>请确认</w:t></w:r></w:p></w:comment>"},
      {"w15 person identity and lastModifiedBy", "word/commentsExtended.xml",
       "<w15:person w15:author=\"张三\"><w15:presenceInfo "
       "w15:providerId=\"AD\" w15:userId=\"S::zs@example.com\"/></w15:person>"
       "<w:x w:lastModifiedBy=\"张三\" w15:providerName=\"p\" "
       "w15:providerUserId=\"u\" w15:paraId=\"1A2B\"/>",
       "<w15:person w15:author=\"\"><w15:presenceInfo/></w15:person>"
       "<w:x w15:paraId=\"1A2B\"/>"},
      {"comment times", "word/commentsExtensible.xml",
       "<w16cex:commentExtensible w16cex:durableId=\"2A3B4C5D\" "
       "w16cex:dateUtc=\"2023-05-04T08:09:10Z\"/><w16cex:commentExtensible "
       "w16cex:durableId=\"1F2E\" w16cex:intelligentPlaceholder=\"1\"/>",
       "<w16cex:commentExtensible w16cex:durableId=\"2A3B4C5D\"/>"
       "<w16cex:commentExtensible w16cex:durableId=\"1F2E\" "
       "w16cex:intelligentPlaceholder=\"1\"/>"},
      {"comment threads and durable ids name nobody", "word/commentsIds.xml",
       "<w15:commentEx w15:paraId=\"0687F45E\" w15:paraIdParent=\"1A\" "
       "w15:done=\"0\"/><w16cid:commentId w16cid:paraId=\"0687F45E\" "
       "w16cid:durableId=\"2A3B4C5D\"/>",
       "<w15:commentEx w15:paraId=\"0687F45E\" w15:paraIdParent=\"1A\" "
       "w15:done=\"0\"/><w16cid:commentId w16cid:paraId=\"0687F45E\" "
       "w16cid:durableId=\"2A3B4C5D\"/>"},
      {"attributes of other prefixes stay", "word/document.xml",
       "<x author=\"a\" dc:author=\"b\" w:authorX=\"c\" w:dateX=\"d\"/>",
       "<x author=\"a\" dc:author=\"b\" w:authorX=\"c\" w:dateX=\"d\"/>"},
      {"settings-only elements stay in other parts", "word/document.xml",
       "<w:rsids><w:rsidRoot w:val=\"1\"/></w:rsids><w:attachedTemplate "
       "r:id=\"rId1\"/><w:mailMerge/>",
       "<w:rsids></w:rsids><w:attachedTemplate r:id=\"rId1\"/><w:mailMerge/>"},
      {"settings", "word/settings.xml",
       std::string("<w:settings ") + kW +
           "><w:zoom w:percent=\"100\"/><w:attachedTemplate r:id=\"rId1\"/>"
           "<w:mailMerge><w:mainDocumentType w:val=\"formLetters\"/>"
           "<w:connectString w:val=\"Data Source=C:\\Users\\张三\\客户.xlsx\"/>"
           "<w:dataSource r:id=\"rId2\"/></w:mailMerge>"
           "<w:defaultTabStop w:val=\"420\"/>"
           "<w:saveThroughXslt w:solutionID=\"x\"/><w:smartTagType "
           "w:namespaceuri=\"urn:schemas-microsoft-com:office:smarttags\" "
           "w:name=\"chsdate\"/><w:smartTagType w:name=\"b\"></w:smartTagType>"
           "<w:rsids>\n  <w:rsidRoot w:val=\"00A1B2C3\"/>\n  <w:rsid "
           "w:val=\"00A1B2C3\"/>\n</w:rsids><w:compat/></w:settings>",
       std::string("<w:settings ") + kW +
           "><w:zoom w:percent=\"100\"/><w:defaultTabStop w:val=\"420\"/>"
           "<w:compat/></w:settings>"},
      {"self-closing settings elements", "word/glossary/settings.xml",
       "<w:rsids/><w:attachedTemplate r:id=\"rId1\"></w:attachedTemplate>"
       "<w:mailMerge w:x=\"1\"/><w:saveThroughXslt></w:saveThroughXslt>",
       ""},
  };
  // The settings rows drop elements that carry r:id references. Their relationships live in
  // another part, so this function can't remove them; that takes drop_rel_ids and CleanRefs,
  // tested further down.
  for (const auto& c : cases) {
    EXPECT_EQ(CleanWordXml(c.name, c.in), c.want) << c.what;
  }
}

TEST(CleanPartTest, ApplicationPropertiesAndCommentAuthors) {
  DeepCleaner cleaner;
  // The rows for docProps/ and ppt/ parts are cleaned although the kind is kExcel, so those rules
  // go by part name alone. The word/document.xml row comes back unchanged, because the Word rules
  // also need kind kWord.
  cleaner.kind = PkgKind::kExcel;
  // In the application properties text values become self-closing elements, TotalTime and
  // DocSecurity become 0 (125 and 2 in the row), and Pages keeps its count. Presentation authors
  // get the value "Author" with initials "A" instead of an empty one, and single quotes turn into
  // double quotes while the spaces around an equals sign stay. In workbook comments the author
  // elements are emptied but not removed: authorId is an index into that list, so dropping one
  // would shift the others.
  const std::vector<TextCase> cases = {
      {"app properties", "docProps/app.xml",
       "<Properties><Template>Normal.dotm</Template><TotalTime>125</TotalTime>"
       "<Pages>1</Pages><Application>Microsoft Office Word</Application>"
       "<DocSecurity>2</DocSecurity><Company>某某公司</Company><Manager>李四"
       "</Manager><HyperlinkBase>\\\\server\\share\\</HyperlinkBase>"
       "<AppVersion>16.0000</AppVersion><TitlesOfParts><vt:vector size=\"1\">"
       "<vt:lpstr>机密</vt:lpstr></vt:vector></TitlesOfParts></Properties>",
       "<Properties><Template/><TotalTime>0</TotalTime><Pages>1</Pages>"
       "<Application/><DocSecurity>0</DocSecurity><Company/><Manager/>"
       "<HyperlinkBase/><AppVersion/><TitlesOfParts/></Properties>"},
      {"presentation comment authors get neutral names",
       "ppt/commentAuthors.xml",
       "<p:cmAuthorLst><p:cmAuthor id=\"1\" name=\"张三\" initials=\"ZS\" "
       "lastIdx=\"2\" clrIdx=\"0\"><p:extLst><p:ext uri=\"{19B8F6BF}\">"
       "<p15:presenceInfo userId=\"zs@example.com\" providerId=\"AD\"/>"
       "</p:ext></p:extLst></p:cmAuthor><p:cmAuthor id=\"2\" initials='LS' "
       "name = \"Li Si\" lastIdx=\"1\" clrIdx=\"1\"/></p:cmAuthorLst>",
       "<p:cmAuthorLst><p:cmAuthor id=\"1\" name=\"Author\" initials=\"A\" "
       "lastIdx=\"2\" clrIdx=\"0\"><p:extLst><p:ext uri=\"{19B8F6BF}\">"
       "<p15:presenceInfo userId=\"Author\" providerId=\"None\"/>"
       "</p:ext></p:extLst></p:cmAuthor><p:cmAuthor id=\"2\" "
       "initials=\"A\" name = \"Author\" lastIdx=\"1\" clrIdx=\"1\"/>"
       "</p:cmAuthorLst>"},
      {"modern comment authors get neutral names", "ppt/authors.xml",
       "<p188:authorLst xmlns:p188=\"x\"><p188:author id=\"{6F1B}\" "
       "name=\"张三\" initials=\"ZS\" userId=\"S::zs@example.com::4a2b\" "
       "providerId=\"AD\"/><p188:author id=\"{7A2C}\" name=\"Li Si\" "
       "initials=\"LS\" userId=\"Li Si\" providerId=\"None\"><p188:extLst/>"
       "</p188:author></p188:authorLst>",
       "<p188:authorLst xmlns:p188=\"x\"><p188:author id=\"{6F1B}\" "
       "name=\"Author\" initials=\"A\" userId=\"Author\" "
       "providerId=\"None\"/><p188:author id=\"{7A2C}\" name=\"Author\" "
       "initials=\"A\" userId=\"Author\" providerId=\"None\"><p188:extLst/>"
       "</p188:author></p188:authorLst>"},
      {"modern comments keep their author ids",
       "ppt/comments/modernComment_100_1.xml",
       "<p188:cm id=\"{1}\" authorId=\"{6F1B}\" "
       "created=\"2021-06-03T10:19:39\"/>",
       "<p188:cm id=\"{1}\" authorId=\"{6F1B}\" "
       "created=\"2021-06-03T10:19:39\"/>"},
      {"workbook comments", "xl/comments1.xml",
       "<comments><authors><author>张三</author><author>tc={1A2B}</author>"
       "<author/></authors><commentList><comment ref=\"A1\" authorId=\"0\">"
       "<text><t>note</t></text></comment></commentList></comments>",
       "<comments><authors><author></author><author></author><author/>"
       "</authors><commentList><comment ref=\"A1\" authorId=\"0\"><text><t>"
       "note</t></text></comment></commentList></comments>"},
      {"workbook comments without a number", "xl/comments.xml",
       "<author>张三</author>", "<author></author>"},
      {"not a workbook comments part", "xl/comments_extra.xml",
       "<author>张三</author>", "<author>张三</author>"},
      {"Word parts only in Word packages", "word/document.xml",
       "<w:p w:rsidR=\"1\"/>", "<w:p w:rsidR=\"1\"/>"},
      {"presentation comments keep their text", "ppt/comments/comment1.xml",
       "<p:cm authorId=\"1\" name=\"x\"/>",
       "<p:cm authorId=\"1\" name=\"x\"/>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleaner.CleanPart(c.name, c.in), c.want) << c.what;
  }
  // The same cleaner object can change its kind between calls; the next CleanPart goes by the new
  // value.
  cleaner.kind = PkgKind::kWord;
  EXPECT_EQ(cleaner.CleanPart("word/footer2.xml", "<w:p w:rsidR=\"1\"/>"),
            "<w:p/>");
  // Even in a Word package only certain parts get the Word clean-up, and word/styles.xml is not
  // among them. PredicatesTest lists which names count.
  EXPECT_EQ(cleaner.CleanPart("word/styles.xml", "<w:p w:rsidR=\"1\"/>"),
            "<w:p w:rsidR=\"1\"/>");
}

// Excel writes the author's name in bold as the first run of a comment;
// the deep clean empties <author>, so the label must go too.
TEST(CleanXlCommentAuthorsTest, NameLabels) {
  // The list is chosen for its edge cases: a name with an XML entity, one name that is the start
  // of another ("Li" and "Li Si"), and an empty author. The names are in escaped form, just as
  // they appear in the comment text.
  const std::string authors =
      "<authors><author>Gil Majerus</author><author>AT&amp;T 法务</author>"
      "<author>Li</author><author>Li Si</author><author></author></authors>";
  const std::string bold =
      "<rPr><b/><sz val=\"9\"/><rFont val=\"Tahoma\"/></rPr>";
  // The run with the user's own text. It starts with an encoded line break, which has to stay, as
  // it belongs to the comment and not to the label.
  const std::string body =
      "<r><rPr><sz val=\"9\"/></rPr><t xml:space=\"preserve\">&#10;"
      "the comment</t></r>";
  // Puts the text under test into a part with one comment, whose authorId of 0 points at the first
  // author. Rows that use the label of another author therefore show that any listed name counts,
  // not just that of the comment's writer.
  auto comment = [&](const std::string& text) {
    return "<comments>" + authors +
           "<commentList><comment ref=\"F9\" "
           "authorId=\"0\"><text>" +
           text +
           "</text></comment></commentList>"
           "</comments>";
  };
  // Builds the expected part: the same frame around the wanted text, with the author list swapped
  // for five empty elements. The number of elements stays the same so that authorId still points
  // at an entry.
  auto cleaned = [&](const std::string& text) {
    std::string c = comment(text);
    const std::string emptied =
        "<authors><author></author><author></author><author></author>"
        "<author></author><author></author></authors>";
    // The list is found without fail, since comment() puts it in verbatim. It comes before the
    // comment text, so the first hit is the real list even if a row had similar text.
    return c.replace(c.find(authors), authors.size(), emptied);
  };
  struct Case {
    const char* what;
    std::string text, want;
  };
  // A label is a listed name followed by a colon at the very start of the first text. If nothing
  // or only white space follows, the whole run goes with its formatting: "Li Si: &#10;" leaves no
  // run. If text follows, only name and colon are cut, so "Li Si: x" becomes " x" with its space.
  // A name without a colon, a name later in the text or in a later run, and a name that is not in
  // the list all stay.
  const std::vector<Case> cases = {
      {"a bold run of the name and a colon goes",
       "<r>" + bold + "<t>Gil Majerus:</t></r>" + body, body},
      {"trailing white space in the label run",
       "<r>" + bold + "<t xml:space=\"preserve\">Li Si: &#10;</t></r>" + body,
       body},
      {"a name with entities",
       "<r>" + bold + "<t>AT&amp;T 法务:</t></r>" + body, body},
      {"the label starts a longer run",
       "<r>" + bold + "<t xml:space=\"preserve\">Gil Majerus:&#10;note</t></r>",
       "<r>" + bold + "<t xml:space=\"preserve\">&#10;note</t></r>"},
      {"plain text with a label", "<t>Li Si:\nnote</t>", "<t>\nnote</t>"},
      {"the longest name is the label", "<t>Li Si: x</t>", "<t> x</t>"},
      {"a run of the label alone", "<r>" + bold + "<t>Li:</t></r>", ""},
      {"another author's label goes too",
       "<r>" + bold + "<t>Li:</t></r>" + body, body},
      {"a name without a colon stays", "<r>" + bold + "<t>Li Si</t></r>" + body,
       "<r>" + bold + "<t>Li Si</t></r>" + body},
      {"a name later in the text stays", "<t>Ask Gil Majerus: today</t>",
       "<t>Ask Gil Majerus: today</t>"},
      {"an unknown name stays", "<r>" + bold + "<t>Wang:</t></r>" + body,
       "<r>" + bold + "<t>Wang:</t></r>" + body},
      {"only the first run is a label", body + "<r><t>Li:</t></r>",
       body + "<r><t>Li:</t></r>"},
      {"an empty text element", "<r>" + bold + "<t/></r>" + body,
       "<r>" + bold + "<t/></r>" + body},
  };
  // Calls the function directly, so the rule is tested apart from the choice by part name that
  // CleanPart makes.
  for (const auto& c : cases) {
    EXPECT_EQ(CleanXlCommentAuthors(comment(c.text)), cleaned(c.want))
        << c.what;
  }
  // Comments of several authors in one part, as Excel writes them.
  const std::string two =
      "<comments><authors><author>张三</author><author>李四</author></authors>"
      "<commentList><comment ref=\"A1\" authorId=\"0\"><text><r>" +
      bold + "<t>张三:</t></r>" + body +
      "</text></comment><comment ref=\"A2\" "
      "authorId=\"1\"><text><r>" +
      bold + "<t>李四:</t></r>" + body +
      "</text></comment></commentList></comments>";
  // Each comment has its own first run. The second label must go as well, so the search has to
  // start afresh for every comment instead of ending after the first hit in the part.
  EXPECT_EQ(CleanXlCommentAuthors(two),
            "<comments><authors><author></author><author></author></authors>"
            "<commentList><comment ref=\"A1\" authorId=\"0\"><text>" +
                body +
                "</text></comment><comment ref=\"A2\" authorId=\"1\"><text>" +
                body + "</text></comment></commentList></comments>");
}

TEST(CleanAbsPathTest, Cases) {
  // Only the start tag; each row closes the block itself. The row with nothing to remove uses it
  // unclosed, which shows that the text is left alone when it has no absPath element.
  const std::string ac =
      "<mc:AlternateContent xmlns:mc=\"http://schemas.openxmlformats.org/"
      "markup-compatibility/2006\">";
  const std::string abs =
      "<x15ac:absPath url=\"C:\\Users\\张三\\Desktop\\\" xmlns:x15ac=\"http://"
      "schemas.microsoft.com/office/spreadsheetml/2010/11/ac\"/>";
  // head and tail must come out unchanged and touching each other, so the rows also catch white
  // space or half a wrapper left where the block was.
  const std::string head =
      "<workbook><fileVersion appName=\"xl\"/><workbookPr/>";
  const std::string tail = "<bookViews/></workbook>";
  // If the path is all the block holds, the wrapper elements go too, along with the white space
  // between them, whatever prefix they use. If there is another element or a Fallback, only the
  // absPath element goes and the wrappers stay. The second row has a ">" inside the url value, so
  // the end of the tag can't be taken to be the first ">" after its name. The element name must
  // match in full: absPathList stays, and so does an attribute called absPath.
  const std::vector<TextCase> cases = {
      {"the block of the path alone goes", "xl/workbook.xml",
       head + ac + "<mc:Choice Requires=\"x15\">" + abs +
           "</mc:Choice></mc:AlternateContent>" + tail,
       head + tail},
      {"white space, other prefixes, a path with > and an end tag",
       "xl/workbook.xml",
       head +
           "<a:AlternateContent xmlns:a=\"m\">\n <a:Choice Requires=\"x15\">\n"
           "  <ac:absPath url=\"/Users/Alex/a>b/\"></ac:absPath>\n "
           "</a:Choice>\n"
           "</a:AlternateContent>" +
           tail,
       head + tail},
      {"a block with more keeps the rest", "xl/workbook.xml",
       head + ac + "<mc:Choice Requires=\"x15\">" + abs +
           "<x15:other/></mc:Choice><mc:Fallback/></mc:AlternateContent>" +
           tail,
       head + ac +
           "<mc:Choice Requires=\"x15\"><x15:other/></mc:Choice>"
           "<mc:Fallback/></mc:AlternateContent>" +
           tail},
      {"any XML part", "xl\\workbook.xml", head + abs + tail, head + tail},
      {"nothing to remove", "xl/workbook.xml", head + ac + tail,
       head + ac + tail},
      {"other attributes named like it stay", "xl/workbook.xml",
       "<x absPath=\"C:\\a\"/><absPathList/>",
       "<x absPath=\"C:\\a\"/><absPathList/>"},
  };
  DeepCleaner cleaner;
  cleaner.kind = PkgKind::kExcel;
  for (const auto& c : cases) {
    EXPECT_EQ(cleaner.CleanPart(c.name, c.in), c.want) << c.what;
  }
  // Only XML parts are searched.
  EXPECT_EQ(cleaner.CleanPart("xl/printerSettings1.bin", head + abs),
            head + abs);
}

TEST(CleanPartTest, PictureMetadata) {
  DeepCleaner cleaner;
  // The rows use media folders of all three programs with one kind, so picture cleaning does not
  // hang on the kind of the package.
  cleaner.kind = PkgKind::kPowerPoint;
  const std::string jpeg = PlainJpeg();
  const std::string png = testing_util::TinyPng(5, 3);
  EXPECT_TRUE(SameBytes(
      cleaner.CleanPart("ppt/media/image1.jpeg", JpegWithExif(jpeg)), jpeg));
  // The extension is matched without regard to case. The result equals the encoder's output byte
  // for byte, so the picture data is copied and not compressed again, and the APP0 segment stays
  // while the EXIF segment and the comment go.
  EXPECT_TRUE(SameBytes(
      cleaner.CleanPart("xl/media/IMAGE2.JPG", JpegWithExif(jpeg)), jpeg));
  EXPECT_TRUE(SameBytes(
      cleaner.CleanPart("word/media/image3.png", PngWithText(png)), png));
  // A second picture after the end of image goes with its EXIF.
  EXPECT_TRUE(
      SameBytes(cleaner.CleanPart("ppt/media/image6.jpeg",
                                  JpegWithExif(jpeg) + JpegWithExif(jpeg)),
                jpeg));
  // Pictures without metadata, and pictures under other names, stay as
  // they are.
  EXPECT_TRUE(
      SameBytes(cleaner.CleanPart("ppt/media/image1.jpeg", jpeg), jpeg));
  // The choice is made by extension, not by content: a real JPEG named .bin keeps its EXIF block.
  EXPECT_TRUE(
      SameBytes(cleaner.CleanPart("ppt/media/image4.bin", JpegWithExif(jpeg)),
                JpegWithExif(jpeg)));
  // A picture extension on bytes that are no picture gives the input back unchanged instead of an
  // error or an empty part.
  EXPECT_EQ(cleaner.CleanPart("ppt/media/image5.png", "not a picture"),
            "not a picture");
}

TEST(PredicatesTest, Names) {
  struct Case {
    std::string name;
    // The four answers are independent flags, not one class per name: docProps/thumbnail.jpeg is
    // an image and a removed part at once.
    bool word, xl_comments, image, removed;
  };
  // Near misses sit next to the hits to hold the patterns to the whole name: a .bak after
  // document.xml, a letter after the comment number, comments in a subfolder, and .png followed by
  // .bin. In docProps/ the thumbnail, the custom properties and the _rels folder go, while app.xml
  // stays because its values are cleaned in place.
  const std::vector<Case> cases = {
      {"word/document.xml", true, false, false, false},
      {"word/glossary/document.xml", true, false, false, false},
      {"word/settings.xml", true, false, false, false},
      {"word/header3.xml", true, false, false, false},
      {"word/footer1.xml", true, false, false, false},
      {"word/commentsExtended.xml", true, false, false, false},
      {"word/footnotes.xml", true, false, false, false},
      {"word/endnotes.xml", true, false, false, false},
      {"word/styles.xml", false, false, false, false},
      {"word/_rels/document.xml.rels", false, false, false, false},
      {"word/document.xml.bak", false, false, false, false},
      {"xl/comments1.xml", false, true, false, false},
      {"xl/comments.xml", false, true, false, false},
      {"xl/comments12a.xml", false, false, false, false},
      {"xl/worksheets/comments1.xml", false, false, false, false},
      {"xl/media/a.JPEG", false, false, true, false},
      {"a.jpg", false, false, true, false},
      {"word/media/image1.png.bin", false, false, false, false},
      {"word/media/image1.gif", false, false, false, false},
      {"docProps/thumbnail.jpeg", false, false, true, true},
      {"docProps/thumbnail.wmf", false, false, false, true},
      {"docProps/_rels/app.xml.rels", false, false, false, true},
      {"docProps/custom.xml", false, false, false, true},
      {"customXml/item1.xml", false, false, false, true},
      {"word/people.xml", false, false, false, true},
      {"xl/persons/person.xml", false, false, false, true},
      {"ppt/persons/person.xml", false, false, false, true},
      {"ppt/stylesWithEffects.xml", false, false, false, true},
      {"xl/stylesWithEffects.xml", false, false, false, true},
      {"word/stylesWithEffects.xml", false, false, false, true},
      {"docProps/app.xml", false, false, false, false},
  };
  for (const auto& c : cases) {
    // Puts the part name into the message of each of the four checks below, which otherwise show
    // only true and false.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsWordContentPart(c.name), c.word);
    EXPECT_EQ(IsXlCommentsPart(c.name), c.xl_comments);
    EXPECT_EQ(IsImagePart(c.name), c.image);
    EXPECT_EQ(IsRemovedPart(c.name), c.removed);
  }
}

TEST(CleanRefsTest, ContentTypes) {
  // Neither kind nor drop_rel_ids is set here. Entries are dropped because the part they name is
  // one that IsRemovedPart would drop, and this needs no knowledge of the package.
  DeepCleaner cleaner;
  EXPECT_EQ(
      cleaner.CleanRefs(
          "[Content_Types].xml",
          Types(
              Override("/customXml/itemProps1.xml") +
              Override("/word/document.xml") + "<Override ContentType=\"c\"/>" +
              Override("/docProps/thumbnail.png") +
              Override("word/people.xml") + Override("/xl/persons/person.xml") +
              "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>")),
      Types(Override("/word/document.xml") + "<Override ContentType=\"c\"/>" +
            "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"));
  // Other parts are not reference lists.
  std::string other = Override("/customXml/itemProps1.xml");
  // The text holds an Override that would go from the content types. That it stays shows that the
  // name of the part is checked before anything is cut.
  EXPECT_EQ(cleaner.CleanRefs("word/document.xml", other), other);
}

TEST(CleanRefsTest, Relationships) {
  DeepCleaner cleaner;
  // The key is the path of the .rels part, not of the part that owns it. Ids are unique only
  // within one .rels part, so a plain set of ids would delete the unrelated rId1 of the document
  // as well.
  cleaner.drop_rel_ids["word/_rels/settings.xml.rels"] = {"rId1", "rId2"};
  // External and not in the drop set. It has to stay, so being external is no reason by itself for
  // removal.
  const std::string kept_hyperlink =
      Rel("rId3", "hyperlink", "https://example.com/", true);
  struct Case {
    const char* what;
    std::string rels_name;
    std::string in;
    std::string want;
  };
  // There are two grounds for removal: the id is listed for this very part, whether external or
  // not, or an internal target resolves to a removed part. Targets are taken relative to the
  // folder of the owning part, so "people.xml" in word/_rels/ means word/people.xml and
  // "../customXml/item1.xml" means customXml/item1.xml. An external target of "people.xml" is not
  // resolved and stays. In _rels/.rels a "../" at the root still finds customXml/, and a
  // relationship without a target is kept.
  const std::vector<Case> cases = {
      {"dropped ids, external or not", "word/_rels/settings.xml.rels",
       Rels(Rel("rId1", "attachedTemplate",
                "file:///C:\\Users\\张三\\Templates\\a.dotm", true) +
            Rel("rId2", "mailMergeSource", "客户.xlsx") + kept_hyperlink),
       Rels(kept_hyperlink)},
      {"ids are dropped only in their own part", "word/_rels/document.xml.rels",
       Rels(Rel("rId1", "image", "media/image1.png")),
       Rels(Rel("rId1", "image", "media/image1.png"))},
      {"targets of dropped parts", "word/_rels/document.xml.rels",
       Rels(Rel("rId1", "image", "media/image1.png") +
            Rel("rId4", "people", "people.xml") +
            Rel("rId6", "customXml", "../customXml/item1.xml") +
            Rel("rId7", "hyperlink", "people.xml", true) +
            Rel("rId8", "stylesWithEffects", "stylesWithEffects.xml")),
       Rels(Rel("rId1", "image", "media/image1.png") +
            Rel("rId7", "hyperlink", "people.xml", true))},
      {"package relationships", "_rels/.rels",
       Rels(Rel("rId1", "officeDocument", "word/document.xml") +
            Rel("rId4", "metadata/thumbnail", "/docProps/thumbnail.jpeg") +
            Rel("rId5", "custom-properties", "docProps/custom.xml") +
            Rel("rId6", "customXml", "../customXml/item1.xml") +
            "<Relationship Id=\"rId9\" Type=\"x\"/>"),
       Rels(Rel("rId1", "officeDocument", "word/document.xml") +
            "<Relationship Id=\"rId9\" Type=\"x\"/>")},
      {"workbook persons", "xl/_rels/workbook.xml.rels",
       Rels(Rel("rId2", "person", "persons/person.xml") +
            Rel("rId3", "styles", "styles.xml")),
       Rels(Rel("rId3", "styles", "styles.xml"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleaner.CleanRefs(c.rels_name, c.in), c.want) << c.what;
  }
}

// --- Whole packages ---

class RebuildDeepTest : public ::testing::Test {
 protected:
  // Returns the full path, which the tests pass on to NewDeepCleaner and Clean. The fixture object
  // is new for each test, so two tests may use the same file name.
  std::string Write(const std::string& name, const Entries& entries) {
    std::string path = tmp_.path() + "/" + name;
    testing_util::WritePackage(path, entries);
    return path;
  }
  // Writes the result next to the source under another name, so the source can be used again, as
  // the macro test does. EXPECT is used because ASSERT needs a function that returns void. The
  // error text is evaluated only if the check fails, so error() isn't called on a success.
  Entries Clean(const std::string& src) {
    std::string out = src + ".clean";
    auto st = RebuildDeep(src, out);
    EXPECT_TRUE(st) << st.error().message();
    return testing_util::ReadPackage(out);
  }
  testing_util::ScopedTempDir tmp_;
  // Kept as the plain picture: tests put JpegWithExif(jpeg_) into a package and expect exactly
  // jpeg_ back. The same goes for png_ and PngWithText.
  const std::string jpeg_ = PlainJpeg();
  const std::string png_ = testing_util::TinyPng(4, 4);
};

// Refers to its picture by relationship id rId1. The cleaned document must still hold this text,
// and its .rels part must keep rId1 for the same target, or the picture would be lost.
const char kDrawing[] =
    "<w:r><w:drawing><wp:inline><wp:extent cx=\"914400\" cy=\"914400\"/>"
    "<a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip "
    "r:embed=\"rId1\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>"
    "</wp:inline></w:drawing></w:r>";

// Used for both the input and the expected document, so the declaration and the namespaces can't
// cause a difference and a comparison shows only changes in the body.
std::string WordDocument(const std::string& body) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
             "<w:document ") +
         testing_util::kDocumentNamespaces + "><w:body>" + body +
         "</w:body></w:document>";
}

TEST_F(RebuildDeepTest, WordPackage) {
  // The settings part is built as head, private elements and tail. The expected output is then
  // simply head + tail, which also proves that nothing is left between them.
  const std::string settings_head =
      std::string(
          "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<w:settings ") +
      kW + "><w:zoom w:percent=\"100\"/>";
  const std::string settings_tail =
      "<w:defaultTabStop w:val=\"420\"/><w:compat/></w:settings>";
  const std::string settings_rels_kept =
      Rel("rId3", "hyperlink", "https://example.com/", true);
  // One package with every kind of trace for Word. The references are consistent on purpose:
  // settings.xml uses rId1 and rId2 for the template and the mail-merge source, and its .rels part
  // gives those ids local file paths. Parts that will be dropped are listed in the content types
  // and in the relationships as well, so that all three places can be checked after the clean.
  const Entries src = {
      {"[Content_Types].xml",
       Types("<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"
             "<Default Extension=\"png\" ContentType=\"image/png\"/>" +
             Override("/word/document.xml") + Override("/word/settings.xml") +
             Override("/word/people.xml") + Override("/word/comments.xml") +
             Override("/docProps/core.xml") + Override("/docProps/app.xml") +
             Override("/docProps/custom.xml") +
             Override("/customXml/itemProps1.xml"))},
      {"_rels/.rels",
       Rels(Rel("rId1", "officeDocument", "word/document.xml") +
            Rel("rId2", "metadata/core-properties", "docProps/core.xml") +
            Rel("rId3", "extended-properties", "docProps/app.xml") +
            Rel("rId4", "metadata/thumbnail", "docProps/thumbnail.jpeg") +
            Rel("rId5", "custom-properties", "docProps/custom.xml"))},
      {"word/document.xml",
       WordDocument(
           "<w:p w:rsidR=\"00A1B2C3\" w:rsidRDefault=\"00D4E5F6\">"
           "<w:r w:rsidRPr=\"00AABBCC\"><w:t>正文</w:t></w:r></w:p>"
           "<w:p><w:ins w:id=\"1\" w:author=\"张三\" "
           "w:date=\"2021-03-04T12:34:00Z\"><w:r><w:t>新增</w:t></w:r>"
           "</w:ins><w:commentRangeStart w:id=\"0\"/><w:r><w:t>评</w:t>"
           "</w:r><w:commentRangeEnd w:id=\"0\"/><w:r>"
           "<w:commentReference w:id=\"0\"/></w:r></w:p><w:p>" +
           std::string(kDrawing) +
           "</w:p><w:sectPr w:rsidR=\"00A1B2C3\"><w:pgSz "
           "w:w=\"11906\" w:h=\"16838\"/></w:sectPr>")},
      {"word/_rels/document.xml.rels",
       Rels(Rel("rId1", "image", "media/image1.jpeg") +
            Rel("rId2", "image", "/word/media/image2.png") +
            Rel("rId3", "settings", "settings.xml") +
            Rel("rId4", "people", "people.xml") +
            Rel("rId5", "comments", "comments.xml") +
            Rel("rId6", "customXml", "../customXml/item1.xml") +
            Rel("rId7", "hyperlink", "people.xml", true))},
      {"word/settings.xml",
       settings_head +
           "<w:attachedTemplate r:id=\"rId1\"/><w:mailMerge>"
           "<w:mainDocumentType w:val=\"formLetters\"/><w:dataType "
           "w:val=\"native\"/><w:query w:val=\"SELECT * FROM `Sheet1$`\"/>"
           "<w:dataSource r:id=\"rId2\"/></w:mailMerge>"
           "<w:rsids><w:rsidRoot w:val=\"00A1B2C3\"/><w:rsid "
           "w:val=\"00A1B2C3\"/><w:rsid w:val=\"00D4E5F6\"/></w:rsids>" +
           settings_tail},
      {"word/_rels/settings.xml.rels",
       Rels(Rel("rId1", "attachedTemplate",
                "file:///C:\\Users\\张三\\AppData\\Roaming\\Microsoft\\"
                "Templates\\公司模板.dotm",
                true) +
            Rel("rId2", "mailMergeSource", "file:///C:\\Users\\张三\\客户.xlsx",
                true) +
            settings_rels_kept)},
      {"word/comments.xml",
       std::string("<w:comments ") + kW +
           "><w:comment w:id=\"0\" w:author=\"张三\" "
           "w:date=\"2021-03-04T12:35:00Z\" w:initials=\"ZS\"><w:p "
           "w:rsidR=\"00A1\" w:rsidRDefault=\"00A1\"><w:r><w:t>请确认</w:t>"
           "</w:r></w:p></w:comment></w:comments>"},
      {"word/people.xml",
       "<w15:people><w15:person w15:author=\"张三\"><w15:presenceInfo "
       "w15:providerId=\"AD\" w15:userId=\"S::zs@example.com\"/>"
       "</w15:person></w15:people>"},
      {"word/media/image1.jpeg", JpegWithExif(jpeg_)},
      {"word/media/image2.png", PngWithText(png_)},
      {"docProps/core.xml",
       "<cp:coreProperties><dc:creator>张三</dc:creator><cp:lastModifiedBy>"
       "李四</cp:lastModifiedBy></cp:coreProperties>"},
      {"docProps/app.xml",
       "<Properties><Template>公司模板.dotm</Template><TotalTime>125"
       "</TotalTime><Application>Microsoft Office Word</Application>"
       "<Company>某某公司</Company><AppVersion>16.0000</AppVersion>"
       "</Properties>"},
      {"docProps/custom.xml",
       "<Properties><property name=\"客户\"/></Properties>"},
      {"docProps/thumbnail.jpeg", JpegWithExif(jpeg_)},
      {"customXml/item1.xml", "<b:Sources/>"},
      {"customXml/itemProps1.xml", "<ds:datastoreItem/>"},
      {"customXml/_rels/item1.xml.rels",
       Rels(Rel("rId1", "customXmlProps", "itemProps1.xml"))},
  };
  std::string path = Write("word.docx", src);

  // The cleaner is made separately from the rebuild to look at what it learned from the package.
  // Both ids come from settings.xml, rId1 from the attached template and rId2 from the data source
  // inside the mail merge; rId3 is in the .rels part only and is not collected.
  DeepCleaner cleaner = NewDeepCleaner(path);
  EXPECT_EQ(cleaner.kind, PkgKind::kWord);
  EXPECT_EQ(cleaner.drop_rel_ids,
            (std::map<std::string, std::set<std::string>>{
                {"word/_rels/settings.xml.rels", {"rId1", "rId2"}}}));

  Entries out = Clean(path);
  // The surviving parts keep the order of the source. A removed part takes its own .rels along, as
  // with customXml/_rels/item1.xml.rels.
  EXPECT_EQ(Names(out),
            (std::vector<std::string>{
                "[Content_Types].xml", "_rels/.rels", "word/document.xml",
                "word/_rels/document.xml.rels", "word/settings.xml",
                "word/_rels/settings.xml.rels", "word/comments.xml",
                "word/media/image1.jpeg", "word/media/image2.png",
                "docProps/core.xml", "docProps/app.xml"}));
  // No entry may name a part that is gone, and none may vanish for a part that is still there. The
  // picture defaults stay, as they are tied to an extension and not to a part.
  EXPECT_EQ(
      Get(out, "[Content_Types].xml"),
      Types("<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"
            "<Default Extension=\"png\" ContentType=\"image/png\"/>" +
            Override("/word/document.xml") + Override("/word/settings.xml") +
            Override("/word/comments.xml") + Override("/docProps/core.xml") +
            Override("/docProps/app.xml")));
  EXPECT_EQ(Get(out, "_rels/.rels"),
            Rels(Rel("rId1", "officeDocument", "word/document.xml") +
                 Rel("rId2", "metadata/core-properties", "docProps/core.xml") +
                 Rel("rId3", "extended-properties", "docProps/app.xml")));
  EXPECT_EQ(Get(out, "word/document.xml"),
            WordDocument("<w:p><w:r><w:t>正文</w:t></w:r></w:p><w:p>"
                         "<w:ins w:id=\"1\" w:author=\"\"><w:r><w:t>新增</w:t>"
                         "</w:r></w:ins><w:commentRangeStart w:id=\"0\"/><w:r>"
                         "<w:t>评</w:t></w:r><w:commentRangeEnd w:id=\"0\"/>"
                         "<w:r><w:commentReference w:id=\"0\"/></w:r></w:p>"
                         "<w:p>" +
                         std::string(kDrawing) +
                         "</w:p><w:sectPr><w:pgSz w:w=\"11906\" "
                         "w:h=\"16838\"/></w:sectPr>"));
  // The remaining ids keep their numbers and leave gaps at rId4 and rId6. The document refers to
  // these ids, so numbering them anew would break the picture and the comments.
  EXPECT_EQ(Get(out, "word/_rels/document.xml.rels"),
            Rels(Rel("rId1", "image", "media/image1.jpeg") +
                 Rel("rId2", "image", "/word/media/image2.png") +
                 Rel("rId3", "settings", "settings.xml") +
                 Rel("rId5", "comments", "comments.xml") +
                 Rel("rId7", "hyperlink", "people.xml", true)));
  EXPECT_EQ(Get(out, "word/settings.xml"), settings_head + settings_tail);
  // The .rels part itself stays even when most of its entries go, and the link that settings.xml
  // doesn't use for a template or data source is untouched.
  EXPECT_EQ(Get(out, "word/_rels/settings.xml.rels"), Rels(settings_rels_kept));
  EXPECT_EQ(Get(out, "word/comments.xml"),
            std::string("<w:comments ") + kW +
                "><w:comment w:id=\"0\" w:author=\"\" w:initials=\"\"><w:p>"
                "<w:r><w:t>请确认</w:t></w:r></w:p></w:comment></w:comments>");
  EXPECT_TRUE(SameBytes(Get(out, "word/media/image1.jpeg"), jpeg_));
  // Byte equality already implies this for a good fixture; decoding the result checks directly
  // that a viewer can still open it.
  EXPECT_TRUE(DecodesAsJpeg(Get(out, "word/media/image1.jpeg")));
  EXPECT_TRUE(SameBytes(Get(out, "word/media/image2.png"), png_));
  // The core properties are not edited value by value. Whatever the source held, the part is
  // replaced by the fixed text of EmptyCoreXml().
  EXPECT_EQ(Get(out, "docProps/core.xml"), EmptyCoreXml());
  EXPECT_EQ(Get(out, "docProps/app.xml"),
            "<Properties><Template/><TotalTime>0</TotalTime><Application/>"
            "<Company/><AppVersion/></Properties>");
}

TEST_F(RebuildDeepTest, WorkbookPackage) {
  // The same text goes into three parts below. Two names count as workbook comments and must give
  // the cleaned text, while the third, xl/comments_extra.xml, must keep every byte.
  const std::string comments =
      "<comments><authors><author>张三</author><author>tc={1A2B-3C}</author>"
      "</authors><commentList><comment ref=\"A1\" authorId=\"0\"><text><r><t>"
      "备注</t></r></text></comment></commentList></comments>";
  const std::string cleaned =
      "<comments><authors><author></author><author></author></authors>"
      "<commentList><comment ref=\"A1\" authorId=\"0\"><text><r><t>备注</t>"
      "</r></text></comment></commentList></comments>";
  // Carries a w:rsidR attribute that the Word rules would remove. It has to survive here, because
  // the package is of kind kExcel.
  const std::string sheet =
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" w:rsidR=\"1\"/></row>"
      "</sheetData></worksheet>";
  // The persons part and stylesWithEffects.xml are each reached by one relative and one absolute
  // target, so both ways of writing a target are covered for dropped parts.
  const Entries src = {
      {"[Content_Types].xml",
       Types(Override("/xl/workbook.xml") + Override("/xl/comments1.xml") +
             Override("/xl/persons/person.xml") +
             Override("/xl/stylesWithEffects.xml"))},
      {"_rels/.rels",
       Rels(Rel("rId1", "officeDocument", "xl/workbook.xml") +
            Rel("rId2", "metadata/thumbnail", "docProps/thumbnail.emf"))},
      {"xl/workbook.xml",
       "<workbook><mc:AlternateContent xmlns:mc=\"m\"><mc:Choice "
       "Requires=\"x15\"><x15ac:absPath url=\"F:\\测试\\\" "
       "xmlns:x15ac=\"a\"/></mc:Choice></mc:AlternateContent></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       Rels(Rel("rId1", "worksheet", "worksheets/sheet1.xml") +
            Rel("rId2", "person", "persons/person.xml") +
            Rel("rId3", "stylesWithEffects", "/xl/stylesWithEffects.xml"))},
      {"xl/worksheets/sheet1.xml", sheet},
      {"xl/worksheets/_rels/sheet1.xml.rels",
       Rels(Rel("rId1", "comments", "../comments1.xml"))},
      {"xl/comments1.xml", comments},
      {"xl/comments.xml", comments},
      {"xl/comments_extra.xml", comments},
      {"xl/persons/person.xml", "<personList><person displayName=\"张三\"/>"},
      {"xl/stylesWithEffects.xml", "<styles/>"},
      {"xl/media/image1.png", PngWithText(png_)},
      {"docProps/thumbnail.emf", "EMF"},
      {"docProps/app.xml",
       "<Properties><Application>Microsoft Excel</Application><AppVersion>"
       "16.0300</AppVersion><DocSecurity>0</DocSecurity></Properties>"},
  };
  std::string path = Write("book.xlsx", src);
  EXPECT_EQ(NewDeepCleaner(path).kind, PkgKind::kExcel);
  Entries out = Clean(path);
  EXPECT_EQ(Names(out),
            (std::vector<std::string>{
                "[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml",
                "xl/worksheets/_rels/sheet1.xml.rels", "xl/comments1.xml",
                "xl/comments.xml", "xl/comments_extra.xml",
                "xl/media/image1.png", "docProps/app.xml"}));
  EXPECT_EQ(
      Get(out, "[Content_Types].xml"),
      Types(Override("/xl/workbook.xml") + Override("/xl/comments1.xml")));
  EXPECT_EQ(Get(out, "_rels/.rels"),
            Rels(Rel("rId1", "officeDocument", "xl/workbook.xml")));
  EXPECT_EQ(Get(out, "xl/_rels/workbook.xml.rels"),
            Rels(Rel("rId1", "worksheet", "worksheets/sheet1.xml")));
  // Only the empty root is left, since the block held nothing but the path of the file.
  EXPECT_EQ(Get(out, "xl/workbook.xml"), "<workbook></workbook>");
  EXPECT_EQ(Get(out, "xl/comments1.xml"), cleaned);
  EXPECT_EQ(Get(out, "xl/comments.xml"), cleaned);
  EXPECT_EQ(Get(out, "xl/comments_extra.xml"), comments);
  EXPECT_EQ(Get(out, "xl/worksheets/sheet1.xml"), sheet);
  EXPECT_TRUE(SameBytes(Get(out, "xl/media/image1.png"), png_));
  // DocSecurity is 0 before and after, so cleaning a value that is already neutral changes
  // nothing. Properties that the source lacks, such as Company, are not added.
  EXPECT_EQ(Get(out, "docProps/app.xml"),
            "<Properties><Application/><AppVersion/><DocSecurity>0"
            "</DocSecurity></Properties>");
}

TEST_F(RebuildDeepTest, PresentationPackage) {
  // The dropped parts sit next to a kept one that also names a person: commentAuthors.xml stays in
  // the content types, the relationships and the package, because comments refer to the authors by
  // id.
  const Entries src = {
      {"[Content_Types].xml", Types(Override("/ppt/presentation.xml") +
                                    Override("/ppt/commentAuthors.xml") +
                                    Override("/ppt/persons/person.xml") +
                                    Override("/ppt/stylesWithEffects.xml"))},
      {"_rels/.rels",
       Rels(Rel("rId1", "officeDocument", "ppt/presentation.xml"))},
      {"ppt/presentation.xml", "<p:presentation/>"},
      {"ppt/_rels/presentation.xml.rels",
       Rels(Rel("rId1", "slide", "slides/slide1.xml") +
            Rel("rId2", "commentAuthors", "commentAuthors.xml") +
            Rel("rId3", "stylesWithEffects", "stylesWithEffects.xml") +
            Rel("rId4", "person", "persons/person.xml"))},
      {"ppt/commentAuthors.xml",
       "<p:cmAuthorLst><p:cmAuthor id=\"1\" name=\"张三\" initials=\"ZS\" "
       "lastIdx=\"1\" clrIdx=\"0\"/></p:cmAuthorLst>"},
      {"ppt/persons/person.xml", "<p:personList/>"},
      {"ppt/stylesWithEffects.xml", "<a:styles/>"},
      {"ppt/slides/slide1.xml", "<p:sld/>"},
      {"ppt/slides/_rels/slide1.xml.rels",
       Rels(Rel("rId1", "image", "../media/image1.jpeg"))},
      {"ppt/media/image1.jpeg", JpegWithExif(jpeg_)},
  };
  std::string path = Write("deck.pptx", src);
  EXPECT_EQ(NewDeepCleaner(path).kind, PkgKind::kPowerPoint);
  Entries out = Clean(path);
  EXPECT_EQ(Names(out),
            (std::vector<std::string>{
                "[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml",
                "ppt/_rels/presentation.xml.rels", "ppt/commentAuthors.xml",
                "ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels",
                "ppt/media/image1.jpeg"}));
  EXPECT_EQ(Get(out, "[Content_Types].xml"),
            Types(Override("/ppt/presentation.xml") +
                  Override("/ppt/commentAuthors.xml")));
  EXPECT_EQ(Get(out, "ppt/_rels/presentation.xml.rels"),
            Rels(Rel("rId1", "slide", "slides/slide1.xml") +
                 Rel("rId2", "commentAuthors", "commentAuthors.xml")));
  // The values become neutral names instead of empty ones, and id, lastIdx and clrIdx stay, so a
  // comment still finds its author.
  EXPECT_EQ(Get(out, "ppt/commentAuthors.xml"),
            "<p:cmAuthorLst><p:cmAuthor id=\"1\" name=\"Author\" "
            "initials=\"A\" lastIdx=\"1\" clrIdx=\"0\"/></p:cmAuthorLst>");
  EXPECT_TRUE(SameBytes(Get(out, "ppt/media/image1.jpeg"), jpeg_));
}

// Without word/document.xml the kind is unknown: no Word cleaning, but the
// application properties, the thumbnail and the pictures are cleaned.
TEST_F(RebuildDeepTest, UnknownKindPackage) {
  const std::string header = "<w:hdr><w:p w:rsidR=\"00A1\"/></w:hdr>";
  // The template reference would be removed from a Word package. Here the element and its
  // relationship both stay, so the r:id never points at an entry that is gone.
  const std::string settings =
      "<w:settings><w:attachedTemplate r:id=\"rId1\"/></w:settings>";
  const std::string settings_rels =
      Rels(Rel("rId1", "attachedTemplate", "file:///C:/a.dotm", true));
  const Entries src = {
      {"[Content_Types].xml", Types("")},
      {"word/header1.xml", header},
      {"word/settings.xml", settings},
      {"word/_rels/settings.xml.rels", settings_rels},
      {"word/media/image1.png", PngWithText(png_)},
      {"docProps/thumbnail.png", png_},
      {"docProps/app.xml",
       "<Properties><Application>WPS Office</Application></Properties>"},
  };
  std::string path = Write("nokind.docx", src);
  // Neither the .docx extension nor the word/ folder is enough to give a kind. No ids are
  // collected either, though settings.xml names one.
  DeepCleaner cleaner = NewDeepCleaner(path);
  EXPECT_EQ(cleaner.kind, PkgKind::kUnknown);
  EXPECT_TRUE(cleaner.drop_rel_ids.empty());
  Entries out = Clean(path);
  EXPECT_EQ(Names(out), (std::vector<std::string>{
                            "[Content_Types].xml", "word/header1.xml",
                            "word/settings.xml", "word/_rels/settings.xml.rels",
                            "word/media/image1.png", "docProps/app.xml"}));
  EXPECT_EQ(Get(out, "word/header1.xml"), header);
  EXPECT_EQ(Get(out, "word/settings.xml"), settings);
  EXPECT_EQ(Get(out, "word/_rels/settings.xml.rels"), settings_rels);
  EXPECT_TRUE(SameBytes(Get(out, "word/media/image1.png"), png_));
  EXPECT_EQ(Get(out, "docProps/app.xml"),
            "<Properties><Application/></Properties>");
}

TEST_F(RebuildDeepTest, CleanerOfUnreadableOrPlainPackages) {
  std::string junk = tmp_.path() + "/junk.docx";
  // The stream is a temporary, so it is closed, and the bytes are on their way to the file, at the
  // end of this statement, before the next line opens it.
  std::ofstream(junk, std::ios::binary) << "not a zip";
  // A file that can't be read as a package gives a cleaner with default values rather than an
  // error. RebuildDeep reports failures of its own, as the last test shows.
  DeepCleaner c = NewDeepCleaner(junk);
  EXPECT_EQ(c.kind, PkgKind::kUnknown);
  EXPECT_TRUE(c.drop_rel_ids.empty());
  EXPECT_FALSE(ReadZipEntry(junk, "word/settings.xml").has_value());

  // A Word package without settings, and one whose settings name no
  // template or mail-merge source.
  std::string plain = Write("plain.docx", testing_util::MinimalDocx("<w:p/>"));
  c = NewDeepCleaner(plain);
  EXPECT_EQ(c.kind, PkgKind::kWord);
  EXPECT_TRUE(c.drop_rel_ids.empty());
  EXPECT_FALSE(ReadZipEntry(plain, "word/settings.xml").has_value());
  // The name is one letter short of a real entry. Lookup needs the whole name, so a prefix match
  // would be caught here.
  EXPECT_FALSE(ReadZipEntry(plain, "word/document.xm").has_value());
  EXPECT_TRUE(ReadZipEntry(plain, "word/document.xml").has_value());

  // Two near misses: a template element without an r:id, and a data source with rId9 that stands
  // outside the self-closing mailMerge element. Only a data source inside a mail merge counts, so
  // rId9 must not be collected.
  std::string no_ids =
      Write("noids.docx",
            testing_util::MinimalDocx(
                "<w:p/>", "",
                {{"word/settings.xml",
                  "<w:settings><w:attachedTemplate w:val=\"x\"/><w:mailMerge/>"
                  "<w:dataSource r:id=\"rId9\"/></w:settings>"}}));
  c = NewDeepCleaner(no_ids);
  EXPECT_TRUE(c.drop_rel_ids.empty());
}

// Macro-enabled packages of every kind: the macros (the VBA project, its
// relationships, Word's macro data, the project's signature) and the package
// signature are parts the user keeps. Both the presets' rebuild (with a
// picture replaced) and the deep clean copy them byte for byte and keep the
// content types and relationships that declare them.
TEST_F(RebuildDeepTest, MacrosAndSignaturesAreKept) {
  constexpr char kMsRel[] =
      "http://schemas.microsoft.com/office/2006/relationships/";
  constexpr char kSigRel[] =
      "http://schemas.openxmlformats.org/package/2006/relationships/"
      "digital-signature/";
  // Binary parts holding text that the XML clean-ups would rewrite if they
  // were ever applied to them.
  const std::string vba = std::string("\xD0\xCF\x11\xE0\0\x01PK\x03\x04", 10) +
                          "<w:p w:rsidR=\"00A1B2C3\"/><Company>ACME</Company>"
                          "absPath url=\"C:\\x\\\"" +
                          std::string(300, '\x7f');
  const std::string vba_sig = std::string("\x30\x82\x01\x0a\0\xff", 6) + "sig";
  // One row per program. The main part decides the kind of the package, and only the Word row has
  // a vbaData.xml, which adds one content type, one relationship and one part.
  const struct {
    const char* folder;  // "word"
    const char* main;    // "document.xml"
    const char* main_type;
    bool vba_data;  // Word's vbaData.xml
  } kinds[] = {
      {"word", "document.xml",
       "application/vnd.ms-word.document.macroEnabled.main+xml", true},
      {"xl", "workbook.xml",
       "application/vnd.ms-excel.sheet.macroEnabled.main+xml", false},
      {"ppt", "presentation.xml",
       "application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml",
       false},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.folder);
    const std::string f = k.folder;
    const std::string main_override = "<Override PartName=\"/" + f + "/" +
                                      k.main + "\" ContentType=\"" +
                                      k.main_type + "\"/>";
    // Kept apart from the Types() wrapper so that the loop at the end can take it to pieces and
    // look for each element. There are six elements here, three defaults and three overrides, and
    // a seventh is added for Word.
    std::string declared =
        "<Default Extension=\"bin\" "
        "ContentType=\"application/vnd.ms-office.vbaProject\"/>"
        "<Default Extension=\"png\" ContentType=\"image/png\"/>"
        "<Default Extension=\"sigs\" ContentType=\"application/"
        "vnd.openxmlformats-package.digital-signature-origin\"/>" +
        main_override + "<Override PartName=\"/" + f +
        "/vbaProjectSignature.bin\" ContentType=\"application/"
        "vnd.ms-office.vbaProjectSignature\"/>"
        "<Override PartName=\"/_xmlsignatures/sig1.xml\" ContentType=\""
        "application/vnd.openxmlformats-package.digital-signature-xmlsignature"
        "+xml\"/>";
    std::string vba_rels = "<Relationship Id=\"rId1\" Type=\"" +
                           std::string(kMsRel) +
                           "vbaProjectSignature\" "
                           "Target=\"vbaProjectSignature.bin\"/>";
    if (k.vba_data) {
      declared +=
          "<Override PartName=\"/word/vbaData.xml\" "
          "ContentType=\"application/vnd.ms-word.vbaData+xml\"/>";
      vba_rels += "<Relationship Id=\"rId2\" Type=\"" + std::string(kMsRel) +
                  "wordVbaData\" Target=\"vbaData.xml\"/>";
    }
    // Uses rId9, as does origin_rel below. They don't clash, because one goes into the .rels of
    // the main part and the other into _rels/.rels.
    const std::string vba_rel = "<Relationship Id=\"rId9\" Type=\"" +
                                std::string(kMsRel) +
                                "vbaProject\" Target=\"vbaProject.bin\"/>";
    const std::string origin_rel =
        "<Relationship Id=\"rId9\" Type=\"" + std::string(kSigRel) +
        "origin\" Target=\"_xmlsignatures/origin.sigs\"/>";
    // The parts that must come out exactly as they went in.
    Entries kept = {
        {f + "/vbaProject.bin", vba},
        {f + "/_rels/vbaProject.bin.rels", Rels(vba_rels)},
        {f + "/vbaProjectSignature.bin", vba_sig},
        {"_xmlsignatures/origin.sigs", "origin"},
        {"_xmlsignatures/_rels/origin.sigs.rels",
         Rels("<Relationship Id=\"rId1\" Type=\"" + std::string(kSigRel) +
              "signature\" Target=\"sig1.xml\"/>")},
        {"_xmlsignatures/sig1.xml",
         "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo/>"
         "<SignatureValue>c2ln</SignatureValue></Signature>"},
    };
    if (k.vba_data) {
      kept.emplace_back(
          "word/vbaData.xml",
          "<wne:vbaSuppData xmlns:wne=\"http://schemas.microsoft.com/office/"
          "word/2006/wordml\"><wne:mcds><wne:mcd wne:macroName=\"PROJECT."
          "NEWMACROS.MACRO1\" wne:name=\"Project.NewMacros.Macro1\" "
          "wne:bEncrypt=\"00\" wne:cmg=\"56\"/></wne:mcds></wne:vbaSuppData>");
    }
    Entries src = {
        {"[Content_Types].xml", Types(declared)},
        {"_rels/.rels",
         Rels(Rel("rId1", "officeDocument", f + "/" + k.main) + origin_rel)},
        {f + "/" + k.main, k.vba_data ? WordDocument("<w:p/>") : "<root/>"},
        {f + "/_rels/" + k.main + ".rels",
         Rels(Rel("rId1", "image", "media/image1.png") + vba_rel)},
        {f + "/media/image1.png", png_},
    };
    // Copies instead of moving, since kept is still needed for the comparison after both rebuilds.
    src.insert(src.end(), kept.begin(), kept.end());
    const std::string path = Write(f + ".bin", src);

    // Old name, new name and new bytes. The picture changes its extension, so the rebuild has to
    // touch the content types and the main part's relationships, the two lists that also declare
    // the macros.
    std::vector<Replacement> replaced = {
        {f + "/media/image1.png", f + "/media/image1.jpeg", jpeg_}};
    const std::string rebuilt_path = path + ".rebuilt";
    auto st = Rebuild(path, rebuilt_path, replaced);
    ASSERT_TRUE(st) << st.error().message();
    // Both results start from the same source file, as each rebuild writes to a path of its own.
    // Collecting them in one array lets the same checks run on either.
    const std::pair<const char*, Entries> outs[] = {
        {"rebuild", testing_util::ReadPackage(rebuilt_path)},
        {"deep clean", Clean(path)},
    };
    for (const auto& [what, out] : outs) {
      SCOPED_TRACE(what);
      for (const auto& [name, content] : kept) {
        EXPECT_TRUE(SameBytes(Get(out, name), content)) << name;
      }
      const std::string types = Get(out, "[Content_Types].xml");
      // A view into declared, not a copy. FindAndConsume moves its start forward past each match,
      // so declared must stay alive and unchanged during the loop.
      re2::StringPiece rest(declared);
      std::string element;
      int elements = 0;
      // The class excludes ">", so a match can't run across two elements. The slashes within
      // content types do no harm, since the pattern needs "/>" at the end.
      while (RE2::FindAndConsume(&rest, "(<[^>]*/>)", &element)) {
        // Looks for each element by itself instead of comparing the whole list, because replacing
        // the picture may add a default of its own to the content types.
        EXPECT_NE(types.find(element), std::string::npos) << element;
        ++elements;
      }
      // Guards the loop above: if the pattern matched nothing, the checks inside would never run
      // and the test would pass without testing anything.
      EXPECT_EQ(elements, k.vba_data ? 7 : 6);
      // Only the macro relationship is compared here. The picture's entry in the same list rightly
      // differs between the two results, as just one of them renames the picture.
      EXPECT_NE(Get(out, f + "/_rels/" + k.main + ".rels").find(vba_rel),
                std::string::npos);
      EXPECT_NE(Get(out, "_rels/.rels").find(origin_rel), std::string::npos);
    }
  }
}

TEST_F(RebuildDeepTest, ErrorsAreThoseOfTheRebuild) {
  // The source does not exist, so this fails while opening it. Only the start of the message is
  // compared, as the rest may vary with the path or the system.
  auto st = RebuildDeep(tmp_.path() + "/missing.docx", tmp_.path() + "/o.docx");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("打开源文档失败: "))
      << st.error().message();

  std::string path = Write("ok.docx", testing_util::MinimalDocx("<w:p/>"));
  // The source is good this time and the folder of the output is missing, so the failure must be
  // about creating the output. The two prefixes tell a user which of the two paths to look at.
  st = RebuildDeep(path, tmp_.path() + "/no/such/folder/o.docx");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("创建输出文件失败: "))
      << st.error().message();
}

}  // namespace
}  // namespace ooxml
