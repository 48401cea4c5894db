/*
 * Seals a secret with AES-256-GCM into one buffer of nonce, ciphertext and tag, then turns that
 * into Base64url text; opening cuts the same layout apart and hands out plaintext only after the
 * tag has matched. Both directions use one 32-byte key file, but only sealing creates it. Opening
 * reads the key directly, so a missing file is an error and not a reason to make a new key that
 * could open nothing.
 */
#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/secretseal.h"

namespace cvagent {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Refuses any length other than 32 bytes, because the cipher takes a bare pointer and would read
// 32 bytes whatever the string holds.
Result<std::string> readKey(const std::string& keyFile) {
  auto key = ReadWholeFile(keyFile, kKeySize + 1);
  if (!key) return key.error();
  if (key->size() != kKeySize) return Error(fmt::format("the key file {} is damaged", keyFile));
  return key;
}

// The machine's key, made on first use.
Result<std::string> machineKey(const std::string& keyFile) {
  // Held across both the check and the write: two threads sealing for the first time could
  // otherwise each make a key, and whatever was sealed under the overwritten one would never open
  // again.
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  if (PathExists(keyFile)) return readKey(keyFile);
  std::string key(kKeySize, '\0');
  if (!RandomBytes(key.data(), key.size())) return Error("the random source failed");
  if (Status st = WritePrivateFile(keyFile, key, true); !st) return st.error();
  return key;
}

}  // namespace

Result<std::string> SealSecret(std::string_view secret, const std::string& keyFile) {
  auto key = machineKey(keyFile);
  if (!key) return key.error();
  // A fresh nonce for each seal, since GCM loses its protection when a nonce repeats under the
  // same key.
  std::string nonce(kNonceSize, '\0');
  if (!RandomBytes(nonce.data(), nonce.size())) return Error("the random source failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Sized in full up front: a 5-byte secret takes 12 + 5 + 16 = 33 bytes, with the ciphertext at
  // offset 12 and the tag at offset 17.
  std::string out = nonce + std::string(secret.size() + kTagSize, '\0');
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + kNonceSize);
  int len = 0;
  int fin = 0;
  // GCM ciphertext is exactly as long as the plaintext, so the tag's place is known; the tag
  // itself can be fetched only after the final step.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, bytes(secret), static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + secret.size()) != 1) {
    return Error("sealing failed");
  }
  return Base64UrlEncode(out);
}

Result<std::string> OpenSealedSecret(std::string_view sealed, const std::string& keyFile) {
  const Error wrong("the sealed secret does not open with this machine's key");
  auto raw = Base64UrlDecode(sealed);
  // Anything under 28 bytes cannot hold nonce and tag, and would make the length subtraction below
  // wrap around. Exactly 28 bytes is a sealed empty secret.
  if (!raw || raw->size() < kNonceSize + kTagSize) return wrong;
  auto key = readKey(keyFile);
  if (!key) return key.error();
  const std::string_view all(*raw);
  const std::string_view nonce = all.substr(0, kNonceSize);
  const std::string_view ct = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  std::string tag(all.substr(all.size() - kTagSize));
  std::string out(ct.size(), '\0');
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int fin = 0;
  // The tag has to be set before the final step, which compares it. Until that step succeeds the
  // bytes in `out` are unverified, so a failure drops them.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), pt, &len, bytes(ct), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), pt + len, &fin) != 1) {
    return wrong;
  }
  return out;
}

}  // namespace cvagent
