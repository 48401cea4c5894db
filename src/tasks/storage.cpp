#include "tasks/storage.h"

#include "common/gotext.h"
#include "common/lowercase.h"

#include <fmt/format.h>

namespace cvagent::tasks {

namespace {

// Strict UTF-8: no over-long forms, no surrogates. Windows turns anything else into
// replacement characters, which no lexical comparison can follow.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t c;
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      c = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    const char32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::optional<std::string> windowsOpenedPath(std::string_view path) {
  if (path.empty() || !validUTF8(path)) return std::nullopt;
  const auto isSep = [](char ch) { return ch == '\\' || ch == '/'; };
  // Device paths (\\?\, \\.\, \??\) skip the normalisation that everything below models.
  if (path.size() >= 4 && isSep(path[0]) && (path[2] == '?' || path[2] == '.') &&
      isSep(path[3]) && (isSep(path[1]) || path[1] == '?')) {
    return std::nullopt;
  }
  // Windows trims the last element only when the text ends in it; after a separator or a
  // "." or ".." it is kept as written.
  size_t lastStart = path.size();
  while (lastStart > 0 && !isSep(path[lastStart - 1])) --lastStart;
  const std::string_view lastRaw = path.substr(lastStart);
  const bool endsInSeparator = lastRaw.empty() || lastRaw == "." || lastRaw == "..";
  const std::string c = paths::Clean(path, paths::Flavor::kWindows);
  const std::string vol = paths::VolumeName(c, paths::Flavor::kWindows);
  // A drive is one ASCII letter; anything else before a colon is no known volume.
  if (vol.size() == 2 && !((vol[0] | 0x20) >= 'a' && (vol[0] | 0x20) <= 'z')) return std::nullopt;
  std::string out = UpperPathText(vol);
  size_t i = vol.size();
  while (i < c.size()) {
    if (c[i] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    size_t j = c.find('\\', i);
    if (j == std::string::npos) j = c.size();
    std::string_view e(c.data() + i, j - i);
    if (e != "." && e != "..") {
      // A colon past the volume names a data stream.
      if (e.find(':') != std::string_view::npos) return std::nullopt;
      const size_t end = e.find_last_not_of(". ");
      // Only dots and blanks: Windows opens the folder above, or something else entirely.
      if (end == std::string_view::npos) return std::nullopt;
      // Windows drops trailing dots and blanks of the last element; whether it does so for
      // the folders above differs between its layers, so such a folder is not guessed at.
      // Kept as written, the last element would differ from its trimmed form.
      if (end + 1 != e.size() && (j != c.size() || endsInSeparator)) return std::nullopt;
      e = e.substr(0, end + 1);
    }
    out += UpperPathText(e);
    i = j;
  }
  return out;
}

bool pathInsideRoot(std::string_view root, std::string_view path, paths::Flavor flavor) {
  if (root.empty() || path.empty()) return false;
  if (flavor == paths::Flavor::kWindows) {
    // Compared as Windows opens them, element by element in its own upper-case fold.
    const auto r = windowsOpenedPath(root);
    const auto p = windowsOpenedPath(path);
    if (!r || !p) return false;
    if (*r == "." || r->rfind("..", 0) == 0) return false;
    if (!r->empty() && r->back() == '\\') return p->size() > r->size() && p->rfind(*r, 0) == 0;
    return p->size() > r->size() + 1 && p->rfind(*r, 0) == 0 && (*p)[r->size()] == '\\';
  }
  const std::string r = paths::Clean(root, flavor);
  const std::string p = paths::Clean(path, flavor);
  auto rel = paths::Rel(r, p, flavor);
  if (!rel) return false;
  const std::string& x = *rel;
  if (x == "." || x == "..") return false;
  if (x.size() >= 3 && x[0] == '.' && x[1] == '.' && x[2] == '/') return false;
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

namespace cvagent::tasks {

namespace {

// Names Windows opens as devices, whatever extension follows.
bool isWindowsDeviceName(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& ch : base) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  }
  for (const char* dev : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base == dev) return true;
  }
  if (base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
      base[3] >= '1' && base[3] <= '9') {
    return true;
  }
  // COM and LPT with a superscript digit one to three.
  for (const char* prefix : {"COM", "LPT"}) {
    for (const char* sup : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) {
      if (base == std::string(prefix) + sup) return true;
    }
  }
  return false;
}

}  // namespace

Status checkPathElementSafe(std::string_view name, paths::Flavor flavor) {
  const auto refuse = [&] {
    return Error(fmt::format("{} is not a usable file or folder name", Quote(name)));
  };
  if (name.find_first_not_of(". ") == std::string_view::npos) return refuse();
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) return refuse();
  }
  if (flavor == paths::Flavor::kWindows) {
    // Windows would open another name (trailing dots and blanks dropped), a device, or
    // nothing at all (wildcards and the other reserved characters).
    if (name.back() == '.' || name.back() == ' ') return refuse();
    if (name.find_first_of("<>\"|?*") != std::string_view::npos) return refuse();
    if (isWindowsDeviceName(name)) return refuse();
  }
  return OkStatus();
}

OutputClaims::Claim::Claim(Claim&& other) noexcept
    : owner_(other.owner_), key_(std::move(other.key_)) {
  other.owner_ = nullptr;
}

OutputClaims::Claim& OutputClaims::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release(key_);
    owner_ = other.owner_;
    key_ = std::move(other.key_);
    other.owner_ = nullptr;
  }
  return *this;
}

OutputClaims::Claim::~Claim() {
  if (owner_ != nullptr) owner_->release(key_);
}

std::string claimKey(std::string_view path, paths::Flavor flavor) {
  // Windows opens names that differ in letter case or in trailing dots and blanks as one
  // file.
  if (flavor == paths::Flavor::kWindows) {
    if (auto opened = windowsOpenedPath(path)) return *opened;
    return UpperPathText(paths::Clean(path, flavor));
  }
  return paths::Clean(path, flavor);
}

Result<OutputClaims::Claim> OutputClaims::Take(const std::string& path) {
  std::string key = claimKey(path, paths::Native());
  std::lock_guard<std::mutex> g(mu_);
  if (!taken_.insert(key).second) {
    return Error(fmt::format("another job of this run already writes {}", path));
  }
  Claim c;
  c.owner_ = this;
  c.key_ = std::move(key);
  return c;
}

void OutputClaims::release(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  taken_.erase(key);
}

OutputClaims& outputClaims() {
  static OutputClaims* claims = new OutputClaims();
  return *claims;
}

}  // namespace cvagent::tasks
