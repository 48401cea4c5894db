// windows.h first: wincrypt.h needs its types.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/secretseal.h"

namespace cvagent {

namespace {

// Reads the thread's last error, so call it straight after the failing function, before another
// call can replace the code.
Error dpapiError(const char* what) {
  return Error(
      fmt::format("{} failed (error {})", what, static_cast<unsigned long>(GetLastError())));
}

// The blob points into `s` without copying, so the text must outlive it. It serves only as input.
DATA_BLOB blobOf(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// Takes over a buffer that DPAPI allocated: copies it, wipes it and frees it with LocalFree. The
// blob's pointer is dead afterwards, so call this once per blob.
std::string takeBlob(DATA_BLOB& b) {
  std::string out(reinterpret_cast<const char*>(b.pbData), b.cbData);
  SecureZeroMemory(b.pbData, b.cbData);
  LocalFree(b.pbData);
  return out;
}

}  // namespace

Result<std::string> SealSecret(std::string_view secret, const std::string&, bool) {
  DATA_BLOB in = blobOf(secret);
  DATA_BLOB out{};
  // With UI forbidden, the call fails instead of showing a prompt that nobody may be there to
  // answer.
  if (!CryptProtectData(&in, L"cvagent", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out)) {
    return dpapiError("CryptProtectData");
  }
  return Base64UrlEncode(takeBlob(out));
}

Result<std::string> OpenSealedSecret(std::string_view sealed, const std::string&) {
  const Error wrong("the sealed secret does not open with this machine's key");
  auto raw = Base64UrlDecode(sealed);
  if (!raw) return wrong;
  DATA_BLOB in = blobOf(*raw);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return wrong;
  }
  return takeBlob(out);
}

}  // namespace cvagent
