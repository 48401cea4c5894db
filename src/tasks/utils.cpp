#include "tasks/utils.h"

#include <filesystem>
#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "common/fs.h"

namespace cvagent::tasks {

namespace fs = std::filesystem;

namespace {

// Adds the sizes below `dir`; returns false when a strict walk must stop.
bool walkDir(const fs::path& dir, bool strict, DirSizeResult& r) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (strict) r.error = Error(fmt::format("open {}: {}", PathText(dir), ErrorCodeText(ec)));
    return !strict;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    const fs::path p = it->path();
    auto st = fs::symlink_status(p, e2);
    if (!e2) {
      if (fs::is_directory(st)) {
        if (!walkDir(p, strict, r)) return false;
        continue;
      }
      if (fs::is_regular_file(st)) {
        auto size = fs::file_size(p, e2);
        if (!e2) r.bytes += static_cast<int64_t>(size);
      } else if (fs::is_symlink(st)) {
        // A link counts by its own size, as an lstat walk sees it.
        auto target = fs::read_symlink(p, e2);
        if (!e2) r.bytes += static_cast<int64_t>(PathText(target).size());
      }
    }
    if (e2 && strict) {
      r.error = Error(fmt::format("lstat {}: {}", PathText(p), ErrorCodeText(e2)));
      return false;
    }
  }
  if (ec && strict) {
    r.error = Error(fmt::format("readdir {}: {}", PathText(dir), ErrorCodeText(ec)));
    return false;
  }
  return true;
}

DirSizeResult walk(const std::string& root, bool strict) {
  DirSizeResult r;
  std::error_code ec;
  const fs::path base = FsPath(root);
  auto status = fs::symlink_status(base, ec);
  if (ec || !fs::exists(status)) {
    if (strict) {
      r.error = Error(fmt::format("lstat {}: {}", root,
                                  ec ? ErrorCodeText(ec) : SystemErrorText(ENOENT)));
    }
    return r;
  }
  if (!fs::is_directory(status)) {
    if (fs::is_regular_file(status)) r.bytes += static_cast<int64_t>(fs::file_size(base, ec));
    return r;
  }
  walkDir(base, strict, r);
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
  while (q > 1023 && unit < 3) {
    q /= 1024;
    ++unit;
  }
  double div = 1024.0;
  for (int i = 0; i < unit; ++i) div *= 1024.0;
  return fmt::format("{:.2f} {}", static_cast<double>(bytes) / div, kUnits[unit]);
}

}  // namespace cvagent::tasks
