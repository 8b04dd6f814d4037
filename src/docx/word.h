// Internals of the Word inventory, for tests.
#ifndef PAPERTRIM_DOCX_WORD_H_
#define PAPERTRIM_DOCX_WORD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace docx {

// Pages and captions of the picture references of a main document, keyed
// by relationship id.
struct DocContext {
  std::unordered_map<std::string, int64_t> pages;
  std::unordered_map<std::string, std::string> captions;
};

// Walks the paragraphs of word/document.xml: a reference's page counts the
// explicit and rendered page breaks before it (the smallest page wins); its
// caption is the nearest text run before it in its paragraph, else the
// first after it, else the last run of the latest earlier paragraph with
// text (the first reference with a candidate wins).
DocContext extractDocContext(std::string_view document);

// `s` cut to its first `max_runes` code points followed by "…" when longer.
std::string truncateRunes(std::string_view s, size_t max_runes);

}  // namespace docx

#endif  // PAPERTRIM_DOCX_WORD_H_
