// windows.h first: bcrypt.h needs its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/crypto.h"

namespace cvagent {
namespace {

// NTSTATUS is signed: success and informational codes are zero or above, while warnings and errors
// have the top bit set and so are negative.
bool Ok(NTSTATUS s) { return s >= 0; }

// The cast shows the status in its usual hex form: -1073741811 is printed as 0xc000000d.
Error NtError(const char* what, NTSTATUS s) {
  return Error(fmt::format("{} failed (status 0x{:08x})", what, static_cast<unsigned long>(s)));
}

// Algorithm providers are opened once and shared: they are thread-safe and costly to open.
class Provider {
 public:
  // The chaining mode is set on the provider, so keys made from it later take it over. A failure
  // in either step stays in `status_` for the caller to report.
  Provider(const wchar_t* alg, const wchar_t* chaining) {
    status_ = BCryptOpenAlgorithmProvider(&h_, alg, nullptr, 0);
    if (Ok(status_) && chaining != nullptr) {
      // The length is in bytes and includes the terminating zero.
      status_ = BCryptSetProperty(h_, BCRYPT_CHAINING_MODE,
                                  reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chaining)),
                                  static_cast<ULONG>((wcslen(chaining) + 1) * sizeof(wchar_t)), 0);
    }
  }
  // Null also when the handle opened but the chaining mode could not be set, so nothing gets
  // encrypted in another mode.
  BCRYPT_ALG_HANDLE get() const { return Ok(status_) ? h_ : nullptr; }
  NTSTATUS status() const { return status_; }

 private:
  BCRYPT_ALG_HANDLE h_ = nullptr;
  NTSTATUS status_ = 0;
};

// A function-local static is built on the first call, and only once even when threads race for it,
// so a provider is opened when its algorithm is first needed.
Provider& Sha256Provider() {
  static Provider p(BCRYPT_SHA256_ALGORITHM, nullptr);
  return p;
}

Provider& Md5Provider() {
  static Provider p(BCRYPT_MD5_ALGORITHM, nullptr);
  return p;
}

Provider& Sha1Provider() {
  static Provider p(BCRYPT_SHA1_ALGORITHM, nullptr);
  return p;
}

Provider& AesEcbProvider() {
  static Provider p(BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_ECB);
  return p;
}

// The counter block as one big-endian 128-bit number, as OpenSSL's CTR mode counts.
void Increment(unsigned char* block) {
  // The carry runs from the last byte to the first and stops at a byte that did not wrap to zero.
  // A block ending in 00 FF then ends in 01 00, and sixteen FF bytes become sixteen zero bytes.
  for (int i = 15; i >= 0; --i) {
    if (++block[i] != 0) break;
  }
}

}  // namespace

struct Hasher::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ULONG size = 0;
  bool failed = false;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Hasher::Hasher(HashKind kind) : kind_(kind), state_(std::make_unique<State>()) {
  Provider& p = kind == HashKind::kMd5    ? Md5Provider()
                : kind == HashKind::kSha1 ? Sha1Provider()
                                          : Sha256Provider();
  // Must agree with the provider picked above, because BCryptFinishHash accepts only a buffer of
  // exactly the digest's length.
  state_->size = kind == HashKind::kMd5 ? 16 : kind == HashKind::kSha1 ? 20 : 32;
  // The provider is tested first, so no hash is created from a null handle. Null and 0 for the
  // hash object leave its memory to BCrypt.
  state_->failed = p.get() == nullptr ||
                   !Ok(BCryptCreateHash(p.get(), &state_->hash, nullptr, 0, nullptr, 0, 0));
}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view data) {
  if (!state_ || state_->failed) return;
  std::size_t done = 0;
  while (done < data.size()) {
    // BCryptHashData takes a 32-bit length, while size_t has 64 bits in a 64-bit build. Longer
    // data is fed in several calls, which gives the same digest.
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, ULONG_MAX));
    if (!Ok(BCryptHashData(state_->hash,
                           reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + done)), chunk,
                           0))) {
      state_->failed = true;
      return;
    }
    done += chunk;
  }
}

std::string Hasher::Final() {
  if (!state_ || state_->failed) return std::string();
  std::string out(state_->size, '\0');
  const bool ok =
      Ok(BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(out.data()), state_->size, 0));
  state_->failed = true;  // spent
  return ok ? out : std::string();
}

std::string Sha256(std::string_view data) {
  BCRYPT_ALG_HANDLE alg = Sha256Provider().get();
  if (alg == nullptr) return std::string();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!Ok(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) return std::string();
  // The handle is a plain local here, so errors are gathered in `ok` instead of returned at once;
  // that way each path from here on reaches BCryptDestroyHash.
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < data.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, ULONG_MAX));
    ok = Ok(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + done)),
                           chunk, 0));
    done += chunk;
  }
  std::string out(32, '\0');
  ok = ok && Ok(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()), 32, 0));
  BCryptDestroyHash(hash);
  return ok ? out : std::string();
}

Result<std::string> Aes256Ctr(std::string_view key, std::string_view iv, std::string_view data) {
  if (key.size() != 32) return Error("AES-256 needs a 32-byte key");
  if (iv.size() != 16) return Error("AES-CTR needs a 16-byte counter block");
  Provider& prov = AesEcbProvider();
  if (prov.get() == nullptr) return NtError("open AES provider", prov.status());
  // Nothing owns this key automatically: once it is created, each way out of the function has to
  // destroy it.
  BCRYPT_KEY_HANDLE k = nullptr;
  NTSTATUS s = BCryptGenerateSymmetricKey(
      prov.get(), &k, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())), 32, 0);
  if (!Ok(s)) return NtError("create AES key", s);

  // BCrypt has no counter mode: encrypt a run of counter blocks with ECB, then XOR.
  constexpr std::size_t kBatch = 4096;  // blocks per call
  // `stream` holds the plain counter blocks and `keystream` their encryption. Both are allocated
  // once at 4096 * 16 = 65536 bytes and reused for each batch.
  std::string stream(kBatch * 16, '\0');
  std::string keystream(kBatch * 16, '\0');
  unsigned char counter[16];
  std::memcpy(counter, iv.data(), 16);
  std::string out(data.size(), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    // ECB takes whole blocks only, so the rest is rounded up: 20 bytes need (20 + 15) / 16 = 2
    // blocks, while 100000 bytes would need 6250 and are held to 4096 for this pass.
    std::size_t blocks = std::min(kBatch, (data.size() - done + 15) / 16);
    for (std::size_t b = 0; b < blocks; ++b) {
      std::memcpy(stream.data() + b * 16, counter, 16);
      // The counter lives on from batch to batch. Starting it again from `iv` would repeat key
      // stream, which counter mode must not do under one key.
      Increment(counter);
    }
    ULONG written = 0;
    ULONG len = static_cast<ULONG>(blocks * 16);
    s = BCryptEncrypt(k, reinterpret_cast<PUCHAR>(stream.data()), len, nullptr, nullptr, 0,
                      reinterpret_cast<PUCHAR>(keystream.data()), len, &written, 0);
    if (!Ok(s) || written != len) {
      BCryptDestroyKey(k);
      return NtError("AES encrypt", s);
    }
    // The last batch may make more key stream than there is data: with 20 bytes left, n is 20 and
    // the last 12 of the 32 bytes go unused.
    std::size_t n = std::min(blocks * 16, data.size() - done);
    for (std::size_t i = 0; i < n; ++i)
      out[done + i] = static_cast<char>(data[done + i] ^ keystream[i]);
    done += n;
  }
  BCryptDestroyKey(k);
  return out;
}

bool RandomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, ULONG_MAX));
    // The null algorithm handle is allowed only together with this flag, which picks the system's
    // preferred generator.
    if (!Ok(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

}  // namespace cvagent
