// The JSON copy of a plan result, "quality_report.json".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/json.h"
#include "planner/planner.h"

namespace planner {
namespace {

using base::OrderedJson;

OrderedJson MetricsJSON(const imgproc::QualityMetrics& m) {
  OrderedJson j = OrderedJson::object();
  j["Sharpness"] = m.Sharpness;
  j["Blockiness"] = m.Blockiness;
  j["EffectiveDPI"] = m.EffectiveDPI;
  j["ResolutionOK"] = m.ResolutionOK;
  return j;
}

OrderedJson StringsJSON(const std::vector<std::string>& list) {
  OrderedJson j = OrderedJson::array();
  for (const auto& s : list) j.push_back(s);
  return j;
}

OrderedJson ItemJSON(const imgproc::QualityReportItem& it) {
  OrderedJson j = OrderedJson::object();
  j["ImageName"] = it.ImageName;
  j["Class"] = static_cast<int>(it.Class);
  j["OrigFormat"] = static_cast<int>(it.OrigFormat);
  j["NewFormat"] = static_cast<int>(it.NewFormat);
  j["OrigSize"] = it.OrigSize;
  j["NewSize"] = it.NewSize;
  j["OrigW"] = it.OrigW;
  j["OrigH"] = it.OrigH;
  j["NewW"] = it.NewW;
  j["NewH"] = it.NewH;
  j["DisplayW"] = it.DisplayW;
  j["CompressPct"] = it.CompressPct;
  j["OrigMetric"] = MetricsJSON(it.OrigMetric);
  j["NewMetric"] = MetricsJSON(it.NewMetric);
  j["Risk"] = static_cast<int>(it.Risk);
  j["Reasons"] = StringsJSON(it.Reasons);
  j["IsDoc"] = it.IsDoc;
  j["Caption"] = it.Caption;
  j["Page"] = it.Page;
  j["ViewWidth"] = it.ViewWidth;
  j["ViewLoss"] = it.ViewLoss;
  j["ViewDetail"] = it.ViewDetail;
  j["ViewPrint"] = it.ViewPrint;
  j["LostAlpha"] = it.LostAlpha;
  j["LostColor"] = it.LostColor;
  j["TextHeight"] = it.TextHeight;
  return j;
}

OrderedJson ResultJSON(const PlanResult& r) {
  OrderedJson j = OrderedJson::object();
  j["Preset"] = static_cast<int>(r.Preset);
  j["InputPath"] = r.InputPath;
  j["SourceName"] = r.SourceName;
  j["OutputPath"] = r.OutputPath;
  OrderedJson items = OrderedJson::array();
  for (const auto& it : r.Items) items.push_back(ItemJSON(it));
  j["Items"] = std::move(items);
  j["OrigDocSize"] = r.OrigDocSize;
  j["NewDocSize"] = r.NewDocSize;
  j["OrigMedia"] = r.OrigMedia;
  j["NewMedia"] = r.NewMedia;
  OrderedJson risks = OrderedJson::object();  // std::map: ascending levels
  for (const auto& [level, count] : r.RiskCount) {
    risks[std::to_string(static_cast<int>(level))] = count;
  }
  j["RiskCount"] = std::move(risks);
  j["DurationMS"] = r.DurationMS;
  j["MaxQuality"] = r.MaxQuality;
  j["MaxWidth"] = r.MaxWidth;
  j["Warnings"] = StringsJSON(r.Warnings);
  j["TotalImages"] = r.TotalImages;
  return j;
}

}  // namespace

base::Status WriteJSONReport(const PlanResult& result, const std::string& folder) {
  const std::string text = base::EncodeJsonIndent(ResultJSON(result), "  ");
  const std::string path = base::JoinPath(folder, "quality_report.json");
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::Fail("open {}: {}", path, std::strerror(errno));
  if (!base::WriteAll(fd.get(), text)) {
    return base::Fail("write {}: {}", path, std::strerror(errno));
  }
  if (::close(fd.release()) != 0) return base::Fail("close {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace planner
