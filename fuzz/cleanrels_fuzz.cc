// Fuzzes the reference clean and the Word text clean of the deep metadata
// clean: "[Content_Types].xml", relationships parts and Word parts are
// outside input. Every clean only removes text, so nothing may grow, and a
// text without the elements a clean looks for comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ooxml/cleandeep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ooxml::DeepCleaner* const cleaner = [] {
    auto* c = new ooxml::DeepCleaner();
    c->kind = ooxml::PkgKind::kWord;
    c->drop_rel_ids["word/_rels/settings.xml.rels"] = {"rId1", "rId2"};
    return c;
  }();
  const std::string in(reinterpret_cast<const char*>(data), size);

  std::string out = cleaner->CleanRefs("[Content_Types].xml", in);
  if (out.size() > in.size()) std::abort();
  if (in.find("<Override") == std::string::npos && out != in) std::abort();

  for (const char* rels : {"word/_rels/settings.xml.rels",
                           "word/_rels/document.xml.rels", "_rels/.rels"}) {
    out = cleaner->CleanRefs(rels, in);
    if (out.size() > in.size()) std::abort();
    if (in.find("<Relationship") == std::string::npos && out != in) {
      std::abort();
    }
  }

  for (const char* part : {"word/document.xml", "word/settings.xml"}) {
    out = cleaner->CleanPart(part, in);
    if (out.size() > in.size()) std::abort();
  }
  return 0;
}
