#include "server/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/text.h"
#include "legacyconv/legacyconv.h"
#include "server/runlog.h"
#include "testing/testing.h"

namespace server {
namespace {

using testing_util::Get;
using testing_util::Request;

// Starts a fresh server for each test on a port the system picks, so tests do not collide with
// each other or with a service already running.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opt;
    opt.port = 0;
    // Adds a route whose handler throws. Its text looks like private data, so the fault test can
    // search the reply for it.
    opt.extra_routes.push_back(
        {"/test/throw", [](const httplib::Request&, httplib::Response&) {
           throw std::runtime_error("secret path /home/someone/file");
         }});
    auto s = Start(opt);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    port_ = server_->Port();
  }
  void TearDown() override { server_.reset(); }
  std::string HostPort(int port) { return "127.0.0.1:" + std::to_string(port); }

  // Declared before the server, so the folder is made first and removed last.
  testing_util::ScopedTempDir tmp_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerTest, HostGuard) {
  const std::string p = std::to_string(port_);
  struct Case {
    const char* name;
    std::string host;
    int want;
  } cases[] = {
      {"own address", "127.0.0.1:" + p, 200},
      {"localhost upper case", "LOCALHOST:" + p, 200},
      {"IPv6 loopback", "[::1]:" + p, 200},
      {"localhost without port", "localhost", 403},
      {"other port", "127.0.0.1:" + std::to_string(port_ + 1), 403},
      {"foreign name", "evil.example:" + p, 403},
      {"loopback alias", "127.0.0.2:" + p, 403},
      {"empty", "", 403},
      {"long", std::string(6000, 'a'), 403},
  };
  for (const auto& c : cases) {
    // Each request goes to the same port; only the Host header changes.
    auto r = Request(port_, "GET", "/", c.host);
    EXPECT_EQ(r.status, c.want) << c.name;
    if (c.want == 403) {
      EXPECT_EQ(r.body, "forbidden host\n") << c.name;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
  }
  // The guard stands before every route, the log included.
  EXPECT_EQ(Request(port_, "GET", "/api/log", "evil.example").status, 403);
  // And a request without any Host header at all.
  auto none = testing_util::RawHttp(
      port_, "GET / HTTP/1.0\r\nConnection: close\r\n\r\n");
  // HTTP/1.0 allows a request without Host, so the 403 comes from the guard and not from a parser
  // that finds the request malformed.
  EXPECT_EQ(none.status, 403);
}

// A page of another site may link to the service, but not make it work:
// uploads, update downloads and installs, forced checks are refused when the
// browser says they come from elsewhere; scripts without these headers and
// the page itself pass.
TEST_F(ServerTest, OriginGuard) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  const std::string other_port =
      "http://127.0.0.1:" + std::to_string(port_ + 1);
  struct Case {
    const char* name;
    std::string method, target, headers;
    bool refused;
  } cases[] = {
      {"upload from a foreign page", "POST", "/api/compress",
       "Origin: https://evil.example\r\n", true},
      {"upload the browser calls cross-site", "POST", "/api/compress",
       "Sec-Fetch-Site: cross-site\r\n", true},
      {"upload from an opaque origin", "POST", "/api/compress",
       "Origin: null\r\n", true},
      {"upload from another local port", "POST", "/api/compress",
       "Origin: " + other_port + "\r\n", true},
      {"install from a foreign page", "POST", "/api/update/install",
       "Origin: https://evil.example\r\nX-PT: 1\r\n", true},
      {"forced check from a foreign page", "GET", "/api/update/check?force=1",
       "Origin: https://evil.example\r\n", true},
      {"cancel from a foreign page", "POST", "/api/jobs/j1/cancel",
       "Origin: https://evil.example\r\n", true},
      {"delete the browser calls cross-site", "DELETE", "/api/jobs/j1",
       "Sec-Fetch-Site: cross-site\r\n", true},
      {"delete from the page", "DELETE", "/api/jobs/j1",
       "Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n", false},
      {"upload from the page", "POST", "/api/compress",
       "Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n", false},
      {"upload from the page as localhost", "POST", "/api/compress",
       "Origin: http://LOCALHOST:" + std::to_string(port_) + "\r\n", false},
      {"upload from a script", "POST", "/api/compress", "", false},
      {"a link to the page", "GET", "/", "Sec-Fetch-Site: cross-site\r\n",
       false},
      {"status read by a foreign page", "GET", "/api/update/status",
       "Origin: https://evil.example\r\n", false},
  };
  for (const Case& c : cases) {
    auto r = testing_util::RawHttp(
        port_, c.method + " " + c.target + " HTTP/1.1\r\nHost: " +
                   HostPort(port_) + "\r\n" + c.headers +
                   "Content-Length: 0\r\nConnection: close\r\n\r\n");
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << c.name;
      EXPECT_EQ(r.body, "forbidden origin\n") << c.name;
    } else {
      EXPECT_NE(r.status, 0) << c.name;
      EXPECT_NE(r.body, "forbidden origin\n") << c.name;
    }
  }
}

TEST_F(ServerTest, AllowListCarriesThePortTheSystemPicked) {
  // The options asked for port 0; the address must show the port really bound, or the allow list
  // would refuse every client.
  EXPECT_EQ(server_->Addr(), HostPort(port_));
  EXPECT_EQ(server_->URL(), "http://" + HostPort(port_));
  auto list = HostAllowList(server_->Addr());
  // The numeric address stands in the list twice, and comparing vectors pins both the repeat and
  // the order.
  std::vector<std::string> want = {HostPort(port_), HostPort(port_),
                                   "localhost:" + std::to_string(port_),
                                   "[::1]:" + std::to_string(port_)};
  EXPECT_EQ(list, want);
}

TEST_F(ServerTest, PageAndRouting) {
  auto page = Get(port_, "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, IndexPage());
  EXPECT_NE(page.body.substr(0, 4096).find("Papertrim"), std::string::npos);
  EXPECT_EQ(page.body.find("{{VERSION}}"), std::string::npos);
  EXPECT_EQ(page.body.find("{{EDITION}}"), std::string::npos);
  EXPECT_NE(page.body.find(std::string("Papertrim v") + kVersion),
            std::string::npos);

  // Any method reaches the page.
  EXPECT_EQ(Request(port_, "POST", "/", HostPort(port_)).body, IndexPage());
  EXPECT_EQ(Request(port_, "DELETE", "/", HostPort(port_)).status, 200);

  struct Case {
    const char* target;
  } not_found[] = {{"/index.html"},
                   {"/api/log/extra"},
                   {"/api"},
                   {"/%2e%2e/etc/passwd"},
                   // The protocol's words are the same in every language.
                   {"/api?lang=en"}};
  for (const auto& c : not_found) {
    auto r = Get(port_, c.target);
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(r.body, "404 page not found\n") << c.target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
  }
}

// What the page says of legacy files comes in every language it may show,
// each with the same parts; the Chinese words are the ones it always showed.
TEST(IndexPageTest, LegacyTextsInEveryLanguage) {
  const std::string& page = IndexPage();
  const size_t at = page.find("{\"zh\":{\"note\":");
  ASSERT_NE(at, std::string::npos);
  std::istringstream in(page.substr(at));
  base::Json texts;
  in >> texts;  // the first JSON value, the page's code after it left alone
  ASSERT_TRUE(texts.is_object());
  EXPECT_EQ(texts.size(), base::kLangs.size());
  const legacyconv::ConverterState state = legacyconv::FindConverter();
  for (base::Lang lang : base::kLangs) {
    SCOPED_TRACE(base::LangName(lang));
    const base::Json& t = texts[std::string(base::LangName(lang))];
    EXPECT_EQ(t["note"], legacyconv::LegacyNote(state).in(lang));
    EXPECT_EQ(t["converting"], legacyconv::ConvertingLine(state).in(lang));
    ASSERT_EQ(t["hints"].size(), 3u);
    EXPECT_EQ(t["hints"][".ppt"],
              legacyconv::LegacyHint(state, ".ppt", ".pptx").in(lang));
  }
  const bool ready = state == legacyconv::ConverterState::kReady;
  EXPECT_EQ(texts["zh"]["converting"],
            ready ? "正在把旧版文件转换为新格式（LibreOffice，通常需要 10 "
                    "秒左右）…"
                  : "文件已上传，正在检查…");
  EXPECT_EQ(texts["en"]["converting"],
            ready ? "Converting the legacy file to the new format "
                    "(LibreOffice, usually about 10 seconds)…"
                  : "File uploaded; checking…");
}

// JSON put into the page's script can neither end the script nor be taken
// for one of the page's placeholders, and still reads the same.
TEST(ScriptJSONTest, NothingInItEndsTheScriptOrLooksLikeAPlaceholder) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"plain text and a format", R"({"k": "a {} b {0:.1f}"})",
       R"({"k": "a {} b {0:.1f}"})"},
      {"an end tag", R"({"k": "</script><p>"})",
       R"({"k": "\u003c/script>\u003cp>"})"},
      {"a comment", R"({"k": "<!--"})", R"({"k": "\u003c!--"})"},
      {"a placeholder", R"({"k": "{{VERSION}}"})",
       R"({"k": "{\u007bVERSION}}"})"},
      {"braces in a row", R"({"k": "{{{"})", R"({"k": "{\u007b\u007b"})"},
      {"nested objects", R"({"zh": {"k": {}}, "en": {}})",
       R"({"zh": {"k": {}}, "en": {}})"},
  };
  for (const Case& c : cases) {
    const std::string out = ScriptJSON(c.in);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(base::Json::parse(out), base::Json::parse(c.in)) << c.name;
  }
}

// The page carries every language's table, whole, and no placeholder.
TEST(IndexPageTest, CarriesTheTablesOfEveryLanguage) {
  const std::string& page = IndexPage();
  EXPECT_EQ(page.find("{{"), std::string::npos);
  const std::string_view head = "var TEXTS = ";
  const size_t at = page.find(head);
  ASSERT_NE(at, std::string::npos);
  const size_t end = page.find(";\n", at);
  ASSERT_NE(end, std::string::npos);
  const base::Json texts =
      base::Json::parse(page.substr(at + head.size(), end - at - head.size()));
  EXPECT_EQ(texts["zh"], base::Json::parse(base::TableJSON(base::Lang::kZh)));
  EXPECT_EQ(texts["en"], base::Json::parse(base::TableJSON(base::Lang::kEn)));
}

TEST_F(ServerTest, ReplyWritersAreByteExact) {
  httplib::Response res;
  JsonErr(res, base::Lang::kZh, base::Phrase::Same("文件 \"a\\b\"\n太大"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res.body, R"({"ok":false,"error":"文件 \"a\\b\"\n太大"})");

  httplib::Response js;
  base::Json v = base::Json::object();
  v["b"] = "<&>";
  v["a"] = 1;
  WriteJson(js, v);
  EXPECT_EQ(js.get_header_value("Content-Type"),
            "application/json; charset=utf-8");
  EXPECT_EQ(js.body, "{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\"}\n");

  httplib::Response plain;
  PlainError(plain, 405, "GET only");
  EXPECT_EQ(plain.status, 405);
  EXPECT_EQ(plain.body, "GET only\n");
}

// The error replies of the page's calls: the bytes they always had for the
// messages the service sends, and valid JSON whatever a message holds (the
// text of a failed conversion or a file name can hold anything).
TEST(JsonErrTest, OrdinaryMessagesKeepTheirBytes) {
  const std::string messages[] = {
      "仅支持 Word/Excel/PowerPoint 文档（.docx/.xlsx/.pptx 及启用宏的、"
      "模板格式）；旧版 .doc/.xls/.ppt 会用本机的 LibreOffice 自动转换",
      "读取上传内容失败（文件过大或请求异常）: 请求不是 multipart/form-data "
      "表单",
      "旧版 .doc 自动转换失败：转换超时（120 秒）",
      "转换产物保存失败: rename /tmp/pt job/a.docx: No such file or directory",
      "文件 \"a\\b\"\n太大\t!",
      "",
  };
  for (const std::string& m : messages) {
    httplib::Response res;
    JsonErr(res, base::Lang::kZh, base::Phrase::Same(m));
    // What the reply was built as before: the quoted text pasted in.
    EXPECT_EQ(res.body, "{\"ok\":false,\"error\":" + base::Quote(m) + "}") << m;
  }
  // Characters an HTML page must not meet raw come out escaped, as in every
  // other JSON reply.
  httplib::Response res;
  JsonErr(res, base::Lang::kZh, base::Phrase::Same("a<b>&c"));
  EXPECT_EQ(res.body, R"({"ok":false,"error":"a\u003cb\u003e\u0026c"})");
  // Where our files live is not shown.
  JsonErr(res, base::Lang::kZh,
          base::Phrase::Same("保存上传文件失败: " + base::StateDirPath() +
                             "/ab12/input.docx: No space left on device"));
  EXPECT_EQ(
      res.body,
      "{\"ok\":false,\"error\":" +
          base::Quote("保存上传文件失败: input.docx: No space left on device") +
          "}");
}

TEST(JsonErrTest, HostileMessagesGiveValidJson) {
  const std::string kBad = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    const char* name;
    std::string message;
    std::string want;  // what a JSON reader finds under "error"
  } cases[] = {
      {"NUL and low control bytes", std::string("a\0b\x01\x1f", 5),
       std::string("a\0b\x01\x1f", 5)},
      {"bell, vertical tab, escape", "\a\v\x1b[31m", "\a\v\x1b[31m"},
      {"DEL", "\x7f", "\x7f"},
      {"breaks and tabs", "\r\n\t\b\f", "\r\n\t\b\f"},
      {"quotes and backslashes", R"("\"\\ \u0041 \/ '")",
       R"("\"\\ \u0041 \/ '")"},
      {"closing tag", "</script><!--", "</script><!--"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\u2028b\u2029c"},
      {"lone continuation byte", "\x80", kBad},
      {"byte never in UTF-8", "文件\xff名", "文件" + kBad + "名"},
      {"truncated sequence", "\xe4\xb8", kBad + kBad},
      {"overlong slash", "\xc0\xaf", kBad + kBad},
      {"surrogate", "\xed\xa0\x80", kBad + kBad + kBad},
      {"above U+10FFFF", "\xf4\x90\x80\x80", kBad + kBad + kBad + kBad},
  };
  for (const auto& c : cases) {
    httplib::Response res;
    JsonErr(res, base::Lang::kZh, base::Phrase::Same(c.message));
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json")
        << c.name;
    // nlohmann's reader is strict: raw control bytes, \x escapes and invalid
    // UTF-8 are all refused.
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.name << ": " << res.body;
    EXPECT_EQ(j, (nlohmann::json{{"ok", false}, {"error", c.want}})) << c.name;
    EXPECT_TRUE(res.body.starts_with(R"({"ok":false,"error":")")) << c.name;
    // Raw separators end a line for some script readers.
    EXPECT_EQ(res.body.find("\u2028"), std::string::npos) << c.name;
    EXPECT_EQ(res.body.find("\u2029"), std::string::npos) << c.name;
  }
}

TEST_F(ServerTest, HandlerFaultGives500WithoutDetailsAndServiceGoesOn) {
  auto r = Get(port_, "/test/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error\n");
  // Searches the raw reply, headers included, and not just the body.
  EXPECT_EQ(r.raw.find("secret"), std::string::npos);
  // cpp-httplib can put the text of an exception into a header of this name, which would carry the
  // path to the client.
  EXPECT_EQ(r.raw.find("EXCEPTION_WHAT"), std::string::npos);
  bool logged = false;
  // Message and stack trace must stand in the same entry; found in two separate entries they would
  // not count.
  for (const auto& line : server_->Log().Tail(0)) {
    if (line.find("secret path") != std::string::npos &&
        line.find("#0") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged) << "the fault and its stack trace are logged";
  // The exception ended one request, not the server.
  EXPECT_EQ(Get(port_, "/").status, 200);
}

TEST_F(ServerTest, HostileRequestsNeitherCrashNorHang) {
  const std::string host = "Host: " + HostPort(port_) + "\r\n";
  // A request line of two megabytes.
  auto huge = testing_util::RawHttp(port_,
                                    "GET /" + std::string(2 << 20, 'a') +
                                        " HTTP/1.1\r\n" + host +
                                        "Connection: close\r\n\r\n",
                                    std::chrono::seconds(15));
  // Status 0 is accepted too: the server may close the connection while the client is still
  // sending, and then no reply can be read.
  EXPECT_TRUE(huge.status == 414 || huge.status == 400 || huge.status == 0)
      << huge.status;
  // A header line far over the limit.
  auto long_header = testing_util::RawHttp(
      port_, "GET / HTTP/1.1\r\n" + host + "X-A: " + std::string(100000, 'b') +
                 "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(long_header.status, 200);
  // Malformed escapes in path and query.
  EXPECT_EQ(Get(port_, "/%zz%").status, 404);
  // Broken escapes in the query do not fail the request. The value of n is no number and dl is not
  // "1", so the JSON view with the default count is sent.
  EXPECT_EQ(Get(port_, "/api/log?n=%zz&dl=%").status, 200);
  // A body on a GET.
  auto body = Request(port_, "GET", "/", HostPort(port_), "x=1&y=2");
  EXPECT_EQ(body.status, 200);
  // An unknown method and garbage.
  EXPECT_EQ(testing_util::RawHttp(port_, "BREW / HTTP/1.1\r\n" + host + "\r\n")
                .status,
            400);
  // The reply is not checked. The short timeout ends the wait, and the requests that follow show
  // that the service still runs.
  testing_util::RawHttp(port_, std::string("\x16\x03\x01\x00\xff", 5),
                        std::chrono::milliseconds(500));
  // A client that sends half a request and stops: later clients are served.
  std::thread slow([&] {
    testing_util::RawHttp(port_, "GET / HTTP/1.1\r\nHo",
                          std::chrono::milliseconds(300));
  });
  // This has to stay an EXPECT: an ASSERT would leave the test with the thread not yet joined, and
  // its destructor would then end the whole process.
  EXPECT_EQ(Get(port_, "/").status, 200);
  slow.join();
  // HEAD of the page: headers only.
  auto head = testing_util::RawHttp(
      port_, "HEAD / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // Still serving.
  EXPECT_EQ(Get(port_, "/").status, 200);
}

// Uses a socket of its own, since twenty requests have to share one connection.
TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // After five seconds without data recv gives up, so a silent server fails the test and does not
  // hang it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // There is no Connection header: HTTP/1.1 keeps the connection open unless told otherwise.
  std::string req =
      "GET /api/log?n=1 HTTP/1.1\r\nHost: " + HostPort(port_) + "\r\n\r\n";
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    // MSG_NOSIGNAL turns a connection the server has closed into an error here; otherwise SIGPIPE
    // would kill the test program.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    size_t need = std::string::npos;
    // Reads one whole reply before the next request is sent, or its rest would be taken for the
    // start of the next answer. The length is unknown until both the end of the head and
    // Content-Length have arrived.
    while (need == std::string::npos || got.size() < need) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      size_t end = got.find("\r\n\r\n");
      size_t cl = got.find("Content-Length: ");
      if (end != std::string::npos && cl != std::string::npos) {
        // 4 skips the blank line's bytes and 16 the text "Content-Length: ". With the head ending
        // at 150 and a body of 90 bytes, 150 + 4 + 90 = 244 bytes are needed.
        need = end + 4 + std::stoul(got.substr(cl + 16));
      }
    }
    if (got.starts_with("HTTP/1.1 200")) ++answered;
  }
  ::close(fd);
  EXPECT_EQ(answered, 20);
}

TEST_F(ServerTest, CloseReleasesWait) {
  // Wait blocks its caller, so it gets a thread of its own.
  auto waited = std::async(std::launch::async, [this] { server_->Wait(); });
  // Still waiting after 100 ms: without this, a Wait that returns at once would pass as well.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)),
            std::future_status::timeout);
  server_->Close();
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(5)),
            std::future_status::ready);
  server_->Close();  // a second Close is harmless
  // Status 0 stands for no reply at all.
  EXPECT_EQ(Get(port_, "/").status, 0) << "no longer accepting";
}

TEST(StartTest, PortSelection) {
  testing_util::ScopedTempDir tmp;
  // Six free ports in a row are needed: base + 5 is where the second service ends up.
  int base = testing_util::FreePortRun(6);
  ASSERT_GT(base, 0);
  {
    // The first two taken: the third is used.
    testing_util::Listener a(base), b(base + 1);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(ListenAddr(base), "127.0.0.1:" + std::to_string(base + 2));
    auto s = Start(base);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->Port(), base + 2);
    EXPECT_EQ(Get(base + 2, "/").status, 200);
    // A second service (of another temporary folder: one per folder runs)
    // never shares a port with the first: it moves on to the next free one.
    testing_util::Listener c(base + 3), d(base + 4);
    testing_util::ScopedTempDir other;
    // Trace: base + 2 belongs to the first service, base + 3 and base + 4 to the listeners, so the
    // search ends at base + 5.
    auto second = Start(base + 2);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ((*second)->Port(), base + 5);
  }
  {
    std::vector<testing_util::Listener> taken;
    // The search covers five ports, the wanted one and the next four. Here base + 5 is free but
    // lies outside it, so the start fails and the message names the range tried.
    for (int p = base; p < base + 5; ++p) taken.emplace_back(p);
    EXPECT_EQ(ListenAddr(base), "");
    auto s = Start(base);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              fmt::format("端口 {}-{} 均被占用", base, base + 4));
  }
}

// Services started at the same moment: exactly one runs. Probing the ports
// first let two launches both find them silent and both start.
TEST(StartTest, OneServiceAtATime) {
  testing_util::ScopedTempDir tmp;
  EXPECT_EQ(RunningServiceURL(), "");
  constexpr int kStarts = 4;
  std::vector<std::future<base::Result<std::unique_ptr<Server>>>> starts;
  // Serves as a starting gate: the threads block on the shared future and are released together,
  // which makes their starts overlap as far as possible.
  std::promise<void> go;
  std::shared_future<void> go_future = go.get_future().share();
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(std::async(std::launch::async, [go_future] {
      go_future.wait();
      // With port 0 each start could get a port of its own, so ports cannot decide the race; only
      // the instance record can.
      return Start(0);
    }));
  }
  go.set_value();
  std::unique_ptr<Server> running;
  int refused = 0;
  for (auto& f : starts) {
    auto s = f.get();
    if (s) {
      EXPECT_EQ(running, nullptr) << "a second service started";
      // Keeps the winner alive. If it were destroyed at the end of this loop step, a start still
      // under way could succeed rightly and be counted as a second service.
      running = std::move(*s);
    } else {
      EXPECT_TRUE(s.error().Is(ErrAlreadyRunning())) << s.error().message();
      EXPECT_EQ(s.error().message(), "已有实例在运行");
      ++refused;
    }
  }
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(refused, kStarts - 1);
  EXPECT_EQ(RunningServiceURL(), running->URL());
  EXPECT_EQ(Get(running->Port(), "/").status, 200);

  // Once it is closed, the next one starts.
  running->Close();
  // Close alone must withdraw the record; the Server object still exists here.
  EXPECT_EQ(RunningServiceURL(), "");
  // The record of a service that died is not taken for a running one.
  testing_util::Child ended({"/bin/sh", "-c", ":"}, {});
  EXPECT_EQ(ended.Wait(std::chrono::seconds(10)).exit_code, 0);
  {
    // Writes the process id and port by hand, in place of what a dead service would leave. The
    // unnamed stream is destroyed at the end of the statement, so the text is in the file before
    // it is read.
    std::ofstream(base::JoinPath(base::StateDirPath(), kInstanceLockName))
        << ended.pid() << " " << running->Port() << "\n";
  }
  EXPECT_EQ(RunningServiceURL(), "");
  // A stale record must not block a new start either.
  auto next = Start(0);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(RunningServiceURL(), (*next)->URL());
}

// A state folder that is not the user's own: no service, and the reason.
TEST(StartTest, RefusesAStateFolderThatIsALink) {
  testing_util::ScopedTempDir tmp;
  const std::string elsewhere = tmp.path() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  // The link has to be in place before anything creates the state folder. Its target is an
  // ordinary existing folder, so the link itself is the one reason to refuse.
  ASSERT_EQ(::symlink(elsewhere.c_str(), base::StateDirPath().c_str()), 0);
  auto s = Start(0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "私有临时目录 " + base::StateDirPath() + " 是符号链接，拒绝使用");
  // The refusal comes before anything is written: no log or record may appear through the link.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(StartTest, HousekeepingTickDoesNotBlockClose) {
  testing_util::ScopedTempDir tmp;
  ServerOptions opt;
  opt.port = 0;
  // A period of 5 ms against the sleep of 50 ms leaves time for several ticks, so Close meets a
  // timer that is really running.
  opt.housekeeping_period = std::chrono::milliseconds(5);
  auto s = Start(opt);
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The steady clock is not moved by changes to the system time, which could distort the measured
  // span.
  auto start = std::chrono::steady_clock::now();
  (*s)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace server
