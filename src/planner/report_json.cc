// The JSON copy of a plan result, "quality_report.json".
#include "base/files.h"
#include "base/json.h"
#include "planner/planner.h"

namespace planner {
namespace {

using base::OrderedJson;

// Used for the original and the replacement alike, so OrigMetric and NewMetric carry the same keys
// and can be compared field by field.
OrderedJson MetricsJSON(const imgproc::QualityMetrics& m) {
  OrderedJson j = OrderedJson::object();
  j["Sharpness"] = m.sharpness;
  j["Blockiness"] = m.blockiness;
  j["EffectiveDPI"] = m.effective_dpi;
  j["ResolutionOK"] = m.resolution_ok;
  return j;
}

// Keeps the list's order. Starting from an explicit array makes an empty list come out as [] and
// not null.
OrderedJson PhrasesJSON(const std::vector<base::Phrase>& list,
                        base::Lang lang) {
  OrderedJson j = OrderedJson::array();
  for (const auto& s : list) j.push_back(s.in(lang));
  return j;
}

// Enums are written as their integer values, so renumbering the enumerators changes what readers
// of the file see. The crops that the HTML page embeds are left out, which keeps image bytes out
// of the JSON.
OrderedJson ItemJSON(const imgproc::QualityReportItem& it, base::Lang lang) {
  OrderedJson j = OrderedJson::object();
  j["ImageName"] = it.image_name;
  j["Class"] = static_cast<int>(it.kind);
  j["OrigFormat"] = static_cast<int>(it.orig_format);
  j["NewFormat"] = static_cast<int>(it.new_format);
  j["OrigSize"] = it.orig_size;
  j["NewSize"] = it.new_size;
  j["OrigW"] = it.orig_w;
  j["OrigH"] = it.orig_h;
  j["NewW"] = it.new_w;
  j["NewH"] = it.new_h;
  j["DisplayW"] = it.display_w;
  j["CompressPct"] = it.compress_pct;
  j["OrigMetric"] = MetricsJSON(it.orig_metric);
  j["NewMetric"] = MetricsJSON(it.new_metric);
  j["Risk"] = static_cast<int>(it.risk);
  j["Reasons"] = PhrasesJSON(it.reasons, lang);
  j["IsDoc"] = it.is_doc;
  j["Caption"] = it.caption;
  j["Page"] = it.page;
  j["ViewWidth"] = it.view_width;
  j["ViewLoss"] = it.view_loss;
  j["ViewDetail"] = it.view_detail;
  j["ViewPrint"] = it.view_print;
  j["LostAlpha"] = it.lost_alpha;
  j["LostColor"] = it.lost_color;
  j["TextHeight"] = it.text_height;
  j["Quantized"] = it.quantized;
  return j;
}

OrderedJson ResultJSON(const PlanResult& r, base::Lang lang) {
  OrderedJson j = OrderedJson::object();
  j["Preset"] = static_cast<int>(r.preset);
  j["InputPath"] = r.input_path;
  j["SourceName"] = r.source_name;
  j["OutputPath"] = r.output_path;
  OrderedJson items = OrderedJson::array();
  for (const auto& it : r.items) items.push_back(ItemJSON(it, lang));
  j["Items"] = std::move(items);
  j["OrigDocSize"] = r.orig_doc_size;
  j["NewDocSize"] = r.new_doc_size;
  j["OrigMedia"] = r.orig_media;
  j["NewMedia"] = r.new_media;
  OrderedJson risks = OrderedJson::object();  // std::map: ascending levels
  for (const auto& [level, count] : r.risk_count) {
    // JSON object keys must be strings, so the level's integer is turned into one: three pictures
    // at level 1 give "1": 3. A level absent from the map gets no key, so a reader has to take a
    // missing key as zero.
    risks[std::to_string(static_cast<int>(level))] = count;
  }
  j["RiskCount"] = std::move(risks);
  j["DurationMS"] = r.duration_ms;
  j["MaxQuality"] = r.max_quality;
  j["MaxWidth"] = r.max_width;
  j["Warnings"] = PhrasesJSON(r.warnings, lang);
  j["TotalImages"] = r.total_images;
  return j;
}

}  // namespace

// The whole text is built in memory before the writer is called, and the writer's status goes back
// to the caller unchanged.
base::Status WriteJSONReport(const PlanResult& result,
                             const std::string& folder, base::Lang lang) {
  return base::WriteFileReplacing(
      base::JoinPath(folder, "quality_report.json"),
      base::EncodeJsonIndent(ResultJSON(result, lang), "  "),
      base::Say("report.write_failed_otherwise"));
}

}  // namespace planner
