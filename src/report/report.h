// The HTML quality report: one stand-alone page per preset result that
// lists every replaced picture with its class, risk, sizes and sharpness and
// a crop of the original beside the same crop of the result, puts the
// pictures at risk first, and says what to do about them. The crops are
// embedded, so the page stays one file.
//
// Every word of the page is in the language it is built in, and the page
// says which (<html lang="zh-CN"> or "en"); the names it shows (source,
// pictures, captions, the office program) stay as they are.
//
// The page is static (no script, no outside resources, an inline style
// sheet, pictures as data: addresses) and prints cleanly. Every text taken from
// the plan result (source name, warnings, picture names, captions, reasons) is
// HTML-escaped; sizes are decimal ("MB" is 10^6 bytes, "KB" 10^3 bytes).
//
// Pure functions apart from WriteHTML's one file write; any number of
// threads may call them at once (on different folders for WriteHTML).
#ifndef PAPERTRIM_REPORT_REPORT_H_
#define PAPERTRIM_REPORT_REPORT_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "imgproc/quality.h"
#include "planner/planner.h"

namespace report {

// The file name of the report inside a result's folder, in every language.
inline constexpr std::string_view kReportName = "压缩质量报告.html";

// Where the report went and whether writing it worked.
struct ReportFile {
  std::string path;     // folder + "/" + kReportName, set in every case
  base::Status status;  // the write's error, if any
};

// Builds the report of `result` and writes it as kReportName in `folder`
// (which must exist; it is not created), replacing any file of that name,
// with the permissions any new file gets (0666 less the umask, like the
// result beside it; the service makes its job folders private on its own).
// The page goes to a temporary file in
// `folder` that is then renamed over the report, so a reader never sees a
// half-written page. The only failure is the write ("写入质量报告失败: " +
// path + ": " + base::WriteFileReplacing's sentence, such as "磁盘空间不足"
// with ErrorCode::kNoSpace; in every language, whatever `lang` is); the path
// is returned with it, the temporary file is removed, and an earlier report
// stays as it was.
ReportFile WriteHTML(const planner::PlanResult& result,
                     const std::string& folder, base::Lang lang);

// The page itself in `lang`, as WriteHTML writes it.
std::string BuildHTML(const planner::PlanResult& result, base::Lang lang);

// The program of the package kind whose extension, variant extension or
// legacy extension is the name's (from the last "." after the last "/", any
// letter case; see ooxml::kPackageKinds): "PowerPoint" for .ppt, .pptx or
// .pptm, "Excel" for .xls, .xlsx or .xltx, and the fallback kind's "Word" for
// anything else, no extension included.
std::string_view OfficeAppName(std::string_view name);

// What a row does with the picture crops (QualityReportItem::crops).
enum class Pictures {
  kShown,   // embedded as data: images (the full table)
  kLinked,  // a link to the row `id` that shows them (the attention list)
};

// One table row in `lang`: row class of the risk, image cell, pictures cell,
// class label, risk tag, compression, original and new size in KB,
// dimensions, sharpness before and after, blockiness, and the reasons in
// `lang` joined with "；" (Chinese) or "; " (English). A row that shows its
// pictures carries `id` (when not empty) as its element id.
std::string ItemRow(const imgproc::QualityReportItem& item, base::Lang lang,
                    std::string_view id = {},
                    Pictures pictures = Pictures::kShown);

// The second cell of a row: without crops "无对比图"; with them, shown, the
// original's and the replacement's crop side by side at their own size,
// captioned "原图" and "压缩后", each `data:image/jpeg;base64,` or
// `data:image/png;base64,`; linked, "查看对比图 ↓" pointing at `#id` (an
// empty cell when `id` is empty). The words are `lang`'s ("No comparison",
// "Original", "Compressed", "See comparison ↓" in English).
std::string PicturesCell(const imgproc::QualityReportItem& item,
                         base::Lang lang, std::string_view id,
                         Pictures pictures);

// The first cell of a row: the picture's name and, below it, the page
// estimate in `lang` ("约第3页", "About page 3"; only for a page above 0) and
// the caption (line feeds as spaces), joined with " · ".
std::string ImageCell(const imgproc::QualityReportItem& item, base::Lang lang);

}  // namespace report

#endif  // PAPERTRIM_REPORT_REPORT_H_
