#include "tasks/storage.h"

#include <vector>

namespace cvagent::tasks {

namespace {

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t lowerRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;     // Latin-1
  if (c >= 0x0410 && c <= 0x042F) return c + 32;                // А-Я
  if (c >= 0x0400 && c <= 0x040F) return c + 80;                // Ѐ-Џ
  return c;
}

}  // namespace

std::string lowerForCompare(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else {
      // Anything else is copied through byte by byte.
      out.push_back(s[i]);
      ++i;
      continue;
    }
    appendUTF8(out, lowerRune(cp));
    i += len;
  }
  return out;
}

bool pathInsideRoot(std::string_view root, std::string_view path, paths::Flavor flavor) {
  if (root.empty() || path.empty()) return false;
  std::string r = paths::Clean(root, flavor);
  std::string p = paths::Clean(path, flavor);
  if (flavor == paths::Flavor::kWindows) {
    r = lowerForCompare(r);
    p = lowerForCompare(p);
  }
  auto rel = paths::Rel(r, p, flavor);
  if (!rel) return false;
  const std::string& x = *rel;
  if (x == "." || x == "..") return false;
  const char sep = paths::Separator(flavor);
  if (x.size() >= 3 && x[0] == '.' && x[1] == '.' && x[2] == sep) return false;
  if (paths::IsAbs(x, flavor)) return false;
  return true;
}

bool remotePathSafe(std::string_view path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  if (paths::IsAbs(path, paths::Flavor::kWindows)) return false;
  if (path.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

}  // namespace cvagent::tasks
