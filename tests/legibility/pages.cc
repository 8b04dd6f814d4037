/*
 * Turns blocks of known text or a picture into flat OpenDocument files, has LibreOffice convert
 * them to PDF, and reads the pages back as rasters through pdftoppm. RenderBlocks drives the
 * chain: Fodt builds the XML in memory, the files in the working directory double as a cache for
 * the next run, and Decode turns each PNG into a Raster. The first failing step stops the work and
 * leaves its reason in the error field. InkBands and InkRight then measure where the dark pixels
 * lie on such a page.
 */
#include "legibility/pages.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/office.h"
#include "testing/testing.h"

namespace legibility {
namespace {

namespace fs = std::filesystem;

// The only CJK face the test machines are given (fonts-wqy-zenhei); it
// carries Latin letters too, so one face serves both scripts.
constexpr char kFont[] = "WenQuanYi Zen Hei";

// Works byte by byte, which leaves UTF-8 intact because bytes of multi-byte characters never equal
// these ASCII marks. Quotes pass through unchanged, so the result fits element content but not
// attribute values.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Each three bytes become four digits of six bits, and a remainder of one or two bytes is padded
// with '='. For example "Ma" gives v = 0x4D6100, whose top three groups are 19, 22 and 4, so the
// result is "TWE=".
std::string Base64(const std::string& in) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i instead of subtracting from size() keeps the unsigned comparison right for inputs
  // shorter than three bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
    // extend its sign over the other two.
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) |
                       static_cast<uint8_t>(in[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kDigits[(v >> (6 * k)) & 63]);
  }
  if (i < in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Builds the whole document as one string. The result depends only on the block, which lets
// RenderBlocks compare it with the file on disk to tell whether the old PDF still fits.
std::string Fodt(const Block& b) {
  std::string styles, body;
  for (size_t i = 0; i < b.paragraphs.size(); ++i) {
    const Paragraph& p = b.paragraphs[i];
    // Every paragraph gets its own automatic style P0, P1 and so on, numbered by its index, and
    // the text:p below refers to it by the same number. Size and weight are given twice because
    // OpenDocument keeps separate properties for Asian text.
    styles += fmt::format(
        "<style:style style:name=\"P{0}\" style:family=\"paragraph\">"
        "<style:paragraph-properties fo:margin-top=\"0pt\" "
        "fo:margin-bottom=\"{1}pt\" "
        "fo:line-height=\"125%\" fo:text-align=\"{2}\"/>"
        "<style:text-properties fo:font-size=\"{3}pt\" "
        "style:font-size-asian=\"{3}pt\" "
        "fo:font-weight=\"{4}\" "
        "style:font-weight-asian=\"{4}\"/></style:style>",
        i, p.space_after_pt, p.center ? "center" : "start", p.pt,
        p.bold ? "bold" : "normal");
    body += fmt::format("<text:p text:style-name=\"P{}\">{}</text:p>", i,
                        Escape(p.text));
  }
  // A picture replaces the paragraph text gathered so far. The frame is anchored to page 1 at the
  // origin with the full page size, and the page margins are set to 0 further down to match.
  if (!b.picture.empty()) {
    body = fmt::format(
        "<draw:frame draw:name=\"pic\" text:anchor-type=\"page\" "
        "text:anchor-page-number=\"1\" "
        "svg:x=\"0in\" svg:y=\"0in\" svg:width=\"{}in\" svg:height=\"{}in\" "
        "draw:z-index=\"0\">"
        "<draw:image><office:binary-data>{}</office:binary-data></draw:image></"
        "draw:frame>"
        "<text:p/>",
        b.width_in, b.height_in, Base64(b.picture));
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<office:document "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
      "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
      "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1."
      "0\" "
      "office:version=\"1.3\" "
      "office:mimetype=\"application/vnd.oasis.opendocument.text\">"
      "<office:font-face-decls><style:font-face style:name=\"F\" "
      "svg:font-family=\"'{0}'\"/>"
      "</office:font-face-decls>"
      "<office:styles><style:default-style style:family=\"paragraph\">"
      "<style:text-properties style:font-name=\"F\" "
      "style:font-name-asian=\"F\" "
      "style:font-name-complex=\"F\" fo:language=\"zh\" fo:country=\"CN\"/>"
      "</style:default-style></office:styles>"
      "<office:automatic-styles>{1}"
      "<style:page-layout style:name=\"pm1\"><style:page-layout-properties "
      "fo:page-width=\"{2}in\" fo:page-height=\"{3}in\" "
      "fo:margin-top=\"{4}in\" "
      "fo:margin-bottom=\"0in\" fo:margin-left=\"{4}in\" "
      "fo:margin-right=\"{4}in\"/>"
      "</style:page-layout></office:automatic-styles>"
      "<office:master-styles><style:master-page style:name=\"Standard\" "
      "style:page-layout-name=\"pm1\"/></office:master-styles>"
      "<office:body><office:text>{5}</office:text></office:body></"
      "office:document>\n",
      kFont, styles, b.width_in, b.height_in,
      b.picture.empty() ? b.margin_in : 0.0, body);
}

// A file that cannot be opened yields an empty string, the same as an empty file. RenderBlocks
// relies on this: a missing .fodt then differs from the new text and forces a conversion.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

std::string Block::Truth() const {
  std::string t;
  for (const Paragraph& p : paragraphs) t += p.text + "\n";
  return t;
}

// Goes through the blocks three times: write the sources and check the cache, convert if needed,
// then rasterise. Rasterising happens even when the PDFs are reused, so a change of dpi or gray
// alone, which the .fodt does not contain, takes effect without a new soffice run.
RenderedBlocks RenderBlocks(const std::vector<Block>& blocks,
                            const std::string& dir) {
  RenderedBlocks out;
  fs::create_directories(dir);
  std::vector<std::string> inputs;
  bool current = true;
  for (const Block& b : blocks) {
    const std::string path = dir + "/" + b.name + ".fodt";
    const std::string text = Fodt(b);
    // The comparison has to come before WriteFile, which replaces the old text. One stale or
    // missing block clears the flag for the whole set.
    if (!fs::exists(dir + "/" + b.name + ".pdf") || ReadFile(path) != text)
      current = false;
    WriteFile(path, text);
    inputs.push_back(path);
  }
  if (current) {
    out.reused = true;
  } else {
    const testing_util::OfficeTools tools = testing_util::FindOfficeTools();
    if (!tools.ok()) {
      out.error = "soffice or pdfinfo is not installed";
      return out;
    }
    // The new .fodt files are already on disk, so an old PDF left behind by a failed conversion
    // would look current to the next run.
    for (const Block& b : blocks) fs::remove(dir + "/" + b.name + ".pdf");
    // One run, one group: the blocks share nothing that could change their
    // layout.
    testing_util::PdfBatch batch =
        testing_util::ConvertToPdf(tools, {inputs}, dir, dir + "/office");
    if (!batch.failed.empty()) {
      out.error = "LibreOffice did not convert " + batch.failed.front() +
                  ":\n" + batch.output;
      return out;
    }
  }
  const std::string pdftoppm = testing_util::FindProgram("pdftoppm");
  if (pdftoppm.empty()) {
    out.error = "pdftoppm is not installed";
    return out;
  }
  for (const Block& b : blocks) {
    // The resolution is part of the PNG name, so renderings of one block at different resolutions
    // do not overwrite each other.
    const std::string stem = dir + "/" + b.name + "-" + std::to_string(b.dpi);
    std::vector<std::string> argv = {
        pdftoppm, "-r", std::to_string(b.dpi), "-png", "-singlefile", "-f", "1",
        "-l",     "1"};
    if (b.gray) argv.push_back("-gray");
    argv.push_back(dir + "/" + b.name + ".pdf");
    argv.push_back(stem);
    const testing_util::ProcessResult r =
        testing_util::Run(argv, {}, std::chrono::seconds(60));
    std::optional<Raster> page;
    // The PNG is read only after a clean exit, so a leftover from an earlier run is not taken for
    // the new page. A failed run and an undecodable PNG both leave page empty and end in the same
    // error.
    if (r.exit_code == 0) page = Decode(ReadFile(stem + ".png"));
    if (!page) {
      out.error = "pdftoppm failed on " + b.name + ": " + r.err;
      return out;
    }
    out.pages[b.name] = std::move(*page);
  }
  return out;
}

std::vector<std::pair<int, int>> InkBands(const Raster& page, int ink) {
  std::vector<std::pair<int, int>> bands;
  int start = -1;
  // The loop runs one row past the bottom, where has stays false, so a band touching the last row
  // is closed too. With height 20 and ink in rows 18 and 19, the step y = 20 pushes {18, 19}.
  for (int y = 0; y <= page.height; ++y) {
    bool has = false;
    for (int x = 0; y < page.height && x < page.width && !has; ++x) {
      const uint8_t* p = page.At(x, y);
      has = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2] < ink;
    }
    if (has && start < 0) start = y;
    if (!has && start >= 0) {
      bands.push_back({start, y - 1});
      start = -1;
    }
  }
  return bands;
}

// Scans columns from the right edge and stops at the first dark pixel. Rows outside the page are
// cut off, so y0 and y1 may reach beyond it, and an empty range gives -1.
int InkRight(const Raster& page, int y0, int y1, int ink) {
  for (int x = page.width - 1; x >= 0; --x) {
    for (int y = std::max(0, y0); y <= std::min(y1, page.height - 1); ++y) {
      const uint8_t* p = page.At(x, y);
      if (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2] < ink) return x;
    }
  }
  return -1;
}

}  // namespace legibility
