#include "common/fs.h"
#include "common/fs_tree_detail.h"
#include "common/lowercase.h"
#include "common/pathrule.h"
#include "common/paths.h"

#include <fmt/format.h>

namespace cvagent {

namespace fs_tree_detail {
void (*gBeforeOpenFolder)(const std::string& path) = nullptr;
}  // namespace fs_tree_detail

namespace {

using fs_tree_detail::PathElement;

// The elements of `rest` (a path after its volume and leading separator), each with where it
// ends in the whole text; `offset` is where `rest` starts. Empty elements are kept.
std::vector<PathElement> splitElements(std::string_view rest, size_t offset, paths::Flavor f) {
  std::vector<PathElement> out;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || paths::IsSeparator(rest[i], f)) {
      out.push_back(PathElement{std::string(rest.substr(start, i - start)), offset + i});
      start = i + 1;
    }
  }
  return out;
}

// An element as Windows compares it when it opens the name: trailing dots and blanks
// dropped, upper-cased in its ordinal fold.
std::string windowsFold(std::string_view e) {
  const size_t end = e.find_last_not_of(". ");
  return UpperPathText(end == std::string_view::npos ? e : e.substr(0, end + 1));
}

bool sameElement(const std::string& a, const std::string& b, paths::Flavor f) {
  if (f == paths::Flavor::kPosix) return a == b;
  return windowsFold(a) == windowsFold(b);
}

}  // namespace

Status CheckNoLinkBelow(const std::string& root, const std::string& path) {
  const paths::Flavor f = paths::Native();
  const bool windows = f == paths::Flavor::kWindows;
  const Error outside(fmt::format("{} is not inside {}", path, root));

  // The root as the caller configured it; its own spelling is the caller's concern.
  const std::string r = paths::Clean(root, f);
  const std::string rootVol = paths::VolumeName(r, f);
  std::string_view rootRest = std::string_view(r).substr(rootVol.size());
  if (!rootRest.empty() && paths::IsSeparator(rootRest[0], f)) rootRest.remove_prefix(1);
  std::vector<PathElement> rootElems;
  if (!rootRest.empty() && rootRest != ".") rootElems = splitElements(rootRest, 0, f);

  // The path as the system will open it: nothing is cleaned away, so "lnk/.." is seen as
  // the kernel sees it.
  const std::string vol = paths::VolumeName(path, f);
  if (windows ? UpperPathText(vol) != UpperPathText(rootVol) : vol != rootVol) return outside;
  if (paths::IsAbs(path, f) != paths::IsAbs(r, f)) return outside;
  size_t restStart = vol.size();
  if (restStart < path.size() && paths::IsSeparator(path[restStart], f)) ++restStart;
  std::vector<PathElement> elems;
  if (restStart < path.size()) {
    elems = splitElements(std::string_view(path).substr(restStart), restStart, f);
  }
  if (restStart < path.size()) {
    switch (pathrule::ElementsFault(std::string_view(path).substr(restStart), f,
                                    pathrule::LocalNames(f))) {
      case pathrule::Fault::kNone:
        break;
      case pathrule::Fault::kDotElement:
        return Error(fmt::format(
            "{} holds an empty, \".\" or \"..\" element; refusing to use it", path));
      default:
        // Windows drops trailing dots and blanks and reads a colon as a data stream: such a
        // name is not what it looks like.
        return Error(fmt::format(
            "{} holds an element ending in a dot or blank, or with a colon; refusing to use it",
            path));
    }
  }
  if (elems.size() < rootElems.size()) return outside;
  for (size_t i = 0; i < rootElems.size(); ++i) {
    if (!sameElement(rootElems[i].name, elems[i].name, f)) return outside;
  }

  std::string base;
  if (!rootElems.empty()) {
    base = path.substr(0, elems[rootElems.size() - 1].end);
  } else if (restStart > 0) {
    base = path.substr(0, restStart);
  } else {
    base = ".";
  }
  const std::vector<PathElement> below(elems.begin() + static_cast<long>(rootElems.size()),
                                       elems.end());
  return fs_tree_detail::CheckElementsNotLinks(path, base, below);
}

bool PathCrossesLink(const std::string& root, const std::string& path) {
  return !CheckNoLinkBelow(root, path).ok();
}

}  // namespace cvagent
