// Builds small Office packages for tests from name -> content pairs, with
// libzip directly (not through the code under test).
#ifndef PAPERTRIM_TESTS_TESTING_PACKAGE_H_
#define PAPERTRIM_TESTS_TESTING_PACKAGE_H_

#include <string>
#include <utility>
#include <vector>

#include "imgproc/image.h"

namespace testing_util {

using Entries = std::vector<std::pair<std::string, std::string>>;

struct PackageOptions {
  bool store = false;  // store entries uncompressed instead of deflating
};

// Writes `entries` in order as a ZIP at `path`. Aborts the test on failure.
void WritePackage(const std::string& path, const Entries& entries,
                  PackageOptions options = {});

// Reads every entry of a ZIP in directory order (name, content). Returns an
// empty list when the file is not a readable ZIP.
Entries ReadPackage(const std::string& path);

// A minimal Word package: content types, package and document
// relationships, and the given document body XML (inside <w:body>).
// `extra` entries are appended; `rels` are extra <Relationship> elements for
// word/_rels/document.xml.rels.
Entries MinimalDocx(const std::string& body, const std::string& rels = "",
                    const Entries& extra = {});

// The namespace declarations a document.xml root needs for drawings.
extern const char kDocumentNamespaces[];

// A small valid PNG of w x h pixels (gray gradient).
std::string TinyPng(int w = 4, int h = 4);

// `img` as a lossless PNG written by libpng itself (not by the code under
// test): gray for a gray picture, else its four channels as they are stored.
std::string PngOf(const imgproc::Image& img);

// A photo-like JPEG of w x h pixels (smooth colour fields with grain drawn
// from `seed`) at quality 95, chroma 4:2:0: at 1200 x 900 or more, far more
// than a picture shown 2 inches wide needs. "" when the encoder fails.
std::string PhotoJpeg(int w, int h, int seed = 7);

// The root folder of the shared corpus ("" when absent).
std::string CorpusDir();

}  // namespace testing_util

#endif  // PAPERTRIM_TESTS_TESTING_PACKAGE_H_
