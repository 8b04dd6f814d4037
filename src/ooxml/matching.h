// Walking every match of an RE2 pattern over a part's text.
#ifndef PAPERTRIM_OOXML_MATCHING_H_
#define PAPERTRIM_OOXML_MATCHING_H_

#include <re2/re2.h>

#include <cstddef>
#include <string_view>

namespace ooxml {

inline std::string_view View(re2::StringPiece sp) {
  return {sp.data(), sp.size()};
}

// Byte offset of a match piece within `text`.
inline size_t Offset(std::string_view text, re2::StringPiece sp) {
  return static_cast<size_t>(sp.data() - text.data());
}

// Calls fn(groups) for every non-overlapping match, left to right. groups[0]
// is the whole match; `ngroups` (at most 2) capture groups follow.
template <typename Fn>
void ForEachMatch(const RE2& re, std::string_view text, int ngroups, Fn fn) {
  re2::StringPiece groups[3];
  const re2::StringPiece all(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size() && re.Match(all, pos, text.size(), RE2::UNANCHORED,
                                        groups, ngroups + 1)) {
    fn(groups);
    size_t end = Offset(text, groups[0]) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;
  }
}

}  // namespace ooxml

#endif  // PAPERTRIM_OOXML_MATCHING_H_
