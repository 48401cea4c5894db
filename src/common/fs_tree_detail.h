#pragma once
// Shared between fs_tree.cpp and the platform tree helpers; not for other callers, except
// that tests set the hook.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace cvagent::fs_tree_detail {

// Called by RemoveTree with a folder's path right before it opens that folder, so a test can
// replace the folder at the worst moment. Null outside tests.
extern void (*gBeforeOpenFolder)(const std::string& path);

inline void BeforeOpenFolder(const std::string& path) {
  if (gBeforeOpenFolder != nullptr) gBeforeOpenFolder(path);
}

// Removes the entry `name` of the open folder `dir` (a descriptor, or a HANDLE on Windows)
// with everything below it, never following a link; `path` is how messages show it.
Status RemoveAt(std::intptr_t dir, const std::string& name, const std::string& path);

// One element of a path below its root: the name and where it ends in the path's text.
struct PathElement {
  std::string name;
  size_t end = 0;
};

// Looks at each element below `base` (the part of `path` that names the root) from the top
// down, without following any: an error names the first link or junction, or the first
// element whose kind could not be read. Missing elements are fine.
Status CheckElementsNotLinks(const std::string& path, const std::string& base,
                             const std::vector<PathElement>& below);

}  // namespace cvagent::fs_tree_detail
