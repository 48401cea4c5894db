#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/fs.h"

#include <fmt/format.h>

namespace cvagent {

namespace fs = std::filesystem;

namespace {

bool isLinkStatus(const fs::file_status& st) { return fs::is_symlink(st); }

Status walkFolder(const fs::path& dir, const std::function<bool(const TreeEntry&)>& visit,
                  bool skipErrors) {
  std::error_code ec;
  std::vector<fs::path> children;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (skipErrors) return OkStatus();
    return Error(fmt::format("open {}: {}", PathText(dir), ErrorCodeText(ec)));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    children.push_back(it->path());
  }
  if (ec && !skipErrors) {
    return Error(fmt::format("read {}: {}", PathText(dir), ErrorCodeText(ec)));
  }
  std::sort(children.begin(), children.end());
  for (const fs::path& child : children) {
    fs::file_status st = fs::symlink_status(child, ec);
    if (ec) {
      if (skipErrors) continue;
      return Error(fmt::format("lstat {}: {}", PathText(child), ErrorCodeText(ec)));
    }
    TreeEntry e;
    e.path = PathText(child);
    e.isLink = isLinkStatus(st);
    e.isDir = !e.isLink && fs::is_directory(st);
    if (!e.isDir && !e.isLink) {
      auto size = fs::file_size(child, ec);
      if (ec) {
        if (!skipErrors) {
          return Error(fmt::format("stat {}: {}", PathText(child), ErrorCodeText(ec)));
        }
        size = 0;
      }
      e.size = static_cast<int64_t>(size);
    }
    if (!visit(e)) continue;
    if (e.isDir) {
      if (auto st2 = walkFolder(child, visit, skipErrors); !st2) return st2;
    }
  }
  return OkStatus();
}

}  // namespace

Status WalkTree(const std::string& root, const std::function<bool(const TreeEntry&)>& visit,
                bool skipErrors) {
  return walkFolder(FsPath(root), visit, skipErrors);
}

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  const fs::path p = FsPath(path);
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return OkStatus();
  if (fs::is_directory(st) && !isLinkStatus(st)) {
    std::vector<fs::path> children;
    for (fs::directory_iterator it(p, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      children.push_back(it->path());
    }
    for (const fs::path& c : children) {
      if (auto s = RemoveTree(PathText(c)); !s) return s;
    }
  }
  if (!fs::remove(p, ec) && ec) {
    return Error(fmt::format("remove {}: {}", path, ErrorCodeText(ec)));
  }
  return OkStatus();
}

bool PathCrossesLink(const std::string& root, const std::string& path) {
  std::error_code ec;
  const fs::path r = FsPath(root).lexically_normal();
  const fs::path rel = FsPath(path).lexically_normal().lexically_relative(r);
  fs::path cur = r;
  for (const fs::path& part : rel) {
    cur /= part;
    fs::file_status st = fs::symlink_status(cur, ec);
    if (ec) return false;
    if (isLinkStatus(st)) return true;
  }
  return false;
}

}  // namespace cvagent
