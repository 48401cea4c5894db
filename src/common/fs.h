#pragma once
// File-system helpers that take and give UTF-8 texts, so Windows paths with non-ASCII
// names survive, and whose error texts are the system's own.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"

namespace cvagent {

// FsPath gives the long-path form (see LongPathText), so std::filesystem calls on it reach
// paths past 260 characters on Windows too.
std::filesystem::path FsPath(std::string_view utf8);
std::string PathText(const std::filesystem::path& p);

// The form of `path` that file calls and tools such as 7-Zip accept past 260 characters:
// on Windows the extended-length form of a long path; otherwise `path` itself.
std::string LongPathText(std::string_view path);

// The system's text for an error number (errno on Linux, a Windows error code there).
std::string SystemErrorText(int code);
// The kind of failure an error number is.
ErrorKind SystemErrorKind(int code);
// "<formatted context>: <the system's text>", of the number's kind. The number comes
// first, so it is read before anything formatted can change errno.
template <class... Args>
Error SystemError(int code, fmt::format_string<Args...> context, Args&&... args) {
  return Error(fmt::format(context, std::forward<Args>(args)...) + ": " + SystemErrorText(code),
               SystemErrorKind(code));
}
std::string ErrorCodeText(const std::error_code& ec);

// Reads at most `maxBytes` (a caller that caps a size asks for one byte more than the cap).
Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes = SIZE_MAX);

// Writes `content` to a file readable by its owner only (where the file system has such
// permissions) and flushes it to disk. `exclusive` fails when the file exists.
Status WritePrivateFile(const std::string& path, std::string_view content, bool exclusive = false);

// Renames `from` to `to`, replacing it, so that the new name survives a power loss: the
// folder is synced after the rename on Linux; on Windows the move is written through.
Status DurableRename(const std::string& from, const std::string& to);

// A file opened for appending (created when missing). Writes are unbuffered.
class AppendFile {
 public:
  static Result<std::unique_ptr<AppendFile>> Open(const std::string& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  bool Write(std::string_view data);

 private:
  explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// Writes to the standard output or error stream without any line-end translation.
// A tool's file name on this platform: "7za" becomes 7za.exe on Windows.
std::string ToolFileName(std::string_view base);

// Link-aware tree helpers: a symbolic link or junction is never followed; it is reported
// (or removed) as the link itself. Every walk and recursive delete goes through these.
struct TreeEntry {
  std::string path;
  bool isDir = false;   // a real folder, not a link to one
  bool isLink = false;  // a symbolic link or junction (reparse point)
  int64_t size = 0;     // files and links (the link's own size)
  std::chrono::system_clock::time_point modified;  // last write (of the link itself)
};
// The entry at `path` itself, never following a link (an error when it cannot be read).
Result<TreeEntry> StatEntry(const std::string& path);
// Visits `root`'s descendants depth first in lexical order (a folder before its contents).
// A false return from `visit` skips a folder's contents. The first error stops the walk
// unless `skipErrors`.
Status WalkTree(const std::string& root, const std::function<bool(const TreeEntry&)>& visit,
                bool skipErrors = false);
// Removes `path` with everything below it; a link is removed, never its target. A missing
// path is not an error. After a failure the rest is still removed; the first error is
// returned. Folders are held open while they are emptied, so a folder replaced by a link
// meanwhile is left alone rather than followed.
Status RemoveTree(const std::string& path);
// Fails when `path` or any folder between `root` and it is a symbolic link or junction (links
// would lead a delete outside `root`), or when `path` is not inside `root`. The path is taken
// as the system opens it, never cleaned: an empty, "." or ".." element is refused outright.
// Each element below the root is looked at without following it; missing ones are fine.
// The root itself may be a link. `path` may equal `root`.
Status CheckNoLinkBelow(const std::string& root, const std::string& path);
// True when CheckNoLinkBelow fails.
bool PathCrossesLink(const std::string& root, const std::string& path);

// Creates the folder `path` and its missing parents; an existing folder is fine.
// Errors read "mkdir <path>: <reason>", with the reason alone as their cause.
Status CreateDirs(const std::string& path);
// Creates the folder `path` (its parent must exist). False when something is already there.
Result<bool> CreateDir(const std::string& path);
// Renames a file or folder (a file at the target is replaced).
// Errors read "rename <from> <to>: <reason>".
Status RenamePath(const std::string& from, const std::string& to);

// Renames a file or folder only when nothing is at `to`: an existing copy is never
// replaced. Errors read "rename <from> <to>: <reason>".
Status RenameNoReplace(const std::string& from, const std::string& to);

// Removes the file or link at `path`, never a folder; a missing path is not an error.
Status RemoveFile(const std::string& path);

// The system's folder for temporary files, without a trailing separator.
std::string SystemTempDir();

// True when the file-system entry's attributes can be read.
bool PathExists(const std::string& path);

// An environment variable as UTF-8; empty when unset.
std::string GetEnv(const std::string& name);

// Thread-safe local time.
std::tm LocalTime(std::time_t t);

void WriteStdout(std::string_view data);
void WriteStderr(std::string_view data);

}  // namespace cvagent
