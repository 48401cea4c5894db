#include "common/fs.h"
#include "common/paths.h"

namespace cvagent {

namespace {

// Path elements below the volume (drive or share), after cleaning.
size_t elementCount(const std::string& cleaned, paths::Flavor f) {
  const std::string vol = paths::VolumeName(cleaned, f);
  size_t n = 0;
  bool inElement = false;
  for (size_t i = vol.size(); i < cleaned.size(); ++i) {
    if (paths::IsSeparator(cleaned[i], f)) {
      inElement = false;
    } else if (!inElement) {
      inElement = true;
      ++n;
    }
  }
  return n;
}

}  // namespace

bool PathCrossesLink(const std::string& root, const std::string& path) {
  const paths::Flavor f = paths::Native();
  const std::string r = paths::Clean(root, f);
  std::string cur = paths::Clean(path, f);
  const size_t rootDepth = elementCount(r, f);
  const size_t depth = elementCount(cur, f);
  if (depth < rootDepth) return true;
  // Checks the path and each folder above it down to the first one below the root,
  // spelt as the caller spelt them, which is what the system opens.
  for (size_t i = depth; i > rootDepth; --i) {
    auto e = StatEntry(cur);
    if (e && e->isLink) return true;
    cur = paths::Dir(cur, f);
  }
  return false;
}

}  // namespace cvagent
