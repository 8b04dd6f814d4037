#include "report/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "imgproc/classify.h"
#include "ooxml/ooxmlpath.h"
#include "ooxml/package_kinds.h"

namespace report {
namespace {

constexpr double kBytesPerKB = 1e3;

// Widths of the table's first ten columns in pixels; the last (reasons)
// takes the rest.
// The second holds the two crops side by side at their own size.
constexpr int kColumnWidths[] = {150, 290, 56, 100, 60, 70,
                                 70,  130, 64, 64,  56};

constexpr std::string_view kStyle =
    "*{box-sizing:border-box}"
    "body{margin:0;padding:24px;background:#f3f4f6;color:#1f2937;"
    "font:14px/1.5 -apple-system,BlinkMacSystemFont,\"PingFang SC\","
    "\"Hiragino Sans GB\",\"Microsoft YaHei\",\"Noto Sans CJK SC\","
    "\"Helvetica Neue\",Arial,sans-serif}"
    "h1{font-size:22px;margin:0 0 16px}"
    "h3{font-size:16px;margin:0 0 10px}"
    ".card{background:#fff;border-radius:10px;padding:16px 18px;"
    "margin-bottom:16px;box-shadow:0 1px 3px rgba(0,0,0,.08),"
    "0 1px 2px rgba(0,0,0,.04)}"
    ".sum{display:flex;flex-wrap:wrap;gap:12px 28px}"
    ".sum div{display:flex;flex-direction:column;color:#6b7280;"
    "font-size:13px}"
    ".sum b{font-size:26px;line-height:1.2;color:#111827}"
    ".sum b.ok,.ok{color:#15803d}"
    ".sum b.warn,.warn{color:#b45309}"
    ".sum b.danger,.danger{color:#b91c1c}"
    "table{width:100%;border-collapse:collapse;font-size:13px}"
    "th,td{border:1px solid #e5e7eb;padding:6px 8px;text-align:left;"
    "vertical-align:top;white-space:nowrap}"
    "th{background:#f3f4f6;color:#374151;font-weight:600}"
    "tr.risk-d td{background:#fef2f2}"
    "tr.risk-c td{background:#fffbeb}"
    ".tag{display:inline-block;padding:1px 8px;border-radius:999px;"
    "font-size:12px;white-space:nowrap}"
    ".tag-ok{background:#dcfce7;color:#15803d}"
    ".tag-c{background:#fef3c7;color:#b45309}"
    ".tag-d{background:#fee2e2;color:#b91c1c}"
    ".detail{font-size:12px;color:#6b7280}"
    ".mono{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,"
    "monospace}"
    ".cap{max-width:360px;margin-top:2px;font-family:-apple-system,"
    "\"PingFang SC\",\"Microsoft YaHei\",\"Noto Sans CJK SC\",sans-serif;"
    "font-size:12px;color:#6b7280;white-space:normal}"
    ".warnbox{background:#fffbeb;border:1px solid #fde68a;"
    "border-left:4px solid #f59e0b;border-radius:6px;padding:8px 12px;"
    "margin:6px 0;color:#78350f}"
    ".tw{overflow-x:auto}"
    "table.rt{table-layout:fixed;min-width:1250px}"
    "table.rt td,table.rt th{white-space:normal;overflow-wrap:anywhere}"
    "table.rt .tag{white-space:nowrap;word-break:keep-all}"
    ".pair{display:flex;gap:8px}"
    ".pair figure{margin:0}"
    ".pair img{display:block;border:1px solid #d1d5db;background:#fff}"
    ".pair figcaption{font-size:12px;color:#6b7280;text-align:center;"
    "margin-top:2px}"
    "a.jump{color:#2563eb;text-decoration:none;white-space:nowrap}"
    "@media print{body{background:none;padding:0}"
    ".card{box-shadow:none;border:1px solid #e5e7eb;break-inside:auto}"
    "table.rt{min-width:0}.tw{overflow:visible}a.jump{display:none}"
    "tr{break-inside:avoid}}";

// The five replacements of the standard HTML escaper.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Standard base64 (RFC 4648, with padding), as data: addresses take it.
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Danger first, then warnings, then the rest; levels the report does not
// know count as danger, as their row class does.
int RiskRank(imgproc::RiskLevel risk) {
  switch (risk) {
    case imgproc::RiskLevel::kOk:
      return 2;
    case imgproc::RiskLevel::kWarn:
      return 1;
    default:
      return 0;
  }
}

std::string RowId(size_t index) { return fmt::format("pic-{}", index + 1); }

std::string_view RiskTag(imgproc::RiskLevel risk) {
  switch (risk) {
    case imgproc::RiskLevel::kOk:
      return "<span class=\"tag tag-ok\">✅正常</span>";
    case imgproc::RiskLevel::kWarn:
      return "<span class=\"tag tag-c\">⚠️建议检查</span>";
    default:
      return "<span class=\"tag tag-d\">🔴有风险</span>";
  }
}

std::string_view RowClass(imgproc::RiskLevel risk) {
  switch (risk) {
    case imgproc::RiskLevel::kOk:
      return "";
    case imgproc::RiskLevel::kWarn:
      return "risk-c";
    default:
      return "risk-d";
  }
}

int CountAt(const planner::PlanResult& r, imgproc::RiskLevel level) {
  auto it = r.risk_count.find(level);
  return it == r.risk_count.end() ? 0 : it->second;
}

void AppendTableHead(std::string& out) {
  out += "<div class=\"tw\"><table class=\"rt\"><colgroup>";
  for (int w : kColumnWidths) {
    fmt::format_to(std::back_inserter(out), "<col style=\"width:{}px\">", w);
  }
  out += "<col>";
  out +=
      "</colgroup><tr><th>图片</th><th>原图 → 压缩后（同一局部）</th>"
      "<th>类别</th><th>风险</th><th>压缩率</th>"
      "<th>原大小</th><th>现大小</th><th>尺寸变化</th><th>原锐度</th>"
      "<th>新锐度</th><th>块效应</th><th>原因</th></tr>";
}

// A row of the full table, and the index of its picture there.
struct Row {
  const imgproc::QualityReportItem* item;
  size_t index;
};

void AppendTable(std::string& out, const std::vector<Row>& rows,
                 Pictures pictures) {
  AppendTableHead(out);
  for (const Row& row : rows) {
    out += ItemRow(*row.item, RowId(row.index), pictures);
  }
  out += "</table></div></div>";
}

}  // namespace

std::string_view OfficeAppName(std::string_view name) {
  const std::string ext = base::ToLowerASCII(base::ExtensionOf(name));
  const ooxml::PackageKind* kind = ooxml::FindPkgKindByExt(ext);
  if (kind == nullptr) kind = ooxml::FindPkgKind(ooxml::kFallbackKind);
  return kind->app_name;
}

std::string ImageCell(const imgproc::QualityReportItem& item) {
  std::string name = EscapeHTML(item.image_name);
  std::vector<std::string> notes;
  if (item.page > 0) notes.push_back(fmt::format("约第{}页", item.page));
  if (!item.caption.empty()) {
    std::string caption = item.caption;
    for (char& c : caption) {
      if (c == '\n') c = ' ';
    }
    notes.push_back(EscapeHTML(caption));
  }
  if (notes.empty()) return fmt::format("<td class=\"mono\">{}</td>", name);
  return fmt::format("<td class=\"mono\">{}<div class=\"cap\">{}</div></td>",
                     name, fmt::join(notes, " · "));
}

std::string PicturesCell(const imgproc::QualityReportItem& item,
                         std::string_view id, Pictures pictures) {
  const imgproc::DetailCrops& c = item.crops;
  if (c.Empty()) return "<td class=\"detail\">无对比图</td>";
  if (pictures == Pictures::kLinked) {
    if (id.empty()) return "<td></td>";
    return fmt::format(
        "<td><a class=\"jump\" href=\"#{}\">查看对比图 ↓</a></td>",
        EscapeHTML(id));
  }
  const std::string_view mime =
      c.format == imgproc::Format::kPng ? "image/png" : "image/jpeg";
  std::string cell = "<td><div class=\"pair\">";
  for (const auto& [bytes, label] :
       {std::pair<const std::string&, std::string_view>{c.original, "原图"},
        {c.result, "压缩后"}}) {
    fmt::format_to(std::back_inserter(cell),
                   "<figure><img alt=\"{}\" width=\"{}\" height=\"{}\" "
                   "src=\"data:{};base64,",
                   label, c.width, c.height, mime);
    cell += Base64(bytes);
    fmt::format_to(std::back_inserter(cell),
                   "\"><figcaption>{}</figcaption></figure>", label);
  }
  cell += "</div></td>";
  return cell;
}

namespace {

std::string JoinReasons(const std::vector<base::Phrase>& reasons,
                        base::Lang lang) {
  std::string out;
  for (const base::Phrase& r : reasons) {
    if (!out.empty()) out += "；";
    out += r.in(lang);
  }
  return out;
}

}  // namespace

std::string ItemRow(const imgproc::QualityReportItem& item, std::string_view id,
                    Pictures pictures) {
  std::string id_attr;
  if (!id.empty() && pictures == Pictures::kShown) {
    id_attr = fmt::format(" id=\"{}\"", EscapeHTML(id));
  }
  return fmt::format(
      "<tr{} class=\"{}\">{}{}<td>{}</td><td>{}</td><td><b>{:.0f}%</b></td>"
      "<td>{:.0f}KB</td><td>{:.0f}KB</td><td>{}×{} → {}×{}</td>"
      "<td>{:.4f}</td><td>{:.4f}</td><td>{:.2f}</td>"
      "<td class=\"detail\">{}</td></tr>",
      id_attr, RowClass(item.risk), ImageCell(item),
      PicturesCell(item, id, pictures), imgproc::String(item.kind),
      RiskTag(item.risk), item.compress_pct,
      static_cast<double>(item.orig_size) / kBytesPerKB,
      static_cast<double>(item.new_size) / kBytesPerKB, item.orig_w,
      item.orig_h, item.new_w, item.new_h, item.orig_metric.sharpness,
      item.new_metric.sharpness, item.new_metric.blockiness,
      EscapeHTML(JoinReasons(item.reasons, base::Lang::kZh)));
}

std::string BuildHTML(const planner::PlanResult& r, base::Lang lang) {
  std::string out;
  size_t crop_bytes = 0;
  for (const auto& item : r.items) {
    crop_bytes += item.crops.original.size() + item.crops.result.size();
  }
  out.reserve(8192 + 1024 * r.items.size() + crop_bytes / 3 * 4 + 64);
  out += "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\">";
  out += "\n";
  out += "<title>压缩质量报告</title><style>";
  out += kStyle;
  out += "</style></head><body>";

  std::string source = r.source_name.empty()
                           ? std::string(base::BaseNameOf(r.input_path))
                           : r.source_name;
  std::string_view app = OfficeAppName(source);

  // The page's figures and words: a result that grew says so.
  const bool grew = r.orig_doc_size > 0 && r.new_doc_size > r.orig_doc_size;
  const int n = static_cast<int>(r.items.size());
  // Pictures of the document: a result made before the count was kept
  // (total_images 0) can only say how many were replaced.
  const int total = std::max(n, r.total_images);
  fmt::format_to(
      std::back_inserter(out),
      "<h1>📊 压缩质量报告</h1><div class=\"card\"><div class=\"sum\">\n"
      "<div><b>{}</b>压缩前</div><div><b>{}</b>压缩后</div>\n"
      "<div><b class=\"{}\">{}</b>{}</div>"
      "<div><b>{} / {}</b>图片被优化</div>\n"
      "<div><b class=\"ok\">{}</b>✅正常</div>"
      "<div><b class=\"warn\">{}</b>⚠️建议检查</div>"
      "<div><b class=\"danger\">{}</b>🔴有风险</div>\n"
      "</div><div class=\"detail mono\" style=\"margin-top:10px\">{}</div>"
      "</div>",
      base::FormatSize(r.orig_doc_size), base::FormatSize(r.new_doc_size),
      grew ? "warn" : "ok",
      base::FormatChange(lang, r.orig_doc_size, r.new_doc_size),
      grew ? "总体变化" : "总体缩减", n, total,
      CountAt(r, imgproc::RiskLevel::kOk),
      CountAt(r, imgproc::RiskLevel::kWarn),
      CountAt(r, imgproc::RiskLevel::kDanger), EscapeHTML(source));

  if (!r.warnings.empty()) {
    out += "<div class=\"card\"><h3>⚠️ 处理提示</h3>";
    for (const auto& w : r.warnings) {
      out += "<div class=\"warnbox\">";
      out += EscapeHTML(w.in(lang));
      out += "</div>";
    }
    out += "</div>";
  }

  // The full table shows each picture once, the pictures at risk first;
  // the list of those needing attention links to their rows there.
  std::vector<Row> all;
  all.reserve(r.items.size());
  for (const auto& item : r.items) all.push_back({&item, 0});
  std::stable_sort(all.begin(), all.end(), [](const Row& a, const Row& b) {
    return RiskRank(a.item->risk) < RiskRank(b.item->risk);
  });
  for (size_t i = 0; i < all.size(); ++i) all[i].index = i;
  std::vector<Row> attention;
  for (auto level : {imgproc::RiskLevel::kDanger, imgproc::RiskLevel::kWarn}) {
    for (const Row& row : all) {
      if (row.item->risk == level) attention.push_back(row);
    }
  }
  if (!attention.empty()) {
    out += "<div class=\"card\"><h3>🔍 需要人工关注的图片</h3>\n";
    fmt::format_to(
        std::back_inserter(out),
        "<div class=\"detail\" style=\"margin-bottom:6px\">"
        "以下图片压缩后出现可读性风险，建议打开压缩后的{}文件逐一核对；"
        "若确认为重要证件/合同，可考虑换用「清晰优先」方案，"
        "或替换更高清的原始扫描件后重新压缩。</div>",
        app);
    AppendTable(out, attention, Pictures::kLinked);
  }

  out += "<div class=\"card\"><h3>📋 全部图片明细</h3>";
  AppendTable(out, all, Pictures::kShown);

  out +=
      "<div class=\"detail\">报告生成时间：本机本地处理，"
      "无任何图片/文档内容上传。</div>"
      "<div class=\"detail\" style=\"margin-top:18px\">"
      "由 Papertrim 在本机生成</div>"
      "</body></html>";
  return out;
}

ReportFile WriteHTML(const planner::PlanResult& result,
                     const std::string& folder, base::Lang lang) {
  ReportFile f;
  f.path = base::JoinPath(folder, kReportName);
  // Created like the result beside it (0666 less the umask): no more
  // readable to others than the document it describes.
  if (auto st =
          base::WriteFileReplacing(f.path, BuildHTML(result, lang),
                                   base::Say("report.write_failed_otherwise"));
      !st) {
    f.status = base::WrapFail(st.error(),
                              fmt::format("写入质量报告失败: {}: ", f.path));
  }
  return f;
}

}  // namespace report
