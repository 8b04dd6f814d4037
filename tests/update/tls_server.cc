/*
 * Runs an HTTPS server and a CONNECT proxy on loopback sockets, and makes the certificate, keys
 * and signatures that update tests need. In both servers an accept thread records each socket in
 * open_fds_ and starts a thread for it, under mu_. TlsServer reads one request head, logs it and
 * hands a Conn to the handler, which writes raw bytes back over TLS; ConnectProxy reads a CONNECT
 * head, then copies bytes between client and upstream. Their destructors set stop_, shut open
 * sockets down to wake blocked reads, then join the accept thread before the connection threads.
 */
#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <stdexcept>

#include "update/base64url.h"

namespace testing_update {
namespace {

// Longest request head a test client sends.
constexpr size_t kMaxRequestHead = 16384;

// Throws with the oldest entry of OpenSSL's error queue for this thread, which ERR_get_error also
// removes.
void Check(bool ok, const char* what) {
  if (!ok) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string(what) + ": " + buf);
  }
}

void AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself. The "hash" key
  // identifier is computed from the subject's public key, so that key must be set before this is
  // called.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so `ext` still has to be freed here. Position -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void WritePem(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  int ok = write(f);
  // Closed before the result is checked, so that a throw does not leak the handle.
  std::fclose(f);
  Check(ok == 1, "write pem");
}

int ListenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so parallel tests do not collide; getsockname below
  // reads back the number chosen.
  sa.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(fd, 64) != 0) {
    close(fd);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// Waits for a connection on `fd`, checking `stop` every 50 ms.
int AcceptOne(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    // A client may vanish between poll and accept; the failed accept then just goes round the loop
    // again. Only a stop gives -1, and a returned socket belongs to the caller.
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
  }
  return -1;
}

void SetRecvTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Splits the head into request line and headers. "GET /a?x=1 HTTP/1.1" gives method "GET", target
// "/a?x=1" and path "/a". A line with fewer than two spaces is refused, which also covers an empty
// head.
bool ParseHead(const std::string& head, SeenRequest& req) {
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = req.target.substr(0, req.target.find('?'));
  size_t at = eol + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    // An empty line, where the next CRLF starts right at `at`, ends the headers.
    if (end == std::string::npos || end == at) break;
    std::string h = head.substr(at, end - at);
    at = end + 2;
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string name = h.substr(0, colon);
    // Names are stored in lower case because header() compares exactly. The cast matters: tolower
    // is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = h.find_first_not_of(' ', colon + 1);
    // A value of only spaces becomes empty, and a repeated header replaces the earlier one.
    req.headers[name] = v == std::string::npos ? "" : h.substr(v);
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

TestCert MakeTestCert(const std::string& dir, const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "EC key");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  std::random_device rd;
  // The mask keeps 31 bits, so the serial is never negative and fits a long of any size.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(rd() & 0x7fffffff));
  // Validity starts an hour in the past, which tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("papertrim test"), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  // Clients load this same file as their CA, so the certificate must be allowed to act as one.
  AddExt(cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExt(cert, NID_subject_key_identifier, "hash");
  AddExt(cert, NID_subject_alt_name,
         "IP:127.0.0.1,DNS:localhost,DNS:updates.example.com");
  // Signing comes last because the signature covers the names, dates and extensions set above.
  // X509_sign returns the signature's length, hence the test for more than zero.
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "sign cert");
  TestCert out{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  WritePem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert); });
  WritePem(out.key_file, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

const ManifestSigner& ManifestSigner::Default() {
  // Never deleted, so the key stays usable until the process ends. A static local is initialised
  // once even if several threads arrive together.
  static const ManifestSigner* signer = new ManifestSigner(2048);
  return *signer;
}

ManifestSigner::ManifestSigner(int bits) {
  key_ = EVP_RSA_gen(static_cast<unsigned>(bits));
  Check(key_ != nullptr, "RSA key");
}

ManifestSigner::~ManifestSigner() { EVP_PKEY_free(key_); }

std::string ManifestSigner::PublicPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PUBKEY(bio, key_) == 1, "pubkey pem");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string ManifestSigner::Pkcs1PublicPem() const {
  // "type-specific" selects the key type's own format, which is PKCS#1 for RSA, rather than
  // SubjectPublicKeyInfo.
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(
      key_, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  Check(ectx != nullptr, "encoder");
  unsigned char* data = nullptr;
  size_t len = 0;
  Check(OSSL_ENCODER_to_data(ectx, &data, &len) == 1, "encode pkcs1");
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ectx);
  return out;
}

std::string ManifestSigner::Sign(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  Check(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_) == 1, "sign init");
  size_t len = 0;
  auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // The first call has no output buffer and only reports the size needed, 256 bytes for a 2048-bit
  // key; the second one signs.
  Check(EVP_DigestSign(md, nullptr, &len, in, data.size()) == 1, "sign size");
  std::string sig(len, '\0');
  Check(EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       in, data.size()) == 1,
        "sign");
  sig.resize(len);
  EVP_MD_CTX_free(md);
  return sig;
}

// The signature covers the raw payload, not its encoded form. Base64url text has no quotes or
// backslashes, so it needs no JSON escaping.
std::string ManifestSigner::Envelope(std::string_view payload) const {
  return "{\"payload\":\"" + update::EncodeBase64URL(payload) + "\",\"sig\":\"" +
         update::EncodeBase64URL(Sign(payload)) + "\"}";
}

std::string EcPublicPem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

// `name` must be in lower case. A missing header and an empty one both give "".
std::string SeenRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

bool Conn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (server_->stop_.load()) return false;
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Conn::Sleep(std::chrono::milliseconds d) { return server_->SleepFor(d); }

bool Conn::Reply(int status, std::string_view body,
                 const std::vector<std::string>& headers) {
  // Content-Length is taken from the real body. A handler that wants a wrong length or a cut-off
  // body must use Write directly.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n";
  for (const auto& h : headers) head += h + "\r\n";
  head += "\r\n";
  return Write(head) && Write(body);
}

TlsServer::TlsServer(const TestCert& cert, Handler handler)
    : handler_(std::move(handler)) {
  // SSL_write to a closed connection would otherwise raise SIGPIPE and end the test process. The
  // setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  Check(ctx_ != nullptr, "SSL_CTX_new");
  Check(SSL_CTX_use_certificate_file(ctx_, cert.cert_file.c_str(), SSL_FILETYPE_PEM) == 1,
        "use cert");
  Check(SSL_CTX_use_PrivateKey_file(ctx_, cert.key_file.c_str(), SSL_FILETYPE_PEM) == 1,
        "use key");
  listen_fd_ = ListenLoopback(port_);
  // Started last, when the context and listening socket are ready; if a step above throws, no
  // thread is left running.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TlsServer::~TlsServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so a new connection is either already in open_fds_ and shut down here,
    // or AcceptLoop sees stop_ and closes it. It also keeps a sleeper from missing the wake-up.
    stop_ = true;
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once the accept thread has ended no more threads can be added. They are moved out and joined
    // without the lock, because Serve takes mu_ before it ends and would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  close(listen_fd_);
  SSL_CTX_free(ctx_);
}

std::string TlsServer::URL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TlsServer::LocalhostURL(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> TlsServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int TlsServer::Hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

bool TlsServer::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for returns the predicate, true when stopping, so the negation gives true for a full
  // sleep. The lock is released during the wait, so other connections carry on.
  return !cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

void TlsServer::AcceptLoop() {
  for (;;) {
    int fd = AcceptOne(listen_fd_, stop_);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) {
      close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TlsServer::Serve(int fd) {
  SetRecvTimeout(fd, 5);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buf[4096];
    // The blank line may be split between two reads, so the whole head is searched each time.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    SeenRequest req;
    if (head.find("\r\n\r\n") != std::string::npos && ParseHead(head, req)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Logged before the handler runs, so a test can see a request whose handler stalls or
        // never answers.
        requests_.push_back(req);
      }
      Conn conn(this, ssl, req);
      handler_(conn);
      SSL_shutdown(ssl);
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  // Held through close and erase, so the destructor cannot shut down a descriptor number that has
  // been closed and reused. SSL_free leaves the socket open, since SSL_set_fd does not hand over
  // ownership.
  std::lock_guard<std::mutex> lock(mu_);
  shutdown(fd, SHUT_RDWR);
  close(fd);
  std::erase(open_fds_, fd);
}

ConnectProxy::ConnectProxy(int upstream_port) : upstream_port_(upstream_port) {
  signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ListenLoopback(port_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  close(listen_fd_);
}

std::string ConnectProxy::LastTarget() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_target_;
}

void ConnectProxy::AcceptLoop() {
  for (;;) {
    int fd = AcceptOne(listen_fd_, stop_);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) {
      close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ConnectProxy::Serve(int fd) {
  SetRecvTimeout(fd, 5);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  SeenRequest req;
  int up = -1;
  if (ParseHead(head, req) && req.method == "CONNECT") {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only recorded: the connection below goes to upstream_port_ whatever host was asked for. It
      // is stored first, so it can be read even if that connection fails.
      last_target_ = req.target;
    }
    up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    if (connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      // Counted before the 200 reply goes out, so a client that has its tunnel is already included
      // in Tunnels().
      ++tunnels_;
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      send(fd, ok, sizeof ok - 1, MSG_NOSIGNAL);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Registered so that the destructor can shut this side down too. If the stop came just
        // before, the loop condition below catches it.
        open_fds_.push_back(up);
      }
      // Pump both ways until either side closes.
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      while (!stop_.load()) {
        if (poll(p, 2, 100) < 0) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          // Hang-ups and errors are read as well, because recv then reports the end as 0 or -1.
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
          // 1 - i is the other side: bytes from the client (0) go upstream (1), and the reverse. A
          // short send ends the tunnel.
          if (n <= 0 || send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
            done = true;
          }
        }
        if (done) break;
      }
    } else {
      const char bad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      send(fd, bad, sizeof bad - 1, MSG_NOSIGNAL);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (int f : {fd, up}) {
    // `up` is still -1 when the request was not a usable CONNECT.
    if (f < 0) continue;
    shutdown(f, SHUT_RDWR);
    close(f);
    std::erase(open_fds_, f);
  }
}

}  // namespace testing_update
