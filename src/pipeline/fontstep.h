// The font step on a finished result (internal to src/pipeline).
#ifndef PAPERTRIM_PIPELINE_FONTSTEP_H_
#define PAPERTRIM_PIPELINE_FONTSTEP_H_

#include <string>

#include "ooxml/fonts.h"
#include "pipeline/pipeline.h"

namespace pipeline {

// Removal of embedded fonts is wanted: fonts are known, `choice` is not
// empty, and it is "all" or every font is a system font.
bool FontPolicyApplies(const ooxml::FontInfo* fonts, const std::string& choice);

// The font names in order joined with "、" (", " in English).
base::Phrase FontNames(const ooxml::FontInfo& info);

// Removes the embedded fonts of the result at `path` when the policy
// applies (the result is then replaced by its "_已去字体" sibling, whose
// path goes to `new_path`), or describes the fonts that stay. Logs the
// removal or its failure into `sink`, in `lang`. `new_path` is left alone
// when the result is unchanged.
FontStep ApplyFonts(const ooxml::FontInfo* fonts, const std::string& choice,
                    const std::string& path, base::Lang lang,
                    ProgressSink& sink, std::string& new_path);

}  // namespace pipeline

#endif  // PAPERTRIM_PIPELINE_FONTSTEP_H_
