#pragma once
// SHA-256, AES-256-CTR, secure random bytes and base64 (OpenSSL on Linux, BCrypt on
// Windows).

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace cvagent {

// Raw 32-byte digest.
std::string Sha256(std::string_view data);

std::string HexEncode(std::string_view bytes, bool upper = false);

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
