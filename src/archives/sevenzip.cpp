/*
 * Reads what 7-Zip printed: one function looks for its password complaint, the other turns an
 * error log of unknown length into bounded report text. Long logs are read only at their two ends,
 * and the edges of each piece are trimmed to whole UTF-8 characters before decoding.
 */
#include "archives/sevenzip.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <string>

#include "common/cp866.h"
#include "common/fs.h"
#include "common/gotext.h"

namespace cvagent::archives {

namespace {

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Drops a UTF-8 sequence cut at the end of `head`.
void dropCutSequenceAtEnd(std::string& head) {
  // Walks back to the last lead byte. For "ab" plus E2 82, back=2 finds E2, which needs 3 bytes,
  // so both go; a complete character stays.
  for (std::size_t back = 1; back <= 4 && back <= head.size(); ++back) {
    const auto c = static_cast<unsigned char>(head[head.size() - back]);
    if (c < 0x80) return;
    if ((c & 0xC0) == 0xC0) {
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (back < need) head.resize(head.size() - back);
      return;
    }
  }
}

// Drops the rest of a UTF-8 sequence cut at the start of `tail`.
void dropCutSequenceAtStart(std::string& tail) {
  std::size_t n = 0;
  while (n < 3 && n < tail.size() && continuationByte(tail[n])) ++n;
  tail.erase(0, n);
}

}  // namespace

bool sevenZipWrongPassword(std::string_view output) {
  std::string lower(output);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("wrong password") != std::string::npos;
}

std::string sevenZipErrorLogText(const std::string& path, std::size_t keep) {
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end <= 0) return {};
  const auto size = static_cast<uint64_t>(end);
  in.seekg(0);
  auto readAt = [&](uint64_t at, std::size_t n) {
    std::string buf(n, '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(buf.data(), static_cast<std::streamsize>(n));
    buf.resize(static_cast<std::size_t>(in.gcount()));
    // A short read sets the stream's fail bits, which would make the next seek fail.
    in.clear();
    return buf;
  };
  // With keep at 32768, a log of 65536 bytes is read whole, so head and tail never overlap.
  if (size <= 2 * static_cast<uint64_t>(keep)) {
    return TrimSpace(DecodeCP866(readAt(0, static_cast<std::size_t>(size))));
  }
  std::string head = readAt(0, keep);
  std::string tail = readAt(size - keep, keep);
  dropCutSequenceAtEnd(head);
  dropCutSequenceAtStart(tail);
  // Bytes dropped at the cuts count as omitted too.
  const uint64_t omitted = size - head.size() - tail.size();
  // Each part decoded on its own: a cut must not turn UTF-8 text into code page 866.
  return TrimSpace(fmt::format("{}\n[... {} bytes of 7-Zip's messages left out ...]\n{}",
                               DecodeCP866(head), omitted, DecodeCP866(tail)));
}

}  // namespace cvagent::archives
