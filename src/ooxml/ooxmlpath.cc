/*
 * Handles entry names and relationship targets purely as text, without touching the file system.
 * CleanPath resolves "." and ".."; ResolveRelTarget joins a relative target to its owner's folder
 * and has PartNameFromRoot clean the result. RelTargetTo goes the other way, from a folder and an
 * entry to a relative target.
 */
#include "ooxml/ooxmlpath.h"

#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace ooxml {
namespace {

// The pieces are views into `s`, which must outlive them. Empty pieces are kept, so "" gives one.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

// The added "/" makes CleanPath drop any ".." that would climb above the root: "../a" gives "a".
std::string PartNameFromRoot(std::string_view p) {
  std::string r = CleanPath("/" + std::string(p));
  r.erase(0, 1);
  return r;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  for (std::string_view e : Split(p)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Kept ".." elements are never popped: "a/../../b" gives "../b".
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
        ++dotdots;
      }
      continue;
    }
    out.push_back(e);
  }
  std::string r = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) r += '/';
    r += out[i];
  }
  return r.empty() ? "." : r;
}

std::string RelsOwnerDir(std::string_view rels_name) {
  size_t at = rels_name.rfind("_rels/");
  if (at == std::string_view::npos) return "";
  return std::string(rels_name.substr(0, at));
}

// "ppt/_rels/a.xml.rels" gives "ppt/a.xml"; "_rels/.rels" gives "".
std::string RelsOwnerPart(std::string_view rels_name) {
  std::string_view last = base::BaseNameOf(rels_name);
  if (last.ends_with(".rels")) last.remove_suffix(5);
  if (last.empty()) return "";
  return RelsOwnerDir(rels_name) + std::string(last);
}

std::string ResolveRelTarget(std::string_view rels_name,
                             std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::string t(target);
  for (char& c : t) {
    if (c == '\\') c = '/';
  }
  return PartNameFromRoot(RelsOwnerDir(rels_name) + t);
}

std::string RelTargetTo(std::string_view folder, std::string_view entry) {
  while (folder.starts_with('/')) folder.remove_prefix(1);
  while (folder.ends_with('/')) folder.remove_suffix(1);
  std::vector<std::string_view> from;
  // Splitting "" would yield one element and so a stray "../".
  if (!folder.empty()) from = Split(folder);
  std::vector<std::string_view> to = Split(entry);
  size_t common = 0;
  // The entry's last element never counts as common, so the result keeps a file name: "ppt/slides"
  // and "ppt/media/a.png" give "../media/a.png".
  while (common < from.size() && common + 1 < to.size() &&
         from[common] == to[common]) {
    ++common;
  }
  std::string r;
  for (size_t i = common; i < from.size(); ++i) r += "../";
  for (size_t i = common; i < to.size(); ++i) {
    if (i > common) r += '/';
    r += to[i];
  }
  return r;
}

std::string LowerExt(std::string_view name) {
  const std::string_view ext = base::ExtensionOf(name);
  return ext.empty() ? "" : base::ToLowerASCII(ext.substr(1));
}

}  // namespace ooxml
