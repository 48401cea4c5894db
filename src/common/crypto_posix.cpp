/*
 * Hashes, encrypts and draws random bytes through OpenSSL's EVP interface and the kernel's
 * getrandom. A Hasher keeps its context and a failure flag in State: the constructor sets the
 * context up, Update feeds it, and Final reads the digest and marks the object spent. A failed
 * step stays recorded, so a caller has to test only the final digest for being empty.
 */
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "common/crypto.h"

namespace cvagent {

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // Only fails when the library cannot allocate; an empty digest never matches anything.
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  bool failed = false;
  // Freeing a null context does nothing, so a constructor that got none needs no case of its own.
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {
const EVP_MD* mdOf(HashKind kind) {
  switch (kind) {
    case HashKind::kMd5:
      return EVP_md5();
    case HashKind::kSha1:
      return EVP_sha1();
    case HashKind::kSha256:
      break;
  }
  return EVP_sha256();
}
}  // namespace

Hasher::Hasher(HashKind kind) : kind_(kind), state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  state_->failed =
      state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, mdOf(kind), nullptr) != 1;
}
// The header leaves State incomplete, and destroying or replacing the unique_ptr needs its full
// definition, so these members are defaulted here.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view data) {
  // A moved-from hasher has no state, so the pointer is tested before the flag is read.
  if (!state_ || state_->failed || data.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) state_->failed = true;
}

std::string Hasher::Final() {
  if (!state_ || state_->failed) return std::string();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = EVP_DigestFinal_ex(state_->ctx, md, &len) == 1;
  // A finished EVP context must not be updated or finished again without a new init; the flag
  // makes later calls do nothing.
  state_->failed = true;  // spent
  return ok ? std::string(reinterpret_cast<const char*>(md), len) : std::string();
}

Result<std::string> Aes256Ctr(std::string_view key, std::string_view iv, std::string_view data) {
  if (key.size() != 32) return Error("AES-256 needs a 32-byte key");
  if (iv.size() != 16) return Error("AES-CTR needs a 16-byte counter block");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) return Error("create cipher context failed");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return Error("set up AES-256-CTR failed");
  }
  std::string out(data.size(), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    // EVP_EncryptUpdate takes its length as an int, so long data goes in pieces. The context
    // carries the counter and its place in the key stream from one piece to the next, so the cuts
    // do not change the output.
    int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, INT_MAX / 2));
    int outLen = 0;
    // Counter mode puts out as many bytes as it takes in. Any other count is therefore an error,
    // and no final call is needed to flush a rest.
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + done), &outLen,
                          reinterpret_cast<const unsigned char*>(data.data() + done), chunk) != 1 ||
        outLen != chunk) {
      return Error("AES-256-CTR failed");
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

// The kernel's generator itself, which OpenSSL seeds from. Large buffers filled by the kernel
// (speed-test data) were also measured to write out faster at first than ones filled in user
// space, which skewed the speed test's first attempt.
bool RandomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // One call asks for at most 1 << 25 = 33554432 bytes and may still return fewer, so the
    // pointer and the remainder move by what really came.
    ssize_t got = getrandom(p, std::min<std::size_t>(n, 1u << 25), 0);
    if (got < 0) {
      // A signal broke in before any byte was delivered, so the same request is simply repeated.
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace cvagent
