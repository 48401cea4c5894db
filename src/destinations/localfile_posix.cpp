#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/fs.h"
#include "common/ownedfd_posix.h"
#include "common/paths.h"
#include "destinations/localfile.h"

namespace cvagent::destinations::detail {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

Error opError(const char* op, const std::string& path, int err) {
  return SystemError(err, "{} {}", op, path);
}

// One write may take only part of the data: of 10 bytes it may accept 4, and the loop then offers
// the remaining 6. `err` is set only when the result is false.
bool writeAll(int fd, const char* data, std::size_t size, int& err) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// In-kernel copy first (no trip through user memory); plain reads and writes when the
// file systems do not support it.
Status copyContents(int in, int out, const std::string& source, const std::string& target,
                    Progress* progress) {
  bool kernelCopy = true;
  // Smaller steps when someone watches how far the copy is.
  const size_t step = progress != nullptr ? size_t{64} << 20 : size_t{1} << 30;
  while (kernelCopy) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, step, 0);
    if (n == 0) return OkStatus();
    if (n > 0) {
      if (progress != nullptr) progress->AddDone(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
        errno == EBADF || errno == EPERM || errno == ETXTBSY) {
      kernelCopy = false;  // the offsets are where the kernel stopped; go on from there
      break;
    }
    if (errno == EISDIR) return opError("read", source, errno);
    return opError("copy", target, errno);
  }
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  while (true) {
    ssize_t n = ::read(in, buf.get(), kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return opError("read", source, errno);
    }
    if (n == 0) return OkStatus();
    int err = 0;
    if (!writeAll(out, buf.get(), static_cast<std::size_t>(n), err)) {
      return opError("write", target, err);
    }
    if (progress != nullptr) progress->AddDone(n);
  }
}

}  // namespace

std::string osTempDir() {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as not set.
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

Status writeNewPrivateFile(const std::string& path, std::string_view content, bool& createFailed) {
  createFailed = false;
  // O_EXCL makes the call fail for any existing name, a dangling link included, so the content
  // never lands in a file somebody else prepared.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    createFailed = true;
    return opError("open", path, errno);
  }
  int err = 0;
  bool ok = writeAll(fd, content.data(), content.size(), err);
  // Closed by hand rather than through Fd, because some file systems report a failed write only at
  // close.
  if (ok && ::close(fd) != 0) {
    ok = false;
    err = errno;
  } else if (!ok) {
    ::close(fd);
  }
  if (!ok) {
    ::unlink(path.c_str());
    return opError("write", path, err);
  }
  // The creation mode already excludes everybody else; this keeps the file so even when
  // an inherited default ACL widened it.
  ::chmod(path.c_str(), 0600);
  return OkStatus();
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

Status mkdirAll(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder.
  if (path.empty() || ::stat(path.c_str(), &st) == 0) {
    if (path.empty() || S_ISDIR(st.st_mode)) return OkStatus();
    return opError("mkdir", path, ENOTDIR);
  }
  // Parents come first: for /a/b/c with only /a present, the calls create /a/b and then /a/b/c.
  std::string parent = paths::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    Status s = mkdirAll(parent);
    if (!s.ok()) return s;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Another process may have created the folder since the check above. That is a success,
    // provided it really is a folder.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return opError("mkdir", path, err);
  }
  return OkStatus();
}

Status copyFileStreaming(const std::string& source, const std::string& target, Progress* progress) {
  OwnedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Wrap("open source file", opError("open", source, errno));
  Status dir = mkdirAll(paths::Dir(target));
  if (!dir.ok()) return Wrap("create destination directory", dir.error());
  OwnedFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return Wrap("create destination file", opError("open", target, errno));
  Status copied = copyContents(in.get(), out.get(), source, target, progress);
  if (!copied.ok()) return Wrap("copy file contents", copied.error());
  return OkStatus();
}

Status writeWholeFile(const std::string& path, std::string_view data, bool flush) {
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return opError("open", path, errno);
  int err = 0;
  if (!writeAll(fd.get(), data.data(), data.size(), err)) return opError("write", path, err);
  if (flush && ::fdatasync(fd.get()) != 0) return opError("flush", path, errno);
  return OkStatus();
}

Status writeGeneratedFile(const std::string& path, int64_t total,
                          const std::function<std::string_view(int64_t offset)>& next,
                          bool flush) {
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return opError("open", path, errno);
  for (int64_t done = 0; done < total;) {
    std::string_view piece = next(done);
    if (piece.empty()) return Error(fmt::format("write {}: no data to write", path));
    if (static_cast<int64_t>(piece.size()) > total - done) {
      piece = piece.substr(0, static_cast<std::size_t>(total - done));
    }
    int err = 0;
    if (!writeAll(fd.get(), piece.data(), piece.size(), err)) return opError("write", path, err);
    done += static_cast<int64_t>(piece.size());
  }
  if (flush && ::fdatasync(fd.get()) != 0) return opError("flush", path, errno);
  return OkStatus();
}

}  // namespace cvagent::destinations::detail
