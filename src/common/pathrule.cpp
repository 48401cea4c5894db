#include "common/pathrule.h"

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/lowercase.h"
#include "common/utf8.h"

namespace cvagent::pathrule {

namespace {

Fault elementFault(std::string_view e, Names names) {
  if (e.empty() || e == "." || e == "..") return Fault::kDotElement;
  if (names == Names::kPosix) return Fault::kNone;
  if (e.find_first_not_of(". ") == std::string_view::npos) return Fault::kOnlyDotsBlanks;
  if (names == Names::kRemote) return Fault::kNone;
  if (e.back() == '.' || e.back() == ' ') return Fault::kTrailingDotBlank;
  if (e.find(':') != std::string_view::npos) return Fault::kColon;
  return Fault::kNone;
}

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

Names LocalNames(paths::Flavor f) {
  return f == paths::Flavor::kWindows ? Names::kWindows : Names::kPosix;
}

Fault ElementsFault(std::string_view rest, paths::Flavor f, Names names) {
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || paths::IsSeparator(rest[i], f)) {
      const Fault fault = elementFault(rest.substr(start, i - start), names);
      if (fault != Fault::kNone) return fault;
      start = i + 1;
    }
  }
  return Fault::kNone;
}

bool RemoteInside(std::string_view path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  if (paths::IsAbs(path, paths::Flavor::kWindows)) return false;
  if (path.find(':') != std::string_view::npos) return false;
  return ElementsFault(path, paths::Flavor::kWindows, Names::kRemote) == Fault::kNone;
}

Status CheckRemoteInside(std::string_view path) {
  if (RemoteInside(path)) return OkStatus();
  return Error(fmt::format("{} is not a path inside the storage", Quote(path)));
}

std::optional<std::string> WindowsOpenedPath(std::string_view path) {
  if (path.empty() || !utf8::Valid(path)) return std::nullopt;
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

bool InsideRoot(std::string_view root, std::string_view path, paths::Flavor flavor) {
  if (root.empty() || path.empty()) return false;
  if (flavor == paths::Flavor::kWindows) {
    // Compared as Windows opens them, element by element in its own upper-case fold.
    const auto r = WindowsOpenedPath(root);
    const auto p = WindowsOpenedPath(path);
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

std::optional<std::string> BelowRoot(std::string_view root, std::string_view path) {
  const paths::Flavor f = paths::Native();
  std::string_view rest = path;
  rest.remove_prefix(paths::VolumeName(path, f).size());
  if (!rest.empty() && paths::IsSeparator(rest[0], f)) rest.remove_prefix(1);
  if (ElementsFault(rest, f, LocalNames(f)) != Fault::kNone) return std::nullopt;
  if (!InsideRoot(root, path, f)) return std::nullopt;
  auto rel = paths::Rel(root, path, f);
  if (!rel || *rel == "." || paths::IsAbs(*rel, f)) return std::nullopt;
  return rel;
}

Result<std::vector<std::string>> RelativeElements(std::string_view rel) {
  const paths::Flavor f = paths::Native();
  const bool windows = f == paths::Flavor::kWindows;
  const auto refuse = [&](std::string_view why) {
    return Error(fmt::format("{} is not a path inside the folder: {}", Quote(rel), why));
  };
  if (rel.empty()) return refuse("it is empty");
  if (paths::IsSeparator(rel[0], f) || paths::IsAbs(rel, f) ||
      (windows && rel.find(':') != std::string_view::npos)) {
    return refuse("it is absolute");
  }
  switch (ElementsFault(rel, f, LocalNames(f))) {
    case Fault::kNone:
      break;
    case Fault::kDotElement:
      return refuse("it holds an empty, \".\" or \"..\" element");
    default:
      return refuse("an element ends in a dot or blank");
  }
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || paths::IsSeparator(rel[i], f)) {
      out.emplace_back(rel.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

Status CheckElementName(std::string_view name, paths::Flavor flavor) {
  const auto refuse = [&] {
    return Error(fmt::format("{} is not a usable file or folder name", Quote(name)));
  };
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) return refuse();
  }
  // One element of either flavour: a separator was refused above.
  if (elementFault(name, flavor == paths::Flavor::kWindows ? Names::kWindows : Names::kRemote) !=
      Fault::kNone) {
    return refuse();
  }
  if (flavor == paths::Flavor::kWindows) {
    // Windows would open nothing at all (wildcards and the other reserved characters) or a
    // device.
    if (name.find_first_of("<>\"|?*") != std::string_view::npos) return refuse();
    if (isWindowsDeviceName(name)) return refuse();
  }
  return OkStatus();
}

}  // namespace cvagent::pathrule
