/*
 * Renders a plan result as one HTML page and writes it to a folder. WriteHTML passes the string
 * from BuildHTML to the file writer; BuildHTML appends the summary, the warnings, the attention
 * list and the full table to a single buffer. Both tables go through AppendTable and ItemRow,
 * which assembles a row from the cell builders and the risk helpers. The pictures must be sorted
 * and numbered before either table is written, because the row numbers tie the links of the
 * attention list to the rows of the full table. No state is kept between calls.
 */
#include "report/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "base/text.h"
#include "imgproc/classify.h"
#include "ooxml/ooxmlpath.h"
#include "ooxml/package_kinds.h"

namespace report {
namespace {

// Decimal, and the table rounds to whole units: 12,345 bytes show as 12KB, and 400 bytes as 0KB.
constexpr double kBytesPerKB = 1e3;

// Widths of the table's first eleven columns in pixels; the last (reasons)
// takes the rest. The second holds the two crops side by side at their own
// size. English headings are longer words that must not break inside, so
// the figures' columns are wider there.
constexpr int kColumnWidths[] = {150, 290, 56, 100, 60, 70,
                                 70,  130, 64, 64,  56};
// Both arrays follow the order of the headings in AppendTableHead. They add up to 1110 and 1148
// pixels, so at the table's minimum width of 1250 the reasons column keeps 140 or 102; widening a
// column here takes that room away unless min-width grows too.
constexpr int kColumnWidthsEnglish[] = {132, 290, 92, 92, 62, 70,
                                        62,  110, 78, 78, 82};

// The class names are shared with the code below: risk-* with RowClass, tag-* with TagClass, and
// rt, en, pair, jump and cap with the table and cell builders, so rename them together. The fixed
// table layout is what makes the column widths binding. In print the jump links are hidden and the
// minimum width is dropped so that the table can fit the paper.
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
    "table.rt th{overflow-wrap:normal}"
    "table.rt.en th{font-size:12px}"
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
  // A single pass over the input, so the ampersands it writes are not escaped again: a<b becomes
  // a&lt;b. Text must pass through exactly once, since a second call would turn that into
  // a&amp;lt;b and show the entity on the page. Escaping both kinds of quote makes the result fit
  // for attribute values such as id and href.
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
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and overwrite the bits of its neighbours. Bytes 1, 2, 3 make 0x010203, which
    // splits into 0, 16, 8, 3 and so gives "AQID".
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over, and the missing ones count as zero bits. One byte gives two
  // characters and "==", two bytes give three and "=": a lone 0xFF splits into 63 and 48 and
  // becomes "/w==".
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
  // BuildHTML sorts by this number in ascending order, so a lower rank puts a picture nearer the
  // top.
  switch (risk) {
    case imgproc::RiskLevel::kOk:
      return 2;
    case imgproc::RiskLevel::kWarn:
      return 1;
    default:
      return 0;
  }
}

// Ids count from 1, so index 0 is "pic-1". The index is the position in the sorted full table, not
// in PlanResult::items.
std::string RowId(size_t index) { return fmt::format("pic-{}", index + 1); }

// The page's language tag (BCP 47).
std::string_view HTMLLang(base::Lang lang) {
  // There is no default case, so a compiler that checks enum switches can point here when a
  // language is added; until then such a value falls through to "en".
  switch (lang) {
    case base::Lang::kZh:
      return "zh-CN";
    case base::Lang::kEn:
      break;
  }
  return "en";
}

// The risk's label in the summary and the tags; levels the report does not
// know read as danger.
std::string RiskLabel(imgproc::RiskLevel risk, base::Lang lang) {
  switch (risk) {
    case imgproc::RiskLevel::kOk:
      return base::SayIn(lang, "report.risk_ok");
    case imgproc::RiskLevel::kWarn:
      return base::SayIn(lang, "report.risk_warn");
    default:
      return base::SayIn(lang, "report.risk_danger");
  }
}

std::string_view TagClass(imgproc::RiskLevel risk) {
  switch (risk) {
    case imgproc::RiskLevel::kOk:
      return "tag-ok";
    case imgproc::RiskLevel::kWarn:
      return "tag-c";
    default:
      return "tag-d";
  }
}

std::string RiskTag(imgproc::RiskLevel risk, base::Lang lang) {
  return fmt::format("<span class=\"tag {}\">{}</span>", TagClass(risk),
                     RiskLabel(risk, lang));
}

// An empty class leaves the row untinted; the two others select the background colours in kStyle.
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

// A level without an entry in the map counts as 0. find is needed because the result is const and
// operator[] would insert.
int CountAt(const planner::PlanResult& r, imgproc::RiskLevel level) {
  auto it = r.risk_count.find(level);
  return it == r.risk_count.end() ? 0 : it->second;
}

// Leaves the wrapper div and the table open for the rows; AppendTable closes them.
void AppendTableHead(std::string& out, base::Lang lang) {
  out += lang == base::Lang::kZh
             ? "<div class=\"tw\"><table class=\"rt\"><colgroup>"
             : "<div class=\"tw\"><table class=\"rt en\"><colgroup>";
  for (int w : lang == base::Lang::kZh
                   ? std::span<const int>(kColumnWidths)
                   : std::span<const int>(kColumnWidthsEnglish)) {
    fmt::format_to(std::back_inserter(out), "<col style=\"width:{}px\">", w);
  }
  // The column without a width is the twelfth and takes what the fixed ones leave. The headings
  // below must stay in the order of the cells that ItemRow writes.
  out += "<col></colgroup><tr>";
  for (const std::string& head : {
           base::SayIn(lang, "report.col_picture"),
           base::SayIn(lang, "report.col_crops"),
           base::SayIn(lang, "report.col_class"),
           base::SayIn(lang, "report.col_risk"),
           base::SayIn(lang, "report.col_saved"),
           base::SayIn(lang, "report.col_orig_size"),
           base::SayIn(lang, "report.col_new_size"),
           base::SayIn(lang, "report.col_dimensions"),
           base::SayIn(lang, "report.col_orig_sharpness"),
           base::SayIn(lang, "report.col_new_sharpness"),
           base::SayIn(lang, "report.col_blockiness"),
           base::SayIn(lang, "report.col_reasons"),
       }) {
    fmt::format_to(std::back_inserter(out), "<th>{}</th>", head);
  }
  out += "</tr>";
}

// A row of the full table, and the index of its picture there.
struct Row {
  // Points into PlanResult::items, so the result must outlive the row and its list must not change
  // meanwhile.
  const imgproc::QualityReportItem* item;
  size_t index;
};

void AppendTable(std::string& out, const std::vector<Row>& rows,
                 Pictures pictures, base::Lang lang) {
  AppendTableHead(out, lang);
  for (const Row& row : rows) {
    out += ItemRow(*row.item, lang, RowId(row.index), pictures);
  }
  // The second closing div belongs to the card that the caller opened before the call, so each
  // caller must open exactly one and must not close it itself.
  out += "</table></div></div>";
}

}  // namespace

std::string_view OfficeAppName(std::string_view name) {
  const std::string ext = base::ToLowerASCII(base::ExtensionOf(name));
  const ooxml::PackageKind* kind = ooxml::FindPkgKindByExt(ext);
  // The fallback kind has to be in the package table, because its entry is dereferenced without
  // another check.
  if (kind == nullptr) kind = ooxml::FindPkgKind(ooxml::kFallbackKind);
  return kind->app_name;
}

std::string ImageCell(const imgproc::QualityReportItem& item, base::Lang lang) {
  std::string name = EscapeHTML(item.image_name);
  std::vector<std::string> notes;
  if (item.page > 0) {
    notes.push_back(base::SayIn(lang, "report.page_estimate", item.page));
  }
  if (!item.caption.empty()) {
    // Works on a copy because the item is const. Line feeds become spaces, so "Map\nNorth" reads
    // "Map North", and only then is the text escaped.
    std::string caption = item.caption;
    for (char& c : caption) {
      if (c == '\n') c = ' ';
    }
    notes.push_back(EscapeHTML(caption));
  }
  // Without a page estimate or a caption the cell holds the name alone, with no empty caption
  // block under it.
  if (notes.empty()) return fmt::format("<td class=\"mono\">{}</td>", name);
  return fmt::format("<td class=\"mono\">{}<div class=\"cap\">{}</div></td>",
                     name, fmt::join(notes, " · "));
}

std::string PicturesCell(const imgproc::QualityReportItem& item,
                         base::Lang lang, std::string_view id,
                         Pictures pictures) {
  const imgproc::DetailCrops& c = item.crops;
  // Tested before the mode, so a picture without crops says so in both tables and the attention
  // list never offers a link to a comparison that is not there.
  if (c.Empty()) {
    return fmt::format("<td class=\"detail\">{}</td>",
                       base::SayIn(lang, "report.no_crops"));
  }
  if (pictures == Pictures::kLinked) {
    // Still a cell, so that the columns after it stay under their headings.
    if (id.empty()) return "<td></td>";
    return fmt::format("<td><a class=\"jump\" href=\"#{}\">{}</a></td>",
                       EscapeHTML(id), base::SayIn(lang, "report.see_crops"));
  }
  // One type, width and height serve both crops, so the pair must share format and size. Any
  // format other than PNG is announced as JPEG.
  const std::string_view mime =
      c.format == imgproc::Format::kPng ? "image/png" : "image/jpeg";
  const std::string original_label = base::SayIn(lang, "report.crop_original");
  const std::string result_label = base::SayIn(lang, "report.crop_result");
  std::string cell = "<td><div class=\"pair\">";
  // The pairs hold references, which avoids copying the crop bytes. That is also why the labels
  // are named variables above: they have to live as long as the loop.
  for (const auto& [bytes, label] :
       {std::pair<const std::string&, const std::string&>{c.original,
                                                          original_label},
        {c.result, result_label}}) {
    fmt::format_to(std::back_inserter(cell),
                   "<figure><img alt=\"{}\" width=\"{}\" height=\"{}\" "
                   "src=\"data:{};base64,",
                   label, c.width, c.height, mime);
    // Appended directly between the two formatted pieces, as the encoded picture needs no
    // formatting.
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
  const std::string separator = base::SayIn(lang, "report.reason_separator");
  std::string out;
  for (const base::Phrase& r : reasons) {
    // Puts the separator between reasons and not before the first. The result is not yet escaped;
    // ItemRow escapes the joined text once.
    if (!out.empty()) out += separator;
    out += r.in(lang);
  }
  return out;
}

}  // namespace

std::string ItemRow(const imgproc::QualityReportItem& item, base::Lang lang,
                    std::string_view id, Pictures pictures) {
  std::string id_attr;
  // Only the row that shows the crops gets the id. The attention list passes the same id for its
  // link, and writing it there as well would put a duplicate in the page, with the link leading to
  // its own row.
  if (!id.empty() && pictures == Pictures::kShown) {
    id_attr = fmt::format(" id=\"{}\"", EscapeHTML(id));
  }
  // The arguments follow the column order of AppendTableHead. The cells from ImageCell,
  // PicturesCell and RiskTag are finished HTML and must not be escaped again, while the reasons
  // are plain text and are escaped here. A compression of 37.6 shows as 38%.
  return fmt::format(
      "<tr{} class=\"{}\">{}{}<td>{}</td><td>{}</td><td><b>{:.0f}%</b></td>"
      "<td>{:.0f}KB</td><td>{:.0f}KB</td><td>{}×{} → {}×{}</td>"
      "<td>{:.4f}</td><td>{:.4f}</td><td>{:.2f}</td>"
      "<td class=\"detail\">{}</td></tr>",
      id_attr, RowClass(item.risk), ImageCell(item, lang),
      PicturesCell(item, lang, id, pictures), imgproc::String(item.kind, lang),
      RiskTag(item.risk, lang), item.compress_pct,
      static_cast<double>(item.orig_size) / kBytesPerKB,
      static_cast<double>(item.new_size) / kBytesPerKB, item.orig_w,
      item.orig_h, item.new_w, item.new_h, item.orig_metric.sharpness,
      item.new_metric.sharpness, item.new_metric.blockiness,
      EscapeHTML(JoinReasons(item.reasons, lang)));
}

std::string BuildHTML(const planner::PlanResult& r, base::Lang lang) {
  std::string out;
  size_t crop_bytes = 0;
  for (const auto& item : r.items) {
    crop_bytes += item.crops.original.size() + item.crops.result.size();
  }
  // An estimate to avoid repeated regrowth while large pictures are appended; base64 accounts for
  // the factor 4/3. Ten pictures with 300,000 crop bytes reserve 8192 + 10240 + 400000 + 64 =
  // 418,496 bytes. A low guess costs only a reallocation.
  out.reserve(8192 + 1024 * r.items.size() + crop_bytes / 3 * 4 + 64);
  const std::string title = base::SayIn(lang, "report.title");
  fmt::format_to(std::back_inserter(out),
                 "<!DOCTYPE html><html lang=\"{}\"><head>"
                 "<meta charset=\"UTF-8\">\n<title>{}</title><style>",
                 HTMLLang(lang), title);
  // Appended and not formatted, because fmt would read the braces of the style sheet as
  // replacement fields.
  out += kStyle;
  out += "</style></head><body>";

  std::string source = r.source_name.empty()
                           ? std::string(base::BaseNameOf(r.input_path))
                           : r.source_name;
  std::string_view app = OfficeAppName(source);

  // The page's figures and words: a result that grew says so.
  const bool grew = r.orig_doc_size > 0 && r.new_doc_size > r.orig_doc_size;
  // Converted to int so that std::max gets two arguments of one type. With 3 replaced out of 8 the
  // page says "3 / 8"; with 5 replaced and no stored total it says "5 / 5".
  const int n = static_cast<int>(r.items.size());
  // Pictures of the document: a result made before the count was kept
  // (total_images 0) can only say how many were replaced.
  const int total = std::max(n, r.total_images);
  // `grew` selects both the colour class and the wording of the change, so the two agree. An
  // original size of 0 leaves it false, and the figure then gets the "ok" class.
  fmt::format_to(
      std::back_inserter(out),
      "<h1>📊 {}</h1><div class=\"card\"><div class=\"sum\">\n"
      "<div><b>{}</b>{}</div><div><b>{}</b>{}</div>\n"
      "<div><b class=\"{}\">{}</b>{}</div>"
      "<div><b>{} / {}</b>{}</div>\n"
      "<div><b class=\"ok\">{}</b>{}</div>"
      "<div><b class=\"warn\">{}</b>{}</div>"
      "<div><b class=\"danger\">{}</b>{}</div>\n"
      "</div><div class=\"detail mono\" style=\"margin-top:10px\">{}</div>"
      "</div>",
      title, base::FormatSize(r.orig_doc_size),
      base::SayIn(lang, "report.size_before"), base::FormatSize(r.new_doc_size),
      base::SayIn(lang, "report.size_after"), grew ? "warn" : "ok",
      base::FormatChange(lang, r.orig_doc_size, r.new_doc_size),
      grew ? base::SayIn(lang, "report.change_grew")
           : base::SayIn(lang, "report.change_shrank"),
      n, total, base::SayIn(lang, "report.pictures_replaced"),
      CountAt(r, imgproc::RiskLevel::kOk),
      RiskLabel(imgproc::RiskLevel::kOk, lang),
      CountAt(r, imgproc::RiskLevel::kWarn),
      RiskLabel(imgproc::RiskLevel::kWarn, lang),
      CountAt(r, imgproc::RiskLevel::kDanger),
      RiskLabel(imgproc::RiskLevel::kDanger, lang), EscapeHTML(source));

  // The card is left out entirely when there are no warnings. Each one is put into words first and
  // escaped after that.
  if (!r.warnings.empty()) {
    fmt::format_to(std::back_inserter(out), "<div class=\"card\"><h3>{}</h3>",
                   base::SayIn(lang, "report.warnings_heading"));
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
  // The index 0 is a placeholder until the sort below has settled the order.
  for (const auto& item : r.items) all.push_back({&item, 0});
  // Stable, so pictures of equal rank keep the order they have in the result. Warn a, danger b, ok
  // c, danger d come out as b, d, a, c.
  std::stable_sort(all.begin(), all.end(), [](const Row& a, const Row& b) {
    return RiskRank(a.item->risk) < RiskRank(b.item->risk);
  });
  // Has to run after the sort and before `attention` is filled, since the rows are copied there
  // together with their index. In the example above b, d and a become pic-1, pic-2 and pic-3, and
  // the attention list links to those ids.
  for (size_t i = 0; i < all.size(); ++i) all[i].index = i;
  std::vector<Row> attention;
  for (auto level : {imgproc::RiskLevel::kDanger, imgproc::RiskLevel::kWarn}) {
    for (const Row& row : all) {
      if (row.item->risk == level) attention.push_back(row);
    }
  }
  // Without pictures at risk there is neither heading nor advice. The card opened here is closed
  // by AppendTable.
  if (!attention.empty()) {
    // The advice names the preset as the page shows it.
    fmt::format_to(std::back_inserter(out),
                   "<div class=\"card\"><h3>{}</h3>\n"
                   "<div class=\"detail\" style=\"margin-bottom:6px\">{}</div>",
                   base::SayIn(lang, "report.attention_heading"),
                   base::SayIn(lang, "report.attention_advice", app,
                               base::SayIn(lang, "preset.clarity")));
    AppendTable(out, attention, Pictures::kLinked, lang);
  }

  fmt::format_to(std::back_inserter(out), "<div class=\"card\"><h3>{}</h3>",
                 base::SayIn(lang, "report.all_heading"));
  // Written even when no picture was replaced; the table then consists of its headings.
  AppendTable(out, all, Pictures::kShown, lang);

  fmt::format_to(std::back_inserter(out),
                 "<div class=\"detail\">{}</div>"
                 "<div class=\"detail\" style=\"margin-top:18px\">{}</div>"
                 "</body></html>",
                 base::SayIn(lang, "report.local_only"),
                 base::SayIn(lang, "report.made_by"));
  return out;
}

ReportFile WriteHTML(const planner::PlanResult& result,
                     const std::string& folder, base::Lang lang) {
  ReportFile f;
  // Set before the write, so the caller has the path on failure too. The status keeps its default,
  // which means success, unless the write fails.
  f.path = base::JoinPath(folder, kReportName);
  // Created like the result beside it (0666 less the umask): no more
  // readable to others than the document it describes.
  if (auto st =
          base::WriteFileReplacing(f.path, BuildHTML(result, lang),
                                   base::Say("report.write_failed_otherwise"));
      !st) {
    // Puts the prefix with the path in front of the writer's own message, so the cause of the
    // failure is kept.
    f.status = base::WrapFail(st.error(),
                              base::Say("report.write_failed_prefix", f.path));
  }
  return f;
}

}  // namespace report
