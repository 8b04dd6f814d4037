#include "server/jobs.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "server/runlog.h"
#include "server/server.h"
#include "legacyconv/legacyconv.h"

namespace server {

std::mutex jobsMu;
std::map<std::string, std::shared_ptr<guiJob>> jobs;

namespace {

namespace fs = std::filesystem;

constexpr char kJobDirPrefix[] = "papertrim_";
constexpr char kInputName[] = "input.docx";
constexpr size_t kCopyBuffer = 64 * 1024;
// Job folders whose name the clock gave to an older folder are skipped;
// after this many tries the intake gives up.
constexpr int kFolderAttempts = 16;

constexpr char kReadFailed[] = "读取上传内容失败（文件过大或请求异常）: ";
constexpr char kUnsupported[] =
    "仅支持 .docx/.xlsx/.pptx；旧版 .doc/.xls/.ppt "
    "会自动转换（需本机安装 WPS 或 Office）";
constexpr char kEncrypted[] =
    "这个文件无法直接处理：它设置了打开密码（已加密），或是旧版格式被改了扩展名。"
    "请先在 Office/WPS 里取消密码保护、另存为新版格式后再试";
constexpr char kDamaged[] =
    "这个文件已损坏，或不是有效的 Office 文档（可能下载不完整、被改过扩展名）。"
    "请重新获取原文件后再试";

// SHA-256 over streamed bytes.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      ctx_.reset();
    }
  }
  bool ok() const { return ctx_ != nullptr; }
  void Update(const void* p, size_t n) {
    if (ctx_) EVP_DigestUpdate(ctx_.get(), p, n);
  }
  // Lower-case hex, or "" when the digest could not be made.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return "";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::string ErrnoText(int err) { return std::strerror(err); }

void RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Job tasks started by the intake, so that tests can wait for them.
struct JobTasks {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
JobTasks& Tasks() {
  static JobTasks* t = new JobTasks();
  return *t;
}

std::mutex& ConvertMu() {
  static std::mutex mu;
  return mu;
}
ConvertFunc& ConvertHook() {
  static ConvertFunc hook;
  return hook;
}

base::Result<std::string> ConvertLegacy(const std::string& path,
                                        const std::string& ext) {
  ConvertFunc hook;
  {
    std::lock_guard<std::mutex> lock(ConvertMu());
    hook = ConvertHook();
  }
  if (hook) return hook(path, ext);
  return legacyconv::Convert(path, ext);
}

// The extension as Go's filepath.Ext gives it: from the last "." of the
// last "/"-separated element, "" without one.
std::string_view ExtOf(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

// The last element of a "/"-separated name, trailing slashes ignored; "/"
// for a name of slashes only, "." for "".
std::string BaseOf(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return ".";
  if (name == "/") return "/";
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name
                                                     : name.substr(slash + 1));
}

// The target of the form: the number at the start of the value (a decimal
// with optional sign, fraction and exponent); 0 when there is none or it is
// not finite.
double ParseTarget(std::string_view v) {
  v = base::TrimSpace(v);
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    return i - from;
  };
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  size_t whole = digits();
  size_t frac = 0;
  if (i < v.size() && v[i] == '.') {
    ++i;
    frac = digits();
  }
  if (whole + frac == 0) return 0;
  size_t end = i;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    if (digits() > 0) end = i;
  }
  std::string token(v.substr(0, end));
  double d = std::strtod(token.c_str(), nullptr);
  return std::isfinite(d) ? d : 0;
}

// The upload as it streams in: the file part goes to "input.docx" of a new
// job folder and through SHA-256; small fields are kept; other parts are
// read and dropped.
class Upload {
 public:
  Upload(int64_t limit, bool count_body, std::string boundary)
      : limit_(limit), count_body_(count_body), boundary_(std::move(boundary)) {}

  bool OnPart(const httplib::MultipartFormData& part) {
    if (count_body_) {
      // The delimiter line and the part's headers as a form writer sends
      // them, and the line break that ends the part's content.
      counted_ += 2 + boundary_.size() + 2 + 38 + part.name.size() + 2 + 2 + 2;
      if (!part.filename.empty()) counted_ += 13 + part.filename.size();
      if (!part.content_type.empty()) counted_ += 16 + part.content_type.size();
      if (counted_ > limit_) return Refuse(&over_limit_);
    }
    sink_ = Sink::kDiscard;
    if (!part.filename.empty()) {
      if (part.name == "file" && !seen_file_) {
        seen_file_ = true;
        filename_ = part.filename;
        ext_ = base::ToLowerASCII(ExtOf(filename_));
        if (ooxml::PkgKindForExt(ext_) != ooxml::PkgUnknown && MakeJobFile()) {
          sink_ = Sink::kFile;
        }
      }
      return true;
    }
    if (!fields_.contains(part.name)) {
      field_ = &fields_[part.name];
      sink_ = Sink::kField;
    }
    return true;
  }

  bool OnData(const char* p, size_t n) {
    if (count_body_) {
      counted_ += static_cast<int64_t>(n);
      if (counted_ > limit_) return Refuse(&over_limit_);
    }
    switch (sink_) {
      case Sink::kFile:
        if (!base::WriteAll(fd_.get(), std::string_view(p, n))) {
          write_error_ = ErrnoText(errno);
          return false;
        }
        hash_.Update(p, n);
        size_ += static_cast<int64_t>(n);
        return true;
      case Sink::kField:
        if (field_->size() + n > kMaxFormFieldBytes) return Refuse(&field_too_big_);
        field_->append(p, n);
        return true;
      case Sink::kDiscard:
        return true;
    }
    return true;
  }

  // The reason the body was refused while reading, "" if none.
  std::string ReadCause(int library_status) const {
    if (over_limit_ || library_status == 413) {
      return fmt::format("请求体超过 {} 字节的上限", limit_);
    }
    if (field_too_big_) return "表单字段过大";
    return "表单格式错误或上传中断";
  }

  // After the body was read: the intake's refusal, or "" to go on. On a
  // refusal that leaves no job, the folder made for it is removed.
  std::string Finish(bool read_ok, int library_status) {
    if (!write_error_.empty()) {
      fd_.reset();
      return "保存上传文件失败: " + write_error_;
    }
    if (!read_ok || over_limit_ || field_too_big_) {
      DropFolder();
      return kReadFailed + ReadCause(library_status);
    }
    if (!seen_file_) return "未收到文件: 表单里没有名为 file 的文件";
    if (ooxml::PkgKindForExt(ext_) == ooxml::PkgUnknown) return kUnsupported;
    if (!folder_error_.empty()) return folder_error_;
    if (!create_error_.empty()) return create_error_;
    int fd = fd_.release();
    if (::close(fd) != 0) return "保存上传文件失败: " + ErrnoText(errno);
    key_ = hash_.Hex();
    return "";
  }

  // The value of a form field ("" when absent).
  std::string Field(const std::string& name) const {
    auto it = fields_.find(name);
    return it == fields_.end() ? "" : it->second;
  }
  bool HasField(const std::string& name) const { return fields_.contains(name); }

  const std::string& filename() const { return filename_; }
  const std::string& ext() const { return ext_; }
  const std::string& id() const { return id_; }
  const std::string& root() const { return root_; }
  std::string input() const { return base::JoinPath(root_, kInputName); }
  const std::string& key() const { return key_; }
  int64_t size() const { return size_; }

 private:
  enum class Sink { kDiscard, kFile, kField };

  bool Refuse(bool* flag) {
    *flag = true;
    return false;
  }

  bool MakeJobFile() {
    std::string tmp = base::TempDir();
    std::error_code ec;
    fs::create_directories(tmp, ec);
    for (int attempt = 0; attempt < kFolderAttempts && root_.empty(); ++attempt) {
      std::string id = newJobID();
      std::string root = base::JoinPath(tmp, kJobDirPrefix + id);
      if (::mkdir(root.c_str(), 0755) == 0) {
        id_ = id;
        root_ = root;
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (root_.empty()) {
      folder_error_ = "创建临时目录失败";
      return false;
    }
    int fd = ::open(input().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      create_error_ = "保存上传文件失败";
      return false;
    }
    fd_.reset(fd);
    return true;
  }

  void DropFolder() {
    fd_.reset();
    if (!root_.empty()) RemoveAll(root_);
  }

  const int64_t limit_;
  const bool count_body_;
  const std::string boundary_;
  int64_t counted_ = 0;
  bool over_limit_ = false;
  bool field_too_big_ = false;

  Sink sink_ = Sink::kDiscard;
  std::map<std::string, std::string> fields_;
  std::string* field_ = nullptr;

  bool seen_file_ = false;
  std::string filename_, ext_;
  std::string id_, root_;
  std::string folder_error_, create_error_, write_error_;
  base::UniqueFd fd_;
  Sha256 hash_;
  int64_t size_ = 0;
  std::string key_;
};

// The boundary parameter of a multipart Content-Type, quotes removed.
std::string BoundaryOf(const std::string& content_type) {
  std::string lower = base::ToLowerASCII(content_type);
  size_t at = lower.find("boundary=");
  if (at == std::string::npos) return "";
  std::string b = content_type.substr(at + 9);
  size_t semi = b.find(';');
  if (semi != std::string::npos) b.resize(semi);
  b = std::string(base::TrimSpace(b));
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') {
    b = b.substr(1, b.size() - 2);
  }
  return b;
}

void StartJobTask(std::shared_ptr<guiJob> job, std::string input,
                  std::string key, std::string mode, bool force,
                  double target) {
  {
    std::lock_guard<std::mutex> lock(Tasks().mu);
    ++Tasks().running;
  }
  auto finished = [] {
    std::lock_guard<std::mutex> lock(Tasks().mu);
    --Tasks().running;
    Tasks().cv.notify_all();
  };
  try {
    std::thread([job, input = std::move(input), key = std::move(key),
                 mode = std::move(mode), force, target, finished] {
      runJob(job, input, key, mode, force, target);
      finished();
    }).detach();
  } catch (const std::exception& e) {
    // No thread to run on (the system's limit): the job ends at once.
    finished();
    failAll(*job, std::string("内部异常: ") + e.what());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Records as JSON.

base::OrderedJson fontHintJson(const fontHint& h) {
  base::OrderedJson j = base::OrderedJson::object();
  j["mb"] = h.MB;
  j["names"] = h.Names;
  j["system"] = h.System;
  if (!h.Err.empty()) j["err"] = h.Err;
  return j;
}

base::OrderedJson jobResJson(const jobRes& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["preset"] = r.Preset;
  j["origMB"] = r.OrigMB;
  j["newMB"] = r.NewMB;
  j["pct"] = r.Pct;
  j["danger"] = r.Danger;
  if (!r.Warns.empty()) j["warns"] = r.Warns;
  j["dlUrl"] = r.DlURL;
  j["reportUrl"] = r.ReportURL;
  if (!r.Stage.empty()) j["stage"] = r.Stage;
  j["prog"] = r.Prog;
  j["done"] = r.Done;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.NoImages) j["noImages"] = true;
  if (!r.FontNote.empty()) j["fontNote"] = r.FontNote;
  if (r.FontHint) j["fontHint"] = fontHintJson(*r.FontHint);
  return j;
}

std::string jobStatusJson(const guiJob& job) {
  // The keys in byte order, as a map-built object prints them.
  base::OrderedJson j = base::OrderedJson::object();
  j["baseName"] = job.BaseName;
  j["done"] = job.Done;
  j["error"] = job.Error;
  j["pct"] = job.Pct;
  j["preparePct"] = job.PreparePct;
  j["prepareStage"] = job.PrepareStage;
  if (job.Results.empty()) {
    j["results"] = nullptr;
  } else {
    base::OrderedJson results = base::OrderedJson::array();
    for (const jobRes& r : job.Results) results.push_back(jobResJson(r));
    j["results"] = std::move(results);
  }
  j["stage"] = job.Stage;
  return base::EncodeJson(j);
}

// ---------------------------------------------------------------------------
// Small file helpers.

std::string readFileHead(const std::string& path, size_t n) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd.get(), out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

base::Status moveFile(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Fail("open {}: {}", src, ErrnoText(errno));
  int out_fd =
      ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out_fd < 0) return base::Fail("open {}: {}", dst, ErrnoText(errno));
  base::UniqueFd out(out_fd);
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("read {}: {}", src, ErrnoText(errno));
    if (n == 0) break;
    if (!base::WriteAll(out.get(), std::string_view(buf.data(), n))) {
      return base::Fail("write {}: {}", dst, ErrnoText(errno));
    }
  }
  if (::close(out.release()) != 0) {
    return base::Fail("close {}: {}", dst, ErrnoText(errno));
  }
  in.reset();
  if (::unlink(src.c_str()) != 0) {
    return base::Fail("remove {}: {}", src, ErrnoText(errno));
  }
  return {};
}

base::Result<std::string> fileSha256(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail("open {}: {}", path, ErrnoText(errno));
  Sha256 hash;
  if (!hash.ok()) return base::Fail("SHA-256 不可用");
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("read {}: {}", path, ErrnoText(errno));
    if (n == 0) break;
    hash.Update(buf.data(), static_cast<size_t>(n));
  }
  std::string hex = hash.Hex();
  if (hex.empty()) return base::Fail("SHA-256 不可用");
  return hex;
}

std::string pkgKindExt(ooxml::PkgKind kind) {
  switch (kind) {
    case ooxml::PkgExcel: return ".xlsx";
    case ooxml::PkgPowerPoint: return ".pptx";
    default: return ".docx";
  }
}

std::string newJobID() {
  // The clock alone can repeat (two uploads in one tick, a clock set back):
  // never issue a value at or below the last one.
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    base::Now().time_since_epoch())
                    .count();
  int64_t prev = last.load();
  int64_t next = 0;
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return fmt::format("j{}", next);
}

void SetConvertLegacy(ConvertFunc convert) {
  std::lock_guard<std::mutex> lock(ConvertMu());
  ConvertHook() = std::move(convert);
}

// ---------------------------------------------------------------------------
// Intake.

void compressMethodGuard(const httplib::Request&, httplib::Response& res) {
  plainError(res, 405, "POST only");
}

void handleCompress(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
  const int64_t limit = kMaxUploadBytes;
  // With a Content-Length the library itself refuses bodies over the limit
  // (set_payload_max_length); a chunked body is counted here.
  const bool count_body = !req.has_header("Content-Length");

  if (!req.is_multipart_form_data()) {
    int64_t drained = 0;
    reader([&](const char*, size_t n) {
      drained += static_cast<int64_t>(n);
      return drained <= limit;
    });
    jsonErr(res, std::string(kReadFailed) + "请求不是 multipart/form-data 表单");
    return;
  }

  Upload up(limit, count_body, BoundaryOf(req.get_header_value("Content-Type")));
  bool read_ok = reader(
      [&up](const httplib::MultipartFormData& part) { return up.OnPart(part); },
      [&up](const char* p, size_t n) { return up.OnData(p, n); });
  std::string refusal = up.Finish(read_ok, res.status);
  if (!refusal.empty()) {
    jsonErr(res, refusal);
    return;
  }

  auto value = [&](const std::string& name) {
    if (up.HasField(name)) return up.Field(name);
    return req.get_param_value(name);  // the query, as a form parser merges it
  };
  std::string mode = value("mode");
  if (mode.empty()) mode = "all";
  double target = ParseTarget(value("target"));
  bool force = value("force") == "1";
  std::string fonts = value("fonts");
  if (fonts != "auto" && fonts != "all") fonts.clear();

  const std::string& id = up.id();
  const std::string& root = up.root();
  logf("收到任务: {} ({}MB, mode={}, target={}MB, force={}, job={})",
       up.filename(), base::FormatFixed(up.size() / 1e6, 1), mode,
       base::FormatFixed(target, 0), base::FormatBool(force), id);

  std::string work = up.input();
  std::string ext = up.ext();
  std::string key = up.key();

  if (auto successor = legacyconv::LegacyExt(ext)) {
    std::string new_ext(*successor);
    if (legacyconv::IsLegacyOLE(readFileHead(work, 8))) {
      logf("任务 {} 检测到旧版{}（OLE），开始自动转换为{}", id, ext, new_ext);
      auto converted = ConvertLegacy(work, ext);
      if (!converted) {
        RemoveAll(root);
        jsonErr(res, "旧版 " + ext + " 自动转换失败：" + converted.error().message());
        return;
      }
      std::string conv_dir = fs::path(*converted).parent_path().string();
      std::string dst = base::JoinPath(root, "input_legacy" + new_ext);
      if (auto moved = moveFile(*converted, dst); !moved) {
        if (!conv_dir.empty()) RemoveAll(conv_dir);
        RemoveAll(root);
        jsonErr(res, "转换产物保存失败: " + moved.error().message());
        return;
      }
      if (!conv_dir.empty()) RemoveAll(conv_dir);
      ::unlink(work.c_str());
      if (auto sum = fileSha256(dst)) key = *sum;
      logf("任务 {} 旧版转换完成 → {}", id, BaseOf(dst));
      work = dst;
      ext = new_ext;
    } else if (ooxml::PkgKind kind = ooxml::DetectPkgKind(work);
               kind != ooxml::PkgUnknown) {
      std::string as = pkgKindExt(kind);
      logf("任务 {} 扩展名为{}但内容是OOXML，按{}处理", id, ext, as);
      ext = as;
    }
  }

  std::string head = readFileHead(work, 8);
  if (head.size() < 2 || !head.starts_with("PK")) {
    RemoveAll(root);
    jsonErr(res, legacyconv::IsLegacyOLE(head) ? kEncrypted : kDamaged);
    return;
  }

  auto job = std::make_shared<guiJob>();
  job->ID = id;
  job->Stage = "排队中…";
  job->StartedAt = base::Now();
  std::string base_name = BaseOf(up.filename());
  std::string_view sent_ext = ExtOf(up.filename());
  if (base_name.ends_with(sent_ext)) {
    base_name.resize(base_name.size() - sent_ext.size());
  }
  job->BaseName = base_name;
  job->RootDir = root;
  job->Ext = ext;
  job->Fonts = fonts;
  if (auto info = ooxml::DetectEmbeddedFonts(work); info && info->has_value()) {
    job->fontInfo = std::make_shared<const ooxml::FontInfo>(std::move(**info));
  }
  {
    std::lock_guard<std::mutex> lock(jobsMu);
    jobs[id] = job;
  }
  StartJobTask(job, work, key, mode, force, target);

  res.status = 200;
  res.set_content("{\"ok\":true,\"id\":\"" + id + "\"}", "application/json");
}

// ---------------------------------------------------------------------------
// Store upkeep and failure marking.

void cleanupOldJobs() {
  base::TimePoint now = base::Now();
  std::lock_guard<std::mutex> lock(jobsMu);
  for (auto it = jobs.begin(); it != jobs.end();) {
    const guiJob& job = *it->second;
    bool expired = false;
    if (job.Done) {
      base::TimePoint ended = job.DoneAt.value_or(job.StartedAt);
      expired = now - ended > kDoneJobTTL;
    } else {
      expired = now - job.StartedAt > kUnfinishedJobTTL;
    }
    if (!expired) {
      ++it;
      continue;
    }
    RemoveAll(job.RootDir);
    it = jobs.erase(it);
  }
}

void cleanupOrphanJobs() {
  std::string tmp = base::TempDir();
  struct Candidate {
    std::string name;
    std::string path;
  };
  std::vector<Candidate> candidates;
  {
    std::error_code ec;
    fs::directory_iterator dir(tmp, ec);
    if (ec) return;
    const std::string prefix = std::string(kJobDirPrefix) + "j";
    for (const auto& entry : dir) {
      std::string name = entry.path().filename().string();
      std::error_code type_ec;
      if (!name.starts_with(prefix) || !entry.is_directory(type_ec) ||
          entry.is_symlink(type_ec)) {
        continue;
      }
      candidates.push_back({name, entry.path().string()});
    }
  }
  base::TimePoint now = base::Now();
  std::lock_guard<std::mutex> lock(jobsMu);
  for (const Candidate& c : candidates) {
    std::string id = c.name.substr(std::strlen(kJobDirPrefix));
    if (jobs.contains(id)) continue;
    struct stat st{};
    if (::lstat(c.path.c_str(), &st) != 0) continue;
    auto mtime = base::TimePoint(std::chrono::duration_cast<base::Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) +
        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - mtime > kOrphanJobTTL) RemoveAll(c.path);
  }
}

int activeJobCount() {
  std::lock_guard<std::mutex> lock(jobsMu);
  int n = 0;
  for (const auto& [id, job] : jobs) {
    if (!job->Done) ++n;
  }
  return n;
}

void markJobFailed(guiJob& job, const std::string& msg) {
  for (jobRes& r : job.Results) {
    r.Stage = "失败";
    r.Error = msg;
    r.Done = true;
    r.Prog = 100;
  }
  job.Error = msg;
  job.Stage = "失败";
  job.Pct = 100;
  job.Done = true;
  job.DoneAt = base::Now();
}

void failAll(guiJob& job, const std::string& msg) {
  logf("任务 {} 整体失败: {}", job.ID, msg);
  std::lock_guard<std::mutex> lock(jobsMu);
  markJobFailed(job, msg);
}

void failAllNoBlock(guiJob& job, const std::string& msg) {
  logf("任务 {} 整体失败（兜底）: {}", job.ID, msg);
  std::unique_lock<std::mutex> lock(jobsMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    logf("任务 {} 状态锁被占用，跳过状态写入", job.ID);
    return;
  }
  markJobFailed(job, msg);
}

// ---------------------------------------------------------------------------
// Tests.

std::shared_ptr<guiJob> findJobForTesting(const std::string& id) {
  std::lock_guard<std::mutex> lock(jobsMu);
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : it->second;
}

bool WaitJobsIdleForTesting(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(Tasks().mu);
  return Tasks().cv.wait_for(lock, timeout, [] { return Tasks().running == 0; });
}

void ResetJobsForTesting() {
  WaitJobsIdleForTesting(std::chrono::minutes(2));
  {
    std::lock_guard<std::mutex> lock(jobsMu);
    jobs.clear();
  }
  SetConvertLegacy(nullptr);
  SetPresetTaskHookForTesting(nullptr);
}

}  // namespace server
