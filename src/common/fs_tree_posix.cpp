#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/fs.h"
#include "common/paths.h"

#include <fmt/format.h>

namespace cvagent {

namespace {

TreeEntry entryOf(const std::string& path, const struct stat& st) {
  TreeEntry e;
  e.path = path;
  e.isLink = S_ISLNK(st.st_mode);
  e.isDir = S_ISDIR(st.st_mode);
  if (!e.isDir) e.size = static_cast<int64_t>(st.st_size);
  e.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return e;
}

// The names in `dir`, sorted; "." and ".." left out.
Status listFolder(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error(fmt::format("open {}: {}", dir, SystemErrorText(errno)));
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error(fmt::format("read {}: {}", dir, SystemErrorText(err)));
  std::sort(names.begin(), names.end());
  return OkStatus();
}

std::string child(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Status walkFolder(const std::string& dir, const std::function<bool(const TreeEntry&)>& visit,
                  bool skipErrors) {
  std::vector<std::string> names;
  if (auto st = listFolder(dir, names); !st) {
    return skipErrors ? OkStatus() : st;
  }
  for (const std::string& name : names) {
    const std::string p = child(dir, name);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (skipErrors) continue;
      return Error(fmt::format("lstat {}: {}", p, SystemErrorText(errno)));
    }
    const TreeEntry e = entryOf(p, st);
    if (!visit(e)) continue;
    if (e.isDir) {
      if (auto s2 = walkFolder(p, visit, skipErrors); !s2) return s2;
    }
  }
  return OkStatus();
}

}  // namespace

Result<TreeEntry> StatEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return Error(fmt::format("lstat {}: {}", path, SystemErrorText(errno)));
  }
  return entryOf(path, st);
}

Status WalkTree(const std::string& root, const std::function<bool(const TreeEntry&)>& visit,
                bool skipErrors) {
  return walkFolder(root, visit, skipErrors);
}

Status RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return OkStatus();
    return Error(fmt::format("remove {}: {}", path, SystemErrorText(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error(fmt::format("remove {}: {}", path, SystemErrorText(errno)));
    }
    return OkStatus();
  }
  Status first = OkStatus();
  std::vector<std::string> names;
  if (auto ls = listFolder(path, names); !ls) first = ls;
  for (const std::string& name : names) {
    Status s = RemoveTree(child(path, name));
    if (!s && first) first = s;
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && first) {
    first = Error(fmt::format("remove {}: {}", path, SystemErrorText(errno)));
  }
  return first;
}

}  // namespace cvagent
