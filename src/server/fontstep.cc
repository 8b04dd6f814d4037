// The font step on finished results and the clean-only job.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/clock.h"
#include "base/files.h"
#include "base/strings.h"
#include "ooxml/cleandeep.h"
#include "ooxml/fonts.h"
#include "server/jobs.h"
#include "server/runlog.h"

namespace server {

// Decides whether embedded fonts are to be removed: "all" removes them in any case, another
// non-empty choice only when AllSystem is set. Without font information, or with an empty choice,
// they stay.
bool fontPolicyApplies(const guiJob& job) {
  return job.fontInfo != nullptr && !job.Fonts.empty() &&
         (job.Fonts == "all" || job.fontInfo->AllSystem);
}

std::string fontNames(const ooxml::FontInfo& info) {
  std::string out;
  for (const ooxml::FontEntry& f : info.Fonts) {
    if (!out.empty()) out += "、";
    out += f.Name;
  }
  return out;
}

// Returns 0 for a failed stat as well as for an empty file, so a caller that divides by the result
// has to check it first.
int64_t fileSizeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// Ends in one of three ways. Without font information nothing is set; when the fonts stay, hint is
// set, with Err filled if the removal failed; when bytes were removed, note and newPath are set. A
// failed removal does not fail the job: newPath stays empty and the caller goes on with
// resultPath.
FontOutcome applyFonts(const guiJob& job, const std::string& resultPath) {
  FontOutcome out;
  if (!job.fontInfo) return out;
  const ooxml::FontInfo& info = *job.fontInfo;
  fontHint hint;
  hint.MB = base::FormatFixed(info.Bytes / 1e6, 1);
  hint.Names = fontNames(info);
  hint.System = info.AllSystem;
  if (!fontPolicyApplies(job)) {
    out.hint = hint;
    return out;
  }
  auto removed = ooxml::RemoveEmbeddedFontsSibling(resultPath);
  if (!removed) {
    logf("任务 {} 移除嵌入字体失败（保留原样）: {}", job.ID,
         removed.error().message());
    hint.Err = removed.error().message();
    out.hint = hint;
    return out;
  }
  if (removed->removed > 0) {
    std::string mb = base::FormatFixed(removed->removed / 1e6, 1);
    logf("任务 {} 已移除嵌入字体: {}，{}MB", job.ID, hint.Names, mb);
    out.note = fmt::format("已移除嵌入字体（{}），省约 {} MB", hint.Names, mb);
    out.newPath = removed->path;
    return out;
  }
  out.hint = hint;
  return out;
}

// Works through the whole job on the calling thread and deletes input on both the failed and the
// finished path. jobsMu is held just for the short record updates, not during the rebuild or the
// font step.
void runCleanJob(guiJob& job, const std::string& input) {
  logf("任务 {} 只清信息模式开始（深度清属性，不压缩图片）", job.ID);
  const bool remove_fonts = fontPolicyApplies(job);
  size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(jobsMu);
    job.Stage = "清除文件信息中…";
    jobRes r;
    r.Preset = remove_fonts ? "移除嵌入字体 + 清文件信息" : "只清文件信息";
    r.Stage = "清除作者/公司/修订记录/rsid/图片元数据…";
    r.Prog = 20;
    job.Results.push_back(std::move(r));
    index = job.Results.size() - 1;
  }
  // Looks the entry up by index on each use, because a pointer kept across the unlocked steps
  // would dangle if Results grew and moved its elements. Call it with jobsMu held.
  auto entry = [&job, index]() -> jobRes* {
    return index < job.Results.size() ? &job.Results[index] : nullptr;
  };

  std::string out = base::JoinPath(job.RootDir, "out");
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  // The mode of a newly created folder depends on the umask, so it is set outright here.
  std::filesystem::permissions(out, std::filesystem::perms(0755), ec);
  std::string ext = job.Ext.empty() ? ".docx" : job.Ext;
  std::string result = base::JoinPath(
      out, fmt::format("{}_已清除信息_{}{}", job.BaseName,
                       base::FormatStamp(base::Now()), ext));
  {
    std::lock_guard<std::mutex> lock(jobsMu);
    if (jobRes* r = entry()) r->Prog = 50;
  }

  if (auto rebuilt = ooxml::RebuildDeep(input, result); !rebuilt) {
    logf("任务 {} 清除失败: {}", job.ID, rebuilt.error().message());
    failAll(job, "清除文件信息失败: " + rebuilt.error().message());
    ::unlink(input.c_str());
    return;
  }

  FontOutcome fonts = applyFonts(job, result);
  std::string final_path = fonts.newPath.empty() ? result : fonts.newPath;
  int64_t new_size = fileSizeOf(final_path);
  // Has to be read before input is unlinked at the end; afterwards the size would come back as 0.
  int64_t old_size = fileSizeOf(input);
  // Percentage saved: 10,000,000 bytes down to 7,500,000 gives (1 - 0.75) * 100 = 25. It is
  // negative when the result grew, and 0 when the old size is unknown or zero, which avoids the
  // division.
  double r = old_size < 1 ? 0
                          : (1 - static_cast<double>(new_size) /
                                     static_cast<double>(old_size)) *
                                100;
  logf("任务 {} 只清信息完成: {}MB → {}MB (缩减↓{}%)", job.ID,
       base::FormatFixed(old_size / 1e6, 1), base::FormatFixed(new_size / 1e6, 1),
       base::FormatFixed(r, 1));
  std::string link =
      "/api/jobs/" + job.ID + "/dl?p=" +
      base::QueryEscape(std::filesystem::path(final_path).filename().string());
  {
    // Link, sizes and Done change under one lock, so a reader holding jobsMu never sees a finished
    // entry without its download link.
    std::lock_guard<std::mutex> lock(jobsMu);
    if (jobRes* e = entry()) {
      e->OrigMB = base::FormatFixed(old_size / 1e6, 1);
      e->NewMB = base::FormatFixed(new_size / 1e6, 1);
      e->Pct = base::FormatFixed(r, 0);
      e->FontNote = fonts.note;
      e->FontHint = fonts.hint;
      e->DlURL = link;
      e->Stage = "完成（文件信息已清除，可直接转发）";
      e->Prog = 100;
      e->Done = true;
    }
    job.Stage = "完成";
    job.Pct = 100;
    job.Done = true;
    job.DoneAt = base::Now();
  }
  ::unlink(input.c_str());
}

}  // namespace server
