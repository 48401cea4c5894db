/*
 * Turns raw bytes into hex and base64 text and reads URL-safe base64 back. Both base64 encoders
 * share one routine and differ only in alphabet and padding. The decoder first collects the value
 * and input position of each character, then checks the tail and the padding, and only then builds
 * bytes. Random hex is the output of RandomBytes run through the hex encoder.
 */
#include "common/crypto.h"

#include <fmt/format.h>

#include <vector>

namespace cvagent {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits, so one leftover byte gives two characters and two give
    // three. The single byte 'M' (0x4D) makes v = 0x4D0000, hence the indexes 19 and 16, "TQ", and
    // "TQ==" when padded.
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

int UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error Corrupt(std::size_t at) {
  return Error(fmt::format("illegal base64 data at input byte {}", at));
}

}  // namespace

const char* HashName(HashKind kind) {
  switch (kind) {
    case HashKind::kMd5:
      return "md5";
    case HashKind::kSha1:
      return "sha1";
    // SHA-256 leaves the switch, so a value outside the enum gets the same name.
    case HashKind::kSha256:
      break;
  }
  return "sha256";
}

std::string HexEncode(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned, since a negative char shifted right would index before the table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string randomHex(int n) {
  // A negative count would become a huge size in the cast below.
  if (n <= 0) return "";
  std::string buf(static_cast<std::size_t>(n), '\0');
  if (!RandomBytes(buf.data(), buf.size())) return "fallback";
  return HexEncode(buf);
}

std::string Base64UrlEncode(std::string_view data, bool pad) {
  return Base64Encode(data, kUrlAlphabet, pad);
}

std::string Base64StdEncode(std::string_view data) {
  return Base64Encode(data, kStdAlphabet, true);
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // Line breaks are skipped; '=' is accepted only as the complete padding of the last group.
  std::vector<std::pair<int, std::size_t>> vals;  // value, input position
  vals.reserve(text.size());
  std::size_t padAt = std::string_view::npos;
  std::size_t padCount = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (padAt == std::string_view::npos) padAt = i;
      ++padCount;
      continue;
    }
    // Data after a '=' is reported at the first '=', not at the character that follows it.
    if (padAt != std::string_view::npos) return Corrupt(padAt);
    int v = UrlValue(c);
    if (v < 0) return Corrupt(i);
    vals.emplace_back(v, i);
  }
  std::size_t tail = vals.size() % 4;
  // A lone character carries just 6 bits, too few for a byte. Tails of 2 and 3 characters hold one
  // and two bytes.
  if (tail == 1) return Corrupt(vals.empty() ? 0 : vals.back().second);
  if (padCount > 0) {
    // Padding may be left out, but where present it must complete the group: "TQ" and "TQ==" both
    // decode to "M", while "TQ=" is refused at byte 2.
    std::size_t want = tail == 0 ? 0 : 4 - tail;
    if (padCount != want) return Corrupt(padAt);
  }
  std::string out;
  out.reserve(vals.size() * 3 / 4);
  std::size_t i = 0;
  for (; i + 4 <= vals.size(); i += 4) {
    unsigned v =
        vals[i].first << 18 | vals[i + 1].first << 12 | vals[i + 2].first << 6 | vals[i + 3].first;
    out += static_cast<char>(v >> 16 & 0xFF);
    out += static_cast<char>(v >> 8 & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  if (tail >= 2) {
    unsigned v = vals[i].first << 18 | vals[i + 1].first << 12;
    if (tail == 3) v |= vals[i + 2].first << 6;
    out += static_cast<char>(v >> 16 & 0xFF);
    if (tail == 3) out += static_cast<char>(v >> 8 & 0xFF);
  }
  return out;
}

}  // namespace cvagent
