#include "pipeline/fontstep.h"

#include <algorithm>
#include <string_view>

#include "base/files.h"
#include "base/strings.h"
#include "ooxml/zipio.h"

namespace pipeline {

bool FontPolicyApplies(const ooxml::FontInfo* fonts,
                       const std::string& choice) {
  // The null test comes first because all_system is read through the pointer. A non-empty choice
  // other than "all" removes fonts only when all_system is set.
  return fonts != nullptr && !choice.empty() &&
         (choice == "all" || fonts->all_system);
}

base::Phrase FontNames(const ooxml::FontInfo& info) {
  base::Phrase out;
  for (const ooxml::FontEntry& f : info.fonts) {
    if (!out.empty()) out += base::Say("job.font_name_sep");
    out += base::Phrase::Same(f.name);
  }
  return out;
}

namespace {

// The stored (compressed) bytes of the font files in the package at `path`:
// what the file holds and would lose without them, not the fonts' own
// sizes. `fallback` when the package cannot be read.
int64_t HeldFontBytes(const std::string& path, int64_t fallback) {
  auto zip = ooxml::ZipReader::Open(path);
  if (!zip) return fallback;
  int64_t held = 0;
  for (const ooxml::ZipEntry& e : zip->entries()) {
    // A font file lies directly inside ppt/fonts/ or word/fonts/.
    for (std::string_view folder : {"ppt/fonts/", "word/fonts/"}) {
      std::string_view name = e.name;
      if (name.starts_with(folder) && name.size() > folder.size() &&
          name.find('/', folder.size()) == std::string_view::npos) {
        held += static_cast<int64_t>(e.comp_size);
      }
    }
  }
  return held;
}

}  // namespace

base::Phrase RemovedFontsNote(const FontStep& fonts) {
  if (fonts.saved.empty()) return {};
  return base::Say("job.fonts_removed_note", fonts.names, fonts.saved);
}

FontStep ApplyFonts(const ooxml::FontInfo* fonts, const std::string& choice,
                    const std::string& path, base::Lang lang,
                    ProgressSink& sink, std::string& new_path) {
  FontStep step;
  if (fonts == nullptr) return step;
  step.embedded = true;
  step.bytes = HeldFontBytes(path, fonts->bytes);
  step.size = base::FormatSize(step.bytes);
  step.names = FontNames(*fonts);
  step.all_system = fonts->all_system;
  if (!FontPolicyApplies(fonts, choice)) return step;
  // The saving is what the file lost, not the fonts' own (uncompressed)
  // size.
  const int64_t before = base::FileSize(path);
  auto removed = ooxml::RemoveEmbeddedFontsSibling(path);
  if (!removed) {
    const base::Error& error = removed.error();
    const std::string text =
        error.detail().empty()
            ? error.message(lang)
            : fmt::format("{} ({})", error.message(lang), error.detail());
    sink.Log(base::SayIn(lang, "job.log_fonts_remove_failed", text));
    step.error = removed.error().phrase();
    return step;
  }
  if (removed->removed > 0) {
    step.saved = base::FormatSize(
        std::max<int64_t>(0, before - base::FileSize(removed->path)));
    sink.Log(
        base::SayIn(lang, "job.log_fonts_removed", step.names, step.saved));
    new_path = removed->path;
  }
  return step;
}

}  // namespace pipeline
