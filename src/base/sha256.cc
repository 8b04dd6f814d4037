/*
 * Feeds bytes to an OpenSSL EVP digest kept behind a private context. A null ctx stands both for a
 * failed set-up and for a finished digest: Update then drops its input and Hex returns an empty
 * string, until Reset makes a new one.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

namespace base {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) { Reset(); }

Sha256::~Sha256() = default;

void Sha256::Reset() {
  context_->ctx.reset(EVP_MD_CTX_new());
  if (context_->ctx &&
      EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    context_->ctx.reset();
  }
}

void Sha256::Update(std::string_view bytes) {
  if (context_->ctx) {
    EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size());
  }
}

std::string Sha256::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok =
      context_->ctx && EVP_DigestFinal_ex(context_->ctx.get(), md, &len) == 1;
  context_->ctx.reset();
  if (!ok) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0x3a gives '3', then 'a'.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace base
