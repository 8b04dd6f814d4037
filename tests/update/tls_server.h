// Test fixtures for the update client: certificates and signing keys made
// at run time, and a small HTTPS server on 127.0.0.1 whose handlers write
// raw response bytes (so that a test can send a wrong Content-Range, stop
// in the middle of a body, or never answer at all).
#ifndef PAPERTRIM_TESTS_UPDATE_TLS_SERVER_H_
#define PAPERTRIM_TESTS_UPDATE_TLS_SERVER_H_

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_update {

// A self-signed certificate for 127.0.0.1, localhost and
// updates.example.com, and its key, as
// PEM files in `dir`. The certificate file doubles as the CA file that a
// client trusts.
struct TestCert {
  std::string cert_file;
  std::string key_file;
};
TestCert MakeTestCert(const std::string& dir, const std::string& name);

// An RSA key pair that signs manifests as the release tooling would.
class ManifestSigner {
 public:
  // A 2048-bit key, made once per process and shared.
  static const ManifestSigner& Default();
  explicit ManifestSigner(int bits);
  ~ManifestSigner();
  ManifestSigner(const ManifestSigner&) = delete;
  ManifestSigner& operator=(const ManifestSigner&) = delete;

  // SubjectPublicKeyInfo PEM ("PUBLIC KEY").
  std::string PublicPem() const;
  // PKCS#1 PEM ("RSA PUBLIC KEY") of the same key.
  std::string Pkcs1PublicPem() const;
  // RSA PKCS#1 v1.5 with SHA-256 over `data`.
  std::string Sign(std::string_view data) const;
  // {"payload":b64url(payload),"sig":b64url(Sign(payload))}.
  std::string Envelope(std::string_view payload) const;

 private:
  EVP_PKEY* key_ = nullptr;
};

// An EC public key PEM (not RSA).
std::string EcPublicPem();

struct SeenRequest {
  std::string method;
  std::string path;  // without the query
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const;
};

class TlsServer;

// One accepted connection, as a handler sees it.
class Conn {
 public:
  const SeenRequest& req() const { return req_; }
  // Writes bytes; false once the peer is gone or the server stops.
  bool Write(std::string_view bytes);
  // Waits; false when the server stops first.
  bool Sleep(std::chrono::milliseconds d);
  // A whole response with Content-Length and "Connection: close".
  bool Reply(int status, std::string_view body,
             const std::vector<std::string>& headers = {});

 private:
  friend class TlsServer;
  Conn(TlsServer* server, SSL* ssl, SeenRequest req)
      : server_(server), ssl_(ssl), req_(std::move(req)) {}
  TlsServer* server_;
  SSL* ssl_;
  SeenRequest req_;
};

class TlsServer {
 public:
  using Handler = std::function<void(Conn&)>;
  TlsServer(const TestCert& cert, Handler handler);
  ~TlsServer();  // stops: pending Sleep()s return false, threads joined

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" + path (or "https://localhost:PORT" + path).
  std::string URL(const std::string& path) const;
  std::string LocalhostURL(const std::string& path) const;
  // Requests seen so far, in arrival order.
  std::vector<SeenRequest> Requests() const;
  int Hits(const std::string& path) const;

 private:
  friend class Conn;
  void AcceptLoop();
  void Serve(int fd);
  bool SleepFor(std::chrono::milliseconds d);

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenRequest> requests_;  // guarded by mu_
  std::vector<int> open_fds_;          // guarded by mu_
  std::vector<std::thread> threads_;   // guarded by mu_
  std::thread accept_thread_;
};

// A forward proxy on 127.0.0.1 that answers every CONNECT, whatever host it
// names, with a tunnel to 127.0.0.1:upstream_port (a TlsServer, whose
// certificate also names updates.example.com). Counts the tunnels.
class ConnectProxy {
 public:
  explicit ConnectProxy(int upstream_port);
  ~ConnectProxy();
  int port() const { return port_; }
  int Tunnels() const { return tunnels_.load(); }
  std::string LastTarget() const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  mutable std::mutex mu_;
  std::string last_target_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace testing_update

#endif  // PAPERTRIM_TESTS_UPDATE_TLS_SERVER_H_
