/*
 * Looks for a newer release by fetching a signed manifest from several URLs at once, verifying it
 * with an RSA key and turning it into an answer for the running version. Check takes a settings
 * snapshot and hands it to FetchBest, which starts one thread per URL; each thread runs
 * FetchManifest, then Verify, and pushes one result into a shared RaceQueue. The calling thread
 * picks the winner from that queue, and Check then filters it by platform, download address and
 * mirror domain. The settings are process-wide state behind a mutex. A payload is parsed as a
 * manifest only after its signature has been checked.
 */
#include "update/update.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <deque>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "update/base64url.h"
#include "update/http.h"
#include "update/url.h"

namespace update {

// The signing key, embedded at build time (update_pubkey.pem).
extern const unsigned char kUpdatePublicKeyPem[];
extern const size_t kUpdatePublicKeyPemSize;

namespace {

// Manifest bodies are a few hundred bytes; a source that sends more is cut
// here (and then fails verification) instead of filling memory.
constexpr size_t kMaxManifestBytes = 65536;
// Fetches of one manifest URL.
constexpr int kManifestAttempts = 2;

// Splits at commas and semicolons alike, trims the items and drops empty ones: "a, b;;c" gives a,
// b and c.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // `<=` lets start equal the size after a trailing separator; that last item is empty and
  // dropped. The next step puts start past the size and ends the loop.
  while (start <= s.size()) {
    size_t end = s.find_first_of(",;", start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view item = base::TrimSpace(s.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

// The settings in force, DefaultSettings() until SetSettings.
struct SettingsStore {
  base::Mutex mu;
  Settings settings GUARDED_BY(mu) = DefaultSettings();
};
// The store is built on first use, and C++ makes that initialization thread-safe.
SettingsStore& Store() {
  static SettingsStore store;
  return store;
}

// ------------------------------------------------------------- JSON fields

// The JSON field `key` of `obj` as a string: absent or null is "", another
// type is an error naming the field.
base::Result<std::string> StringField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Fail(base::Say("update.json_not_string", key));
  }
  return it->get<std::string>();
}

base::Result<File> DecodeFile(const base::Json& j, const std::string& name) {
  File f;
  // A null entry counts as a File with its default values, not as an error.
  if (j.is_null()) return f;
  if (!j.is_object())
    return base::Fail(base::Say("update.json_file_not_object", name));
  auto url = StringField(j, "url");
  if (!url) return tl::unexpected(url.error());
  auto sha = StringField(j, "sha256");
  if (!sha) return tl::unexpected(sha.error());
  f.url = *url;
  f.sha256 = *sha;
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    // Unsigned is tested first because the JSON library also reports unsigned numbers as integers.
    // 12 is taken here, -5 in the next branch, and 1.5 is refused.
    if (it->is_number_unsigned()) {
      // Checked before the cast: 9223372036854775808 is one above INT64_MAX and would turn into a
      // negative size.
      if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return base::Fail(base::Say("update.json_size_out_of_range"));
      }
      f.size = static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      f.size = it->get<int64_t>();
    } else {
      return base::Fail(base::Say("update.json_size_not_integer"));
    }
  }
  if (auto it = j.find("mirrors"); it != j.end() && !it->is_null()) {
    if (!it->is_array())
      return base::Fail(base::Say("update.json_mirrors_not_array"));
    for (const auto& m : *it) {
      if (!m.is_string())
        return base::Fail(base::Say("update.json_mirror_not_string"));
      f.mirrors.push_back(m.get<std::string>());
    }
  }
  return f;
}

base::Result<Manifest> DecodeManifest(std::string_view text) {
  base::Json j;
  try {
    j = base::Json::parse(text);
  } catch (const base::Json::exception& e) {
    // The text goes in as an argument, not as the format, because parser messages may contain
    // braces.
    return base::Fail("{}", e.what());
  }
  if (!j.is_object())
    return base::Fail(base::Say("update.json_manifest_not_object"));
  Manifest m;
  // Each key is paired with a pointer to the field it fills, so these four share the rule of
  // StringField: absent or null becomes "", another type fails the whole manifest.
  for (auto [key, field] :
       {std::pair{"version", &m.version}, std::pair{"notes", &m.notes},
        std::pair{"released", &m.released}, std::pair{"channel", &m.channel}}) {
    auto v = StringField(j, key);
    if (!v) return tl::unexpected(v.error());
    *field = *v;
  }
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      return base::Fail(base::Say("update.json_files_not_object"));
    for (const auto& [name, fj] : it->items()) {
      auto f = DecodeFile(fj, name);
      if (!f) return tl::unexpected(f.error());
      m.files[name] = *f;
    }
  }
  return m;
}

// What an envelope that is not {"payload","sig"} fails with, before the
// reason.
base::Phrase FormatPrefix() {
  return base::Say("update.manifest_format_prefix");
}

// ------------------------------------------------------------------ keys

std::string OpenSSLErrorText() {
  // Takes the oldest error of this thread's OpenSSL queue and then empties the queue, so that a
  // later failure doesn't report a leftover.
  unsigned long code = ERR_get_error();
  std::string text = code ? ERR_error_string(code, nullptr) : "unknown error";
  ERR_clear_error();
  return text;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The first PEM block of `text`: its label and the whole block.
struct PemBlock {
  std::string label;
  // A view into the text that was searched, which must therefore outlive the block.
  std::string_view text;
};
// Searches for a BEGIN marker whose label stays on one line and which has an END line with the
// same label. A candidate that fails either test is passed over and the search resumes one
// character later.
std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  for (size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    size_t label_start = at + kBegin.size();
    size_t label_end = text.find(kDashes, label_start);
    if (label_end == std::string_view::npos) return std::nullopt;
    std::string_view label = text.substr(label_start, label_end - label_start);
    if (label.find('\n') != std::string_view::npos) continue;
    std::string end_line = "-----END " + std::string(label) + "-----";
    size_t end = text.find(end_line, label_end);
    if (end == std::string_view::npos) continue;
    return PemBlock{std::string(label),
                    text.substr(at, end + end_line.size() - at)};
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ race

HttpConfig ConfigFor(const Settings& s) {
  // Fields not set here keep their defaults: every https redirect is followed, and there is no
  // idle time-out for the body, so it falls to the Stop to end a stalled one.
  HttpConfig c;
  c.ca_file = s.ca_file;
  c.connect_timeout = s.connect_timeout;
  c.tls_timeout = s.tls_timeout;
  c.header_timeout = s.header_timeout;
  return c;
}

CheckError NetCheckError(const base::Error& err) {
  return CheckError{DescribeNetError(err), err};
}

// One manifest URL, fetched at most twice; the body cut at 64 KiB.
CheckResult<std::string> FetchManifest(const Stop& stop, const std::string& url,
                                       const Settings& s) {
  std::optional<CheckError> last;
  for (int attempt = 1; attempt <= kManifestAttempts; ++attempt) {
    // Only the second attempt is preceded by a pause. If the stop comes during it, the first
    // attempt's network error is returned, as it tells more than the stop does.
    if (attempt > 1 && !stop.SleepFor(s.manifest_retry_pause)) {
      if (last) return tl::unexpected(CheckFailure(*last));
      return tl::unexpected(CheckFailure(NetCheckError(*stop.Err())));
    }
    // Fresh for each attempt, so the partial body of a broken transfer is never joined to the next
    // one. Status 0 means that no final head arrived.
    int status = 0;
    bool cut = false;
    std::string body;
    HttpResult r = HttpGet(
        stop, url, ConfigFor(s),
        [&](const HttpHead& head) {
          status = head.status;
          // Any other status ends the transfer before its body is read; the outcome is then
          // kStopped, and the status check below turns it into an error.
          return status == 200;
        },
        [&](std::string_view chunk) {
          // body never exceeds the limit, so this can't underflow. With 60000 bytes held and a
          // chunk of 10000, room is 5536: that much is kept and the transfer is cut. A body of
          // exactly 65536 bytes is not cut.
          size_t room = kMaxManifestBytes - body.size();
          if (chunk.size() > room) {
            body.append(chunk.substr(0, room));
            cut = true;
            return false;
          }
          body.append(chunk);
          return true;
        });
    if (r.outcome == HttpOutcome::kBuildFailed) {
      // A malformed URL would fail the same way again, so there is no second attempt. The bare
      // error carries no user-facing reason; FailureText then shows its own message.
      return tl::unexpected(CheckFailure(r.error));
    }
    // The server did answer, so a status other than 200 is final and not retried.
    if (status != 0 && status != 200) {
      return tl::unexpected(CheckFailure(
          CheckError{base::Say("update.server_status", status),
                     base::Error(fmt::format("HTTP {}", status))}));
    }
    // kStopped alone is no success; `cut` tells that it was the size limit that ended the
    // transfer.
    if (r.outcome == HttpOutcome::kComplete ||
        (r.outcome == HttpOutcome::kStopped && cut)) {
      return body;
    }
    // Reached when the transfer failed without a final head or broke off after a 200; these are
    // the failures worth another attempt.
    last = NetCheckError(r.error);
  }
  return tl::unexpected(CheckFailure(*last));
}

CheckResult<Manifest> FetchVerified(const Stop& stop, const std::string& url,
                                    EVP_PKEY* key, const Settings& s) {
  auto body = FetchManifest(stop, url, s);
  if (!body) return tl::unexpected(body.error());
  auto m = Verify(key, *body);
  if (!m) {
    // The user sees the general "rejected" reason, while the precise cause from Verify is kept
    // beside it.
    return tl::unexpected(CheckFailure(
        CheckError{base::Say("update.manifest_rejected"), m.error()}));
  }
  return *m;
}

// The answers of the race's fetches, shared with the fetch threads.
struct RaceQueue {
  // Called once by each fetch thread, for success and failure alike; FetchBest counts on that to
  // know when no more answers can come.
  void Push(CheckResult<Manifest> answer) EXCLUDES(mu) {
    base::MutexLock lock(&mu);
    answers.push_back(std::move(answer));
    cv.SignalAll();
  }
  // Wakes the waiting race without an answer (a stop request).
  void Wake() EXCLUDES(mu) {
    // The lock is needed although nothing is changed: without it the signal could fall between the
    // waiter's check of the stop and its wait, and be lost.
    base::MutexLock lock(&mu);
    cv.SignalAll();
  }

  base::Mutex mu;
  base::CondVar cv;
  std::deque<CheckResult<Manifest>> answers GUARDED_BY(mu);
};

// Threads joined when it goes.
struct JoinedThreads {
  ~JoinedThreads() {
    for (std::thread& t : threads) t.join();
  }
  std::vector<std::thread> threads;
};

CheckResult<std::optional<Manifest>> FetchBest(const Stop& stop,
                                               const PublicKeyPtr& key,
                                               const std::string& current,
                                               const Settings& s) {
  // The fallback URL is not held back until the others fail; it joins the race from the start.
  std::vector<std::string> urls = s.manifest_urls;
  urls.push_back(s.fallback_manifest_url);

  auto queue = std::make_shared<RaceQueue>();
  // Declared before `race`, so on every way out the fetches still running
  // are first told to stop and then waited for: none outlives the check.
  JoinedThreads fetches;
  ScopedStopSource race(stop);
  for (const std::string& url : urls) {
    // Each thread works on its own copies and shares ownership of the queue. Its Stop comes from
    // `race`, so it ends on the caller's stop, at the deadline, or when this function returns.
    fetches.threads.emplace_back(
        [queue, fetch_stop = race.stop(), url, key, s] {
          queue->Push(FetchVerified(fetch_stop, url, key.get(), s));
        });
  }
  // The caller's stop request ends the wait below too.
  auto wake = [&queue] { queue->Wake(); };
  // Runs on the thread that requests the stop, or right here if the stop was requested already, so
  // queue->mu must not be held at this point. Declared after queue, it is unregistered before
  // queue goes.
  std::stop_callback<decltype(wake)> wake_on_stop(stop.token, wake);

  std::optional<Manifest> best;
  std::optional<CheckFailure> last_error;
  // Set once a usable manifest has arrived that is no newer than `current`; from then on `best`
  // holds a value.
  std::optional<SteadyTime> grace;
  size_t pending = urls.size();
  while (pending > 0) {
    std::optional<CheckResult<Manifest>> next;
    {
      base::MutexLock lock(&queue->mu);
      // Waits in a loop because a wake-up proves nothing by itself: the queue, the stop and the
      // grace period are checked again each time.
      for (;;) {
        if (!queue->answers.empty() || stop.Done() ||
            (grace && SteadyClock::now() >= *grace)) {
          break;
        }
        // Sleeps until the earlier of the two times: with 20 s left to the deadline and 3 s of
        // grace, it wakes after 3 s. With neither set, only a signal ends the wait.
        std::optional<SteadyTime> until = stop.deadline;
        if (grace && (!until || *grace < *until)) until = grace;
        if (until) {
          queue->cv.WaitFor(&queue->mu, *until - SteadyClock::now());
        } else {
          queue->cv.Wait(&queue->mu);
        }
      }
      // A stop takes precedence over answers still in the queue; they are dropped, but a `best`
      // found earlier is still returned below.
      if (stop.Done()) break;
      if (queue->answers.empty()) {
        // The grace period is over and nothing newer came, so the manifest in hand is the answer.
        if (grace && SteadyClock::now() >= *grace) return best;
        continue;
      }
      next = std::move(queue->answers.front());
      queue->answers.pop_front();
    }
    // Handled outside the lock, so fetch threads can push in the meantime.
    CheckResult<Manifest> answer = std::move(*next);
    --pending;
    if (!answer) {
      last_error = answer.error();
      continue;
    }
    // A manifest of another channel is passed over without an error. If every source sends one,
    // the result is an empty optional, which Check reports as no update.
    if (answer->channel != s.channel) continue;
    if (!best || Newer(best->version, answer->version))
      best = std::move(*answer);
    // The first version above `current` wins at once, without waiting for a still higher one. With
    // 1.4.0 running, an answer of 1.4.0 starts the grace period, and a 1.5.0 arriving within it
    // returns from here.
    if (Newer(current, best->version)) return best;
    if (!grace) grace = SteadyClock::now() + s.grace_wait;
  }
  if (best) return best;
  // Failures count only when no source gave a usable manifest; the one that arrived last is
  // reported, and it goes before the stop's own error.
  if (last_error) return tl::unexpected(*last_error);
  if (auto err = stop.Err()) {
    return tl::unexpected(CheckFailure(NetCheckError(*err)));
  }
  return std::optional<Manifest>();
}

}  // namespace

// ---------------------------------------------------------------- settings

Settings DefaultSettings() {
  Settings s;
  s.manifest_urls = {PT_UPDATE_MANIFEST_URL};
  s.fallback_manifest_url = PT_UPDATE_FALLBACK_URL;
  s.download_base = PT_UPDATE_DOWNLOAD_BASE;
  s.mirror_domains = SplitList(PT_UPDATE_MIRROR_DOMAINS);
  s.channel = PT_UPDATE_CHANNEL;
  s.platform = PT_UPDATE_PLATFORM;
  s.public_key_pem.assign(reinterpret_cast<const char*>(kUpdatePublicKeyPem),
                          kUpdatePublicKeyPemSize);
  return s;
}

Settings CurrentSettings() {
  // Returns a copy made under the lock, so a caller's settings stay consistent even if SetSettings
  // runs meanwhile.
  SettingsStore& store = Store();
  base::MutexLock lock(&store.mu);
  return store.settings;
}

void SetSettings(Settings settings) {
  SettingsStore& store = Store();
  base::MutexLock lock(&store.mu);
  store.settings = std::move(settings);
}

// ------------------------------------------------------------- data model

base::OrderedJson CheckAnswerJson(const CheckAnswer& r, base::Lang lang) {
  base::OrderedJson j = base::OrderedJson::object();
  // hasUpdate is present in every answer; the other keys appear only when they hold something. The
  // hash and the mirrors are not written to the JSON.
  j["hasUpdate"] = r.has_update;
  if (!r.version.empty()) j["version"] = r.version;
  if (!r.notes.empty()) j["notes"] = r.notes;
  if (!r.url.empty()) j["url"] = r.url;
  if (r.size != 0) j["size"] = r.size;
  if (r.failed) j["failed"] = true;
  if (!r.reason.empty()) j["reason"] = r.reason.in(lang);
  return j;
}

std::string FailureText(const CheckFailure& f, base::Lang lang) {
  // A CheckError carries a reason worded for the user; the other alternative is a plain error that
  // shows its own message.
  if (const auto* ce = std::get_if<CheckError>(&f)) return ce->reason.in(lang);
  return std::get<base::Error>(f).message(lang);
}

// ------------------------------------------------------------------ check

base::Result<PublicKeyPtr> PublicKey() {
  return PublicKey(CurrentSettings().public_key_pem);
}

base::Result<PublicKeyPtr> PublicKey(std::string_view pem) {
  auto block = FirstPemBlock(pem);
  if (!block) return base::Fail(base::Say("update.key_missing"));
  // OpenSSL would also take other labels ("RSA PUBLIC KEY", PKCS#1) under
  // the same call; only SubjectPublicKeyInfo is this key's format.
  if (block->label != "PUBLIC KEY") {
    return base::Fail(
        base::Say("update.key_block_type", base::Quote(block->label)));
  }
  // The BIO reads straight from the caller's text without copying it, so `pem` must stay valid
  // until the key has been read.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(
      block->text.data(), static_cast<int>(block->text.size())));
  if (!bio) return base::Fail("x509: {}", OpenSSLErrorText());
  EVP_PKEY* raw = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (raw == nullptr) return base::Fail("x509: {}", OpenSSLErrorText());
  // Takes ownership before the type check, so the early return below frees the key.
  PublicKeyPtr key(raw, PKeyFree());
  // Verify sets RSA padding on this key, which would fail with a key of another type.
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA) {
    return base::Fail(base::Say("update.key_type_wrong"));
  }
  return key;
}

base::Result<Manifest> Verify(EVP_PKEY* key, std::string_view envelope) {
  base::Json env;
  try {
    env = base::Json::parse(envelope);
  } catch (const base::Json::exception& e) {
    return base::WrapFail(base::Error(e.what()), FormatPrefix());
  }
  if (!env.is_object()) {
    return base::WrapFail(
        base::Error(base::Say("update.json_envelope_not_object")),
        FormatPrefix());
  }
  auto payload_text = StringField(env, "payload");
  if (!payload_text)
    return base::WrapFail(payload_text.error(), FormatPrefix());
  auto sig_text = StringField(env, "sig");
  if (!sig_text) return base::WrapFail(sig_text.error(), FormatPrefix());

  auto payload = DecodeBase64URL(*payload_text);
  if (!payload) return base::Fail(base::Say("update.payload_encoding"));
  auto sig = DecodeBase64URL(*sig_text);
  if (!sig) return base::Fail(base::Say("update.signature_encoding"));

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // Set by EVP_DigestVerifyInit and owned by the digest context; it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  // The steps depend on each other, and && stops at the first that fails. Each is compared with 1
  // because OpenSSL may also return negative values on errors, which would count as true. The
  // signature covers the decoded payload bytes, not their base64 text.
  bool ok =
      md && key != nullptr &&
      EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_DigestVerify(
          md.get(), reinterpret_cast<const unsigned char*>(sig->data()),
          sig->size(), reinterpret_cast<const unsigned char*>(payload->data()),
          payload->size()) == 1;
  if (!ok) {
    // Otherwise the errors of this failed check would stay in the thread's queue and show up in a
    // later OpenSSLErrorText.
    ERR_clear_error();
    return base::Fail(base::Say("update.signature_invalid"));
  }
  auto m = DecodeManifest(*payload);
  if (!m) return base::WrapFail(m.error(), base::Say("update.payload_prefix"));
  return *m;
}

std::optional<std::array<int64_t, 3>> ParseVer(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<int64_t, 3> out{0, 0, 0};
  size_t part = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view piece =
        v.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                      : dot - start);
    // Refuses a fourth part before it could be written past the end of `out`.
    if (part >= 3) return std::nullopt;
    // A decimal integer, optionally signed ("+1" is 1, "-0" is 0); the
    // value must not be negative.
    bool negative = false;
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
      negative = piece[0] == '-';
      piece.remove_prefix(1);
    }
    if (piece.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      // Tests for overflow before multiplying. At 922337203685477580 a further digit 7 still fits
      // and gives INT64_MAX, while an 8 is refused.
      if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (negative && value != 0) return std::nullopt;
    out[part++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// True when `b` is the newer one; mind the order of the arguments. Parts are compared as numbers
// from the left, so 1.10.0 is newer than 1.9.0. If either text doesn't parse, the answer is false.
bool Newer(std::string_view a, std::string_view b) {
  auto va = ParseVer(a);
  auto vb = ParseVer(b);
  if (!va || !vb) return false;
  return *vb > *va;
}

bool IsAllowedMirror(const std::string& address) {
  auto u = ParseURL(address);
  if (!u || u->host.empty() || u->scheme != "https") return false;
  std::string host = base::ToLowerASCII(u->host);
  // Reads the settings in force at the time of the call, not the snapshot that Check works with.
  for (const std::string& domain : CurrentSettings().mirror_domains) {
    std::string d = base::ToLowerASCII(domain);
    // An empty domain would otherwise match any host that ends in a dot.
    if (d.empty()) continue;
    // The added dot keeps the match on a label boundary: for "files.example", "dl.files.example"
    // passes but "myfiles.example" doesn't.
    if (host == d || host.ends_with("." + d)) return true;
  }
  return false;
}

base::Phrase DescribeNetError(const base::Error& err) {
  // Codes without a text of their own are listed instead of using a default, so that a compiler
  // can warn when a new code is not handled here.
  switch (err.code()) {
    case base::ErrorCode::kHostNotFound:
      return base::Say("update.net_host_not_found");
    case base::ErrorCode::kCertificate:
      return base::Say("update.net_certificate");
    case base::ErrorCode::kTimeout:
      return base::Say("update.net_timeout");
    case base::ErrorCode::kRefused:
      return base::Say("update.net_refused");
    case base::ErrorCode::kConnectionLost:
      return base::Say("update.net_lost");
    case base::ErrorCode::kProxy:
      return base::Say("update.net_proxy");
    case base::ErrorCode::kNone:
    case base::ErrorCode::kCancelled:
    case base::ErrorCode::kMemoryLimit:
    case base::ErrorCode::kNoSpace:
      break;
  }
  return base::Say("update.net_error");
}

CheckResult<CheckAnswer> Check(const Stop& stop, const std::string& current) {
  // A running version that can't be compared gets the plain "no update" answer, with no request
  // sent.
  if (!ParseVer(current)) return CheckAnswer();
  Settings s = CurrentSettings();
  auto key = PublicKey(s.public_key_pem);
  if (!key) return tl::unexpected(CheckFailure(key.error()));
  auto best = FetchBest(stop, *key, current, s);
  if (!best) return tl::unexpected(best.error());
  CheckAnswer r;
  // FetchBest may also return a manifest that is not newer, after its grace period or once all
  // sources have answered, so the version is compared again.
  if (!*best || !Newer(current, (*best)->version)) return r;
  const Manifest& m = **best;
  auto it = m.files.find(s.platform);
  // A newer release without a file for this platform, or with a file address that doesn't begin
  // with download_base, is reported as no update, not as a failure.
  if (it == m.files.end() || !it->second.url.starts_with(s.download_base)) {
    return r;
  }
  const File& f = it->second;
  r.has_update = true;
  r.version = m.version;
  r.notes = m.notes;
  r.url = f.url;
  r.size = f.size;
  r.sha256 = f.sha256;
  // Mirrors that don't pass are left out silently; the update is offered even if none remain.
  for (const std::string& mirror : f.mirrors) {
    if (IsAllowedMirror(mirror)) r.mirrors.push_back(mirror);
  }
  return r;
}

}  // namespace update
