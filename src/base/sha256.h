// SHA-256 of bytes given in pieces, as lower-case hex: the content key of a
// document and the check of a downloaded update.
//
//   base::Sha256 h;
//   h.Update(chunk);  // any number of times
//   std::string hex = h.Hex();
#ifndef PAPERTRIM_BASE_SHA256_H_
#define PAPERTRIM_BASE_SHA256_H_

#include <memory>
#include <string>
#include <string_view>

namespace base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given so far, or "" when the system's digest
  // is unavailable. Ends the digest: call Reset before giving more bytes.
  std::string Hex();
  // Starts again as if new.
  void Reset();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace base

#endif  // PAPERTRIM_BASE_SHA256_H_
