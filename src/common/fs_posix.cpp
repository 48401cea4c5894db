/*
 * Does file work by path through POSIX calls and std::filesystem, and reports failures as values.
 * Error numbers pass through SystemErrorText and SystemErrorKind, which supply the wording and the
 * kind that callers act on. Private files, appended files and the standard streams share one write
 * loop, writeAll, which finishes partial writes. To replace a file durably, call WritePrivateFile
 * on a temporary name, then DurableRename: the first syncs the content, the second the folder
 * entry.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/fs.h"
#include "common/settings.h"

namespace cvagent {

std::string SystemErrorText(int code) {
  std::string text = std::strerror(code);
  // The usual Unix tool style: lower-case first letter.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

ErrorKind SystemErrorKind(int code) {
  // ENOTDIR counts as not found because a path that runs through a plain file cannot exist.
  return code == ENOENT || code == ENOTDIR ? ErrorKind::kNotFound : ErrorKind::kOther;
}

std::string LongPathText(std::string_view path) { return std::string(path); }

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return SystemError(errno, "remove {}", path);
  }
  return OkStatus();
}

std::string SystemTempDir() {
  std::error_code ec;
  const std::string dir = PathText(std::filesystem::temp_directory_path(ec));
  // Falls back to /tmp when the lookup fails, for example because TMPDIR names something that is
  // not a folder.
  return ec || dir.empty() ? "/tmp" : dir;
}

Status CreateDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(FsPath(path), ec);
  // Wrapped rather than formatted into one text, so a caller can get the bare reason from Cause().
  if (ec) return Wrap("mkdir " + path, Error(ErrorCodeText(ec)));
  return OkStatus();
}

Result<bool> CreateDir(const std::string& path) {
  std::error_code ec;
  const bool created = std::filesystem::create_directory(FsPath(path), ec);
  if (ec) return Error(fmt::format("mkdir {}: {}", path, ErrorCodeText(ec)));
  return created;
}

Status RenamePath(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(FsPath(from), FsPath(to), ec);
  if (ec) return Error(fmt::format("rename {} {}: {}", from, to, ErrorCodeText(ec)));
  return OkStatus();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return OkStatus();
  }
  int err = errno;
  // File systems without the flag (some network mounts): a hard link fails on an existing
  // name just as well, for files; folders are not moved without it.
  if (err == EINVAL || err == ENOSYS) {
    struct stat st;
    if (::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (::link(from.c_str(), to.c_str()) == 0) {
        (void)::unlink(from.c_str());
        return OkStatus();
      }
      // Reports why the link failed, such as EEXIST, instead of the unsupported flag that led
      // here.
      err = errno;
    }
  }
  return SystemError(err, "rename {} {}", from, to);
}

// Errors carry only the system's text, without the path, so the caller has to add it.
Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(SystemErrorText(errno));
  std::string data;
  char buf[65536];
  while (data.size() < maxBytes) {
    // Never asks for more than the limit leaves: with maxBytes 100000, the first read asks for
    // 65536 and, if that is filled, the next for 34464.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which can change errno.
      int e = errno;
      ::close(fd);
      return Error(SystemErrorText(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

static bool writeAll(int fd, std::string_view data);

Status WritePrivateFile(const std::string& path, std::string_view content, bool exclusive) {
  // An exclusive write fails on an existing name; otherwise the old content is cut off at open,
  // before the new content is written.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return SystemError(errno, "open {}", path);
  if (!writeAll(fd, content)) {
    int e = errno;
    ::close(fd);
    return SystemError(e, "write {}", path);
  }
  // Whoever renames or hands the file on next must not publish bytes still only in cache.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return SystemError(e, "sync {}", path);
  }
  // Some file systems report a delayed write error only at close, so its result counts too.
  if (::close(fd) != 0) return SystemError(errno, "close {}", path);
  return OkStatus();
}

Status DurableRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return SystemError(errno, "rename {} {}", from, to);
  }
  // The new name is only on disk once the folder's own entry list is.
  std::string dir = PathText(FsPath(to).parent_path());
  // A bare name such as "state.json" has no parent part; its folder is the current one.
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError(errno, "open {}", dir);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  // The rename has already happened by now: an error here means that it may not survive a power
  // loss, not that `from` is still in place.
  if (rc != 0) return SystemError(e, "sync {}", dir);
  return OkStatus();
}

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  // O_APPEND makes the kernel move to the current end at each write, so writers sharing the file
  // do not overwrite each other.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error(SystemErrorText(errno));
  return std::unique_ptr<AppendFile>(new AppendFile(fd));
}

AppendFile::~AppendFile() { ::close(static_cast<int>(handle_)); }

// Writes all of `data` or returns false with errno set by the failed write; part of it may be out
// by then.
static bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool AppendFile::Write(std::string_view data) { return writeAll(static_cast<int>(handle_), data); }

std::string ToolFileName(std::string_view base) { return std::string(base); }

bool PathExists(const std::string& path) {
  struct stat st;
  // stat follows links, so a link whose target is gone counts as not existing.
  return ::stat(path.c_str(), &st) == 0;
}

std::string DefaultProgramData() { return "/var/lib"; }

std::string GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // getenv returns null for an unset name, which must not reach the string constructor. Unset and
  // empty look the same to callers.
  return v == nullptr ? std::string() : std::string(v);
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  // localtime_r fills the caller's own struct, where localtime would use a buffer shared by all
  // threads.
  localtime_r(&t, &tm);
  return tm;
}

// The result is dropped: output that cannot be written is lost without notice.
void WriteStdout(std::string_view data) { writeAll(1, data); }
void WriteStderr(std::string_view data) { writeAll(2, data); }

}  // namespace cvagent
