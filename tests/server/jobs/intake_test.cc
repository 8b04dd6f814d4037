// The intake over a real socket: refusals with their exact messages, the
// upload limit on both kinds of body, legacy and misnamed files, and what
// a job is registered with.

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "jobs_testing.h"
#include "legacyconv/legacyconv.h"
#include "testing/ole.h"

namespace server {
namespace {

using jobs_testing::JobFolders;
using jobs_testing::JobsTest;
using jobs_testing::kBoundary;
using jobs_testing::ParseJson;
using jobs_testing::Part;
using jobs_testing::PostParts;
using jobs_testing::Upload;
using testing_util::HttpReply;

constexpr char kReadFailed[] = "读取上传内容失败（文件过大或请求异常）: ";
constexpr char kUnsupported[] =
    "仅支持 Word/Excel/PowerPoint 文档（.docx/.xlsx/.pptx 及启用宏的、"
    "模板格式）；旧版 .doc/.xls/.ppt 会用本机的 LibreOffice 自动转换";
constexpr char kPassword[] =
    "这个文件设置了打开密码，无法处理。请先在 Office 或 WPS 中取消密码后再试";
constexpr char kEncrypted[] =
    "这个文件无法直接处理：它设置了打开密码（已加密），或是旧版格式被改了扩展名"
    "。"
    "请先在 Office/WPS 里取消密码保护、另存为新版格式后再试";
constexpr char kDamaged[] =
    "这个文件已损坏，或不是有效的 Office 文档（可能下载不完整、被改过扩展名）。"
    "请重新获取原文件后再试";
constexpr char kMacConvert[] =
    "当前系统不支持旧版 Office 格式自动转换，请用 WPS 或 Office "
    "手动另存为新格式后重试";

// The accepted kinds as English readers are told them, before the clause
// on legacy files that the converter's state decides.
constexpr char kUnsupportedEnglish[] =
    "Only Word, Excel and PowerPoint documents are supported "
    "(.docx/.xlsx/.pptx and their macro-enabled and template forms); legacy "
    ".doc/.xls/.ppt files ";
// That clause in English, whether the converter's module gives it as a
// Phrase or in words that are the same in every language (one of the two
// is unused).
[[maybe_unused]] std::string InEnglish(const base::Phrase& text) {
  return text.in(base::Lang::kEn);
}
[[maybe_unused]] std::string InEnglish(std::string_view text) {
  return std::string(text);
}

std::string JsonError(const std::string& message) {
  return "{\"ok\":false,\"error\":" + base::Quote(message) + "}";
}

class IntakeTest : public JobsTest {};

// PATH holds only `dir`, where an executable "soffice" runs `script`, while
// it lives: the service's texts and its converter see that LibreOffice.
class ScopedFakeOffice {
 public:
  ScopedFakeOffice(const std::string& dir, const std::string& script) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/soffice") << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(dir + "/soffice",
                                 std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    old_ = old != nullptr ? old : "";
    ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  }
  ~ScopedFakeOffice() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST_F(IntakeTest, Refusals) {
  ScopedFakeOffice office(tmp_.path() + "/office", "exit 1");
  const std::string small_docx = CorpusBytes("docx/poi_56392.docx");
  // The platform's converter where conversion is not available.
  JobOptions jobs;
  jobs.convert_legacy = [](const std::string&,
                           const std::string&) -> base::Result<std::string> {
    return base::Fail("{}", kMacConvert);
  };
  StartServer(std::move(jobs));
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::function<HttpReply()> send;
    int status;
    std::string body;
  } cases[] = {
      {"GET",
       [&] {
         return testing_util::Request(port_, "GET", "/api/compress", host);
       },
       405, "POST only\n"},
      {"PUT with a body",
       [&] {
         return testing_util::Request(port_, "PUT", "/api/compress", host, "x");
       },
       405, "POST only\n"},
      {"not a multipart form",
       [&] {
         return testing_util::Request(port_, "POST", "/api/compress", host,
                                      "file=a.docx");
       },
       200,
       JsonError(std::string(kReadFailed) +
                 "请求不是 multipart/form-data 表单")},
      {"not a multipart form, asked in English",
       [&] {
         return testing_util::Request(port_, "POST", "/api/compress?lang=en",
                                      host, "file=a.docx");
       },
       200,
       JsonError("Could not read the upload (too large, or the request broke "
                 "off): the request is not a multipart/form-data form")},
      {"form cut off before its end",
       [&] {
         std::string body =
             jobs_testing::MultipartBody({{"file", "a.docx", small_docx}});
         body.resize(body.size() - 10);
         return testing_util::RawHttp(
             port_,
             jobs_testing::MultipartHead(
                 port_, "POST",
                 "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                 body);
       },
       200, JsonError(std::string(kReadFailed) + "表单格式错误或上传中断")},
      {"no file part",
       [&] {
         return PostParts(port_, {{"mode", "", "all"}});
       },
       200, JsonError("未收到文件: 表单里没有名为 file 的文件")},
      {"file part without a file name",
       [&] {
         return PostParts(port_, {{"file", "", small_docx}});
       },
       200, JsonError("未收到文件: 表单里没有名为 file 的文件")},
      {"text extension", [&] { return Upload(port_, "notes.txt", small_docx); },
       200, JsonError(kUnsupported)},
      {"text extension, asked in English",
       [&] {
         return Upload(port_, "notes.txt", small_docx, {},
                       "/api/compress?lang=en");
       },
       200,
       JsonError(kUnsupportedEnglish + InEnglish(legacyconv::LegacyNote(
                                           legacyconv::FindConverter())))},
      {"text extension, asked in Chinese",
       [&] {
         return Upload(port_, "notes.txt", small_docx, {},
                       "/api/compress?lang=zh");
       },
       200, JsonError(kUnsupported)},
      {"no extension", [&] { return Upload(port_, "report", small_docx); }, 200,
       JsonError(kUnsupported)},
      {"dot in a folder name only",
       [&] { return Upload(port_, "v1.2/report", small_docx); }, 200,
       JsonError(kUnsupported)},
      {"legacy .doc (OLE), conversion unavailable",
       [&] {
         return Upload(port_, "合同.doc",
                       CorpusBytes("legacy/formatcorpus_lorem-ipsum.doc"));
       },
       200, JsonError(std::string("旧版 .doc 自动转换失败：") + kMacConvert)},
      {"legacy .ppt (OLE), conversion unavailable",
       [&] {
         return Upload(port_, "deck.PPT", CorpusBytes("legacy/poi_56260.ppt"));
       },
       200, JsonError(std::string("旧版 .ppt 自动转换失败：") + kMacConvert)},
      {"password .xls, refused before conversion",
       [&] {
         return Upload(port_, "账目.xls",
                       testing_util::MakeOleFile(
                           {{"Workbook", testing_util::WorkbookStream(true)}}));
       },
       200, JsonError(kPassword)},
      {"encrypted .docx (agile)",
       [&] {
         return Upload(port_, "secret.docx",
                       CorpusBytes("legacy/poi_protected_agile.docx"));
       },
       200, JsonError(kEncrypted)},
      {"encrypted .xlsx",
       [&] {
         return Upload(port_, "book.xlsx",
                       CorpusBytes("legacy/excelize_encryptAES.xlsx"));
       },
       200, JsonError(kEncrypted)},
      {"legacy .doc renamed .docx",
       [&] {
         return Upload(port_, "old.docx",
                       CorpusBytes("legacy/poi_testPictures.doc"));
       },
       200, JsonError(kEncrypted)},
      {"owner lock file",
       [&] {
         return Upload(port_, "~$book.xlsx",
                       CorpusBytes("broken/closedxml_~$LoadPivotTables.xlsx"));
       },
       200, JsonError(kDamaged)},
      {"one byte", [&] { return Upload(port_, "a.xlsx", "P"); }, 200,
       JsonError(kDamaged)},
      {"one byte, asked in English",
       [&] {
         return Upload(port_, "a.xlsx", "P", {}, "/api/compress?lang=en");
       },
       200,
       JsonError("This file is damaged or not a valid Office document "
                 "(perhaps an incomplete download, or a changed extension). "
                 "Get the original file again and retry")},
      {"empty file", [&] { return Upload(port_, "a.docx", ""); }, 200,
       JsonError(kDamaged)},
      {"text named .pptx",
       [&] { return Upload(port_, "slides.pptx", "hello, world"); }, 200,
       JsonError(kDamaged)},
  };
  for (const Case& c : cases) {
    HttpReply r = c.send();
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw;
    EXPECT_EQ(r.body, c.body) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
    }
    // No refusal leaves a job or a folder behind.
    EXPECT_TRUE(JobFolders(base::StateDirPath()).empty()) << c.name;
    EXPECT_EQ(server_->ActiveJobs(), 0) << c.name;
  }
  EXPECT_EQ(Store().Count(), 0u);
  EXPECT_TRUE(LogHas("检测到旧版.doc（OLE），开始自动转换为.docx"));
}

// A file that does not fit on the disk is refused, and what was written of
// it goes with its folder, so that the next upload finds the space again.
// A file-size limit on the process stands for the full disk.
// The user reads why in plain words; the system's own goes to the run log.
TEST_F(IntakeTest, AnUploadThatDoesNotFitLeavesNothing) {
  HttpReply r;
  {
    testing_util::ScopedFileSizeLimit full(256 * 1024);
    r = jobs_testing::Upload(port_, "大.docx", std::string(1 << 20, 'x'));
  }
  EXPECT_NE(r.body.find("\"保存上传文件失败: 磁盘空间不足，请清理磁盘后重试\""),
            std::string::npos)
      << r.raw;
  EXPECT_TRUE(
      LogHas("保存上传文件失败: 磁盘空间不足 (write upload: File too large)"));
  EXPECT_TRUE(JobFolders(base::StateDirPath()).empty());
  EXPECT_EQ(Store().Count(), 0u);

  // Asked in English, the reply and the log line are English alike.
  {
    testing_util::ScopedFileSizeLimit full(256 * 1024);
    r = jobs_testing::Upload(port_, "big.docx", std::string(1 << 20, 'x'), {},
                             "/api/compress?lang=en");
  }
  EXPECT_EQ(r.body,
            "{\"ok\":false,\"error\":\"Could not save the upload: The disk is "
            "full. Free up some disk space and try again\"}");
  EXPECT_TRUE(LogHas(
      "Could not save the upload: The disk is full (write upload: File too "
      "large)"));
  EXPECT_TRUE(JobFolders(base::StateDirPath()).empty());
}

// A body of exactly the limit (multipart framing included) is read; one
// byte more is refused, with a Content-Length as with a chunked body. The
// padding goes into a second file part that the intake reads and drops.
TEST_F(IntakeTest, UploadLimit) {
  const std::string docx = CorpusBytes("docx/poi_56392.docx");
  const std::string head_file =
      std::string("--") + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"a.docx\"\r\n\r\n" +
      docx + "\r\n";
  const std::string head_mode =
      std::string("--") + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\n"
      "clean\r\n";
  const std::string head_pad =
      std::string("--") + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"pad\"; "
      "filename=\"pad.bin\"\r\n\r\n";
  const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  const int64_t fixed = static_cast<int64_t>(
      head_file.size() + head_mode.size() + head_pad.size() + tail.size());
  const std::string piece(1 << 20, 'x');

  // Streams the body with `pad` padding bytes, with a Content-Length or
  // chunked.
  auto send = [&](int64_t pad, bool chunked) {
    int64_t left = pad;
    int stage = 0;
    auto next = [&](std::string& out) {
      std::string data;
      if (stage == 0) {
        data = head_file + head_mode + head_pad;
        stage = 1;
      } else if (stage == 1 && left > 0) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, piece.size()));
        data.assign(piece, 0, n);
        left -= static_cast<int64_t>(n);
      } else if (stage == 1) {
        data = tail;
        stage = 2;
      } else if (stage == 2 && chunked) {
        out = "0\r\n\r\n";
        stage = 3;
        return true;
      } else {
        return false;
      }
      out = chunked ? fmt::format("{:x}\r\n{}\r\n", data.size(), data) : data;
      return true;
    };
    std::string length =
        chunked ? "Transfer-Encoding: chunked\r\n"
                : "Content-Length: " + std::to_string(fixed + pad) + "\r\n";
    return jobs_testing::ParseReply(jobs_testing::StreamRequest(
        port_, jobs_testing::MultipartHead(port_, "POST", length), next));
  };

  const int64_t exact = kMaxUploadBytes - fixed;
  HttpReply ok = send(exact, false);
  base::Json j = ParseJson(ok.body);
  ASSERT_TRUE(j.is_object() && j.value("ok", false)) << ok.raw.substr(0, 500);
  WaitDone(j.value("id", ""));

  const std::string too_large =
      JsonError(std::string(kReadFailed) + "请求体超过 629145600 字节的上限");
  HttpReply over = send(exact + 1, false);
  EXPECT_EQ(over.body, too_large);
  // A chunked body carries no length: the intake counts it itself and stops
  // reading at the limit.
  HttpReply chunked = send(exact + (64 << 20), true);
  EXPECT_EQ(chunked.body, too_large) << chunked.raw.substr(0, 500);
  EXPECT_EQ(JobFolders(base::StateDirPath()).size(), 1u);  // the accepted job's
}

// A Word package under a legacy name is processed as what it is.
TEST_F(IntakeTest, MisnamedPackage) {
  std::string id = Submit("报告.doc", CorpusBytes("docx/poi_56392.docx"),
                          {{"mode", "clean"}});
  ASSERT_FALSE(id.empty());
  base::Json st = WaitDone(id);
  EXPECT_EQ(st["error"], "");
  EXPECT_EQ(st["baseName"], "报告");
  EXPECT_TRUE(LogHas("任务 " + id + " 扩展名为.doc但内容是OOXML，按.docx处理"));
  auto job = FindJob(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->ext, ".docx");
  // The upload was kept under the extension of what it is, and removed at
  // the end.
  EXPECT_TRUE(LogHas("收到任务: 报告.doc"));
  EXPECT_FALSE(std::filesystem::exists(job->root_dir + "/input.doc"));
  EXPECT_FALSE(std::filesystem::exists(job->root_dir + "/input.docx"));
  // The result carries the extension of what the file really is.
  EXPECT_NE(st["results"][0]["dlUrl"].get<std::string>().find(".docx"),
            std::string::npos);
}

// A legacy file that the hook converts: the job works on the converted
// package and the converter's folder is removed.
TEST_F(IntakeTest, LegacyConversion) {
  const std::string converted_src = Corpus("docx/poi_56392.docx");
  const std::string conv_dir = tmp_.path() + "/converter";
  std::string seen_ext, seen_path;
  JobOptions jobs;
  jobs.convert_legacy =
      [&](const std::string& path,
          const std::string& ext) -> base::Result<std::string> {
    seen_ext = ext;
    seen_path = path;
    std::filesystem::create_directories(conv_dir);
    std::filesystem::copy_file(converted_src, conv_dir + "/x.docx");
    return conv_dir + "/x.docx";
  };
  StartServer(std::move(jobs));
  std::string id =
      Submit("旧合同.DOC", CorpusBytes("legacy/formatcorpus_lorem-ipsum.doc"),
             {{"mode", "clean"}});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(seen_ext, ".doc");
  // The upload was saved under the extension of its name.
  EXPECT_TRUE(seen_path.ends_with("/input.doc")) << seen_path;
  EXPECT_FALSE(std::filesystem::exists(conv_dir));
  base::Json st = WaitDone(id);
  EXPECT_EQ(st["error"], "");
  EXPECT_EQ(st["baseName"], "旧合同");
  EXPECT_TRUE(LogHas("任务 " + id + " 旧版转换完成 → input_legacy.docx"));
  auto job = FindJob(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->ext, ".docx");
  // The upload and the converted input are gone once the job ended.
  EXPECT_FALSE(std::filesystem::exists(job->root_dir + "/input.doc"));
  EXPECT_FALSE(std::filesystem::exists(job->root_dir + "/input_legacy.docx"));
}

// LibreOffice that prints its usual noise and makes nothing: the user reads a
// plain sentence, the run log keeps what it printed, and its folder is gone.
TEST_F(IntakeTest, AFailedConversionSaysItPlainly) {
  ScopedFakeOffice office(
      tmp_.path() + "/office",
      "echo 'Warning: failed to launch javaldx - java may not function "
      "correctly' >&2; exit 0");
  HttpReply r = Upload(port_, "合同.doc",
                       CorpusBytes("legacy/formatcorpus_lorem-ipsum.doc"));
  EXPECT_EQ(r.body,
            JsonError("旧版 .doc 自动转换失败：LibreOffice "
                      "未能打开这个文件，它可能已损坏。可以在 Office 或 WPS "
                      "中另存为 .docx 后再试"));
  EXPECT_TRUE(
      LogHas("旧版转换失败: soffice 未生成.docx文件: Warning: failed to "
             "launch javaldx"));
  for (const auto& e :
       std::filesystem::directory_iterator(base::StateDirPath())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("papertrim_legacy_"))
        << e.path();
  }
  EXPECT_TRUE(JobFolders(base::StateDirPath()).empty());
}

// The converter runs one conversion at a time; an upload waits for its
// turn a bounded time and is then refused with a message.
TEST_F(IntakeTest, OneLegacyConversionAtATime) {
  const std::string converted_src = Corpus("docx/poi_56392.docx");
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  const std::string dir = tmp_.path();
  JobOptions jobs;
  jobs.convert_wait = std::chrono::milliseconds(1500);
  jobs.convert_legacy = [=](const std::string&,
                            const std::string&) -> base::Result<std::string> {
    const int n = ++*running;
    *most = std::max(most->load(), n);
    const std::string out =
        dir + "/conv" + std::to_string(++*calls) + "/x.docx";
    std::filesystem::create_directories(
        std::filesystem::path(out).parent_path());
    std::filesystem::copy_file(converted_src, out);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    --*running;
    return out;
  };
  StartServer(std::move(jobs));
  const std::string doc = CorpusBytes("legacy/formatcorpus_lorem-ipsum.doc");
  std::vector<std::string> bodies(3);
  std::vector<std::thread> uploads;
  for (int i = 0; i < 3; ++i) {
    uploads.emplace_back([&, i] {
      bodies[i] = Upload(port_, "旧" + std::to_string(i) + ".doc", doc,
                         {{"mode", "clean"}})
                      .body;
    });
  }
  for (std::thread& t : uploads) t.join();
  EXPECT_EQ(*most, 1);
  EXPECT_EQ(*calls, 2);
  int accepted = 0, refused = 0;
  for (const std::string& body : bodies) {
    if (body.find("\"ok\":true") != std::string::npos) ++accepted;
    if (body.find(
            "旧版 .doc 自动转换失败：等待其他旧版文件转换超时，请稍后再试") !=
        std::string::npos) {
      ++refused;
    }
  }
  EXPECT_EQ(accepted, 2) << bodies[0] << bodies[1] << bodies[2];
  EXPECT_EQ(refused, 1);
}

// What the log and the record keep of the form.
TEST_F(IntakeTest, FormValues) {
  std::string data = CorpusBytes("docx/poi_56392.docx");
  std::string id = Submit("报告.DOCX", data,
                          {{"mode", "clean"},
                           {"target", "12.5abc"},
                           {"force", "true"},
                           {"fonts", "everything"}});
  ASSERT_FALSE(id.empty());
  WaitDone(id);
  EXPECT_TRUE(
      LogHas(fmt::format("收到任务: 报告.DOCX (0.0MB, mode=clean, target=12MB, "
                         "force=false, job={})",
                         id)));
  auto job = FindJob(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->base_name, "报告");
  EXPECT_EQ(job->fonts, "");

  std::string id2 = Submit(
      "b.docx", data, {{"target", "abc"}, {"force", "1"}, {"mode", "clean"}});
  WaitDone(id2);
  EXPECT_TRUE(
      LogHas(fmt::format("mode=clean, target=0MB, force=true, job={})", id2)));
  // Two jobs on one file: two identifiers, two folders.
  EXPECT_NE(id, id2);
  EXPECT_NE(JobRoot(id), JobRoot(id2));
}

// Identifiers keep their form and never repeat, even when the clock does.
TEST(JobIDTest, UniqueUnderConcurrency) {
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& out : got) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 5000; ++i) out.push_back(NewJobId());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : got) {
    for (const std::string& id : out) {
      ASSERT_TRUE(id.size() > 1 && id[0] == 'j') << id;
      ASSERT_EQ(id.find_first_not_of("0123456789", 1), std::string::npos) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), 20000u);
  // A clock set back still gives a larger identifier.
  std::string before = NewJobId();
  base::SetClockOffsetForTesting(-std::chrono::hours(1));
  std::string after = NewJobId();
  base::SetClockOffsetForTesting(std::chrono::nanoseconds(0));
  EXPECT_GT(std::stoll(after.substr(1)), std::stoll(before.substr(1)));
}

}  // namespace
}  // namespace server
