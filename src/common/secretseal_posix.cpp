#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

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

// The key as it is on disk, read only when it is the agent's own: a plain file (never a
// link), owned by this account, closed to everybody else. Another user's planted key would
// let them read every record sealed with it.
struct KeyRead {
  std::optional<std::string> key;  // set when the key is usable
  bool missing = false;
  bool damaged = false;  // ours, but not a key (a crash cut it short)
  std::optional<Error> refused;
};

KeyRead readKey(const std::string& keyFile) {
  KeyRead out;
  const int fd = ::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) {
      out.missing = true;
    } else if (e == ELOOP) {
      out.refused = Error(fmt::format("the key file {} is a link: refused", keyFile));
    } else {
      out.refused = SystemError(e, "open {}", keyFile);
    }
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    out.refused = Error(fmt::format(
        "the key file {} is not the agent's own (owner uid {}, mode {:04o}): refused; remove it "
        "or make it the agent account's, readable by it alone",
        keyFile, static_cast<unsigned long>(st.st_uid), st.st_mode & 07777));
    ::close(fd);
    return out;
  }
  std::string key(kKeySize + 1, '\0');
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.refused = SystemError(errno, "read {}", keyFile);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != kKeySize) {
    out.damaged = true;
    return out;
  }
  key.resize(kKeySize);
  out.key = std::move(key);
  return out;
}

Error damagedKey(const std::string& keyFile) {
  return Error(fmt::format("the key file {} is damaged", keyFile));
}

// A fresh key goes in under a temporary name and is renamed into place whole, so a crash
// never leaves a half-written key behind. A first key never replaces one that another
// process put there meanwhile.
Result<std::string> writeKey(const std::string& keyFile, bool replace) {
  std::string key(kKeySize, '\0');
  if (!RandomBytes(key.data(), key.size())) return Error("the random source failed");
  const std::string tmp = keyFile + ".tmp-" + randomHex(8);
  if (Status st = WritePrivateFile(tmp, key, true); !st) return st.error();
  Status moved = replace ? DurableRename(tmp, keyFile) : RenameNoReplace(tmp, keyFile);
  if (!moved) {
    (void)RemoveFile(tmp);
    return moved.error();
  }
  return key;
}

// The machine's key, made on first use.
Result<std::string> machineKey(const std::string& keyFile, bool replaceDamaged) {
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  KeyRead found = readKey(keyFile);
  if (found.key) return *found.key;
  if (found.refused) return *found.refused;
  if (found.damaged && !replaceDamaged) return damagedKey(keyFile);
  auto made = writeKey(keyFile, found.damaged);
  if (made || found.damaged) return made;
  // Another process made the first key meanwhile: use it.
  found = readKey(keyFile);
  if (found.key) return *found.key;
  if (found.refused) return *found.refused;
  return found.damaged ? damagedKey(keyFile) : made;
}

}  // namespace

Result<std::string> SealSecret(std::string_view secret, const std::string& keyFile,
                               bool replaceDamagedKey) {
  auto key = machineKey(keyFile, replaceDamagedKey);
  if (!key) return key.error();
  std::string nonce(kNonceSize, '\0');
  if (!RandomBytes(nonce.data(), nonce.size())) return Error("the random source failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out = nonce + std::string(secret.size() + kTagSize, '\0');
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + kNonceSize);
  int len = 0;
  int fin = 0;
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
  if (!raw || raw->size() < kNonceSize + kTagSize) return wrong;
  KeyRead found = readKey(keyFile);
  if (found.refused) return *found.refused;
  if (found.missing) return Error(fmt::format("the key file {} is missing", keyFile));
  if (!found.key) return damagedKey(keyFile);
  const std::string* key = &*found.key;
  const std::string_view all(*raw);
  const std::string_view nonce = all.substr(0, kNonceSize);
  const std::string_view ct = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  std::string tag(all.substr(all.size() - kTagSize));
  std::string out(ct.size(), '\0');
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int fin = 0;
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
