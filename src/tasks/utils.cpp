/*
 * Adds up file sizes, copies single files and turns byte counts into text. Both size functions go
 * through walk: in strict mode an error ends the tree walk and is returned beside the partial sum,
 * otherwise the unreadable part is skipped.
 */
#include "tasks/utils.h"

#include <fstream>

#include <fmt/format.h>

#include "common/fs.h"

namespace cvagent::tasks {

namespace {

DirSizeResult walk(const std::string& root, bool strict) {
  DirSizeResult r;
  auto top = StatEntry(root);
  if (!top) {
    if (strict) r.error = top.error();
    return r;
  }
  // A file or a link counts by its own size; a link is never followed.
  if (!top->isDir) {
    r.bytes = top->size;
    return r;
  }
  Status st = WalkTree(
      root,
      [&](const TreeEntry& e) {
        if (!e.isDir) r.bytes += e.size;
        return true;
      },
      !strict);
  if (!st && strict) r.error = st.error();
  return r;
}

}  // namespace

DirSizeResult dirSizeChecked(const std::string& path) { return walk(path, true); }

int64_t dirSize(const std::string& path) { return walk(path, false).bytes; }

void copyFile(const std::string& source, const std::string& target) {
  std::ifstream in(FsPath(source), std::ios::binary);
  if (!in) return;
  std::ofstream out(FsPath(target), std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << in.rdbuf();
}

std::string fmtSizeHuman(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  int unit = 0;
  int64_t q = bytes / 1024;
  // Whole division only picks the unit; the printed value is divided once, as a double. 5242880
  // bytes give q = 5120, then 5, so unit is 1 and the text "5.00 MB".
  while (q > 1023 && unit < 3) {
    q /= 1024;
    ++unit;
  }
  double div = 1024.0;
  for (int i = 0; i < unit; ++i) div *= 1024.0;
  return fmt::format("{:.2f} {}", static_cast<double>(bytes) / div, kUnits[unit]);
}

}  // namespace cvagent::tasks
