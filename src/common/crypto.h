#pragma once
// SHA-256, AES-256-CTR, secure random bytes and base64 (OpenSSL on Linux, BCrypt on
// Windows).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace cvagent {

std::string HexEncode(std::string_view bytes, bool upper = false);

// Raw 32-byte digest.
std::string Sha256(std::string_view data);

// The digests a copy is checked with: SHA-256 always, MD5 or SHA-1 where a remote storage
// offers one of those itself.
enum class HashKind { kSha256, kMd5, kSha1 };
// "sha256", "md5", "sha1".
const char* HashName(HashKind kind);

// A digest fed piece by piece, so a copy is hashed in the pass that reads or writes it.
class Hasher {
 public:
  explicit Hasher(HashKind kind);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  HashKind kind() const { return kind_; }
  void Update(std::string_view data);
  // The raw digest; empty when the system's crypto failed (it then matches nothing). The
  // hasher is spent afterwards.
  std::string Final();
  // The digest as lower-case hex.
  std::string FinalHex() { return HexEncode(Final()); }

  struct State;

 private:
  HashKind kind_;
  std::unique_ptr<State> state_;
};

// Encrypts (or decrypts: the same operation) with a 32-byte key and a 16-byte counter block.
Result<std::string> Aes256Ctr(std::string_view key, std::string_view iv, std::string_view data);

// Fills `buf` from the operating system's secure random source.
bool RandomBytes(void* buf, std::size_t n);

// 2n lower-case hexadecimal digits from n random bytes; "fallback" if the source fails.
std::string randomHex(int n);

// URL-safe alphabet (- and _). `pad` adds the '=' padding.
std::string Base64UrlEncode(std::string_view data, bool pad = false);
Result<std::string> Base64UrlDecode(std::string_view text);
std::string Base64StdEncode(std::string_view data);

}  // namespace cvagent
