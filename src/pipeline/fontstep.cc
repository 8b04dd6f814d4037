#include "pipeline/fontstep.h"

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"

namespace pipeline {

bool FontPolicyApplies(const ooxml::FontInfo* fonts,
                       const std::string& choice) {
  return fonts != nullptr && !choice.empty() &&
         (choice == "all" || fonts->all_system);
}

std::string FontNames(const ooxml::FontInfo& info) {
  std::string out;
  for (const ooxml::FontEntry& f : info.fonts) {
    if (!out.empty()) out += "、";
    out += f.name;
  }
  return out;
}

std::string RemovedFontsNote(const FontStep& fonts) {
  if (fonts.saved.empty()) return "";
  return fmt::format("已移除嵌入字体（{}），省约 {}", fonts.names, fonts.saved);
}

FontStep ApplyFonts(const ooxml::FontInfo* fonts, const std::string& choice,
                    const std::string& path, ProgressSink& sink,
                    std::string& new_path) {
  FontStep step;
  if (fonts == nullptr) return step;
  step.embedded = true;
  step.mb = base::FormatFixed(fonts->bytes / 1e6, 1);
  step.names = FontNames(*fonts);
  step.all_system = fonts->all_system;
  if (!FontPolicyApplies(fonts, choice)) return step;
  // The saving is what the file lost, not the fonts' own (uncompressed)
  // size.
  const int64_t before = base::FileSize(path);
  auto removed = ooxml::RemoveEmbeddedFontsSibling(path);
  if (!removed) {
    sink.Log("移除嵌入字体失败（保留原样）: " + removed.error().LogText());
    step.error = removed.error().message();
    return step;
  }
  if (removed->removed > 0) {
    step.saved = base::FormatSize(
        std::max<int64_t>(0, before - base::FileSize(removed->path)));
    sink.Log(
        fmt::format("已移除嵌入字体: {}，省约 {}", step.names, step.saved));
    new_path = removed->path;
  }
  return step;
}

}  // namespace pipeline
