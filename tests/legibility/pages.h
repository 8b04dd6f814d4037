// Pages of known text rendered by LibreOffice: each block becomes a small
// flat OpenDocument text file with its own page size and font, all blocks go
// to PDF in one soffice run, and pdftoppm turns every PDF into a raster at
// the block's resolution. A block may instead show one picture filling its
// page (how LibreOffice draws a metafile at a given size).
#ifndef PAPERTRIM_TESTS_LEGIBILITY_PAGES_H_
#define PAPERTRIM_TESTS_LEGIBILITY_PAGES_H_

#include <map>
#include <string>
#include <vector>

#include "legibility/raster.h"

namespace legibility {

struct Paragraph {
  std::string text{};
  double pt = 8;
  bool bold = false;
  bool center = false;
  double space_after_pt = 2;
};

struct Block {
  std::string name{};  // file name stem; unique
  double width_in = 0, height_in = 0;
  double margin_in = 0.2;
  std::vector<Paragraph> paragraphs{};
  int dpi = 300;
  bool gray = true;
  // When set, the page shows this picture (bytes, with its file extension)
  // over the whole page instead of text.
  std::string picture{};
  std::string picture_ext{};

  // The text of the paragraphs in order, as the reader should find it.
  std::string Truth() const;
};

struct RenderedBlocks {
  std::map<std::string, Raster> pages;  // block name -> raster
  std::string error;                    // empty on success
  bool reused = false;                  // PDFs of an earlier run were current
};

// Renders every block into `dir` (created when missing). When `dir` already
// holds the PDF of an identical block file from an earlier run, the soffice
// run is skipped for all (one run converts all blocks or none).
RenderedBlocks RenderBlocks(const std::vector<Block>& blocks,
                            const std::string& dir);

// Rows of `page` whose darkest pixel (luma) is below `ink`, grouped into
// bands of consecutive rows: the text lines from top to bottom, as
// [first row, last row] pairs.
std::vector<std::pair<int, int>> InkBands(const Raster& page, int ink = 128);
// The rightmost column with ink in rows [y0, y1]; -1 when none.
int InkRight(const Raster& page, int y0, int y1, int ink = 128);

}  // namespace legibility

#endif  // PAPERTRIM_TESTS_LEGIBILITY_PAGES_H_
