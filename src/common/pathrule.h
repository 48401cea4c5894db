#pragma once
// What makes a path acceptable to read, write or delete inside a storage: one rule for the
// paths the server sends, the paths the agent stores and the names it makes, on local
// folders (opened as the system will open them) and inside remote storages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/paths.h"

namespace cvagent::pathrule {

// What is wrong with one element of a path.
enum class Fault {
  kNone,
  kDotElement,        // empty, "." or ".."
  kOnlyDotsBlanks,    // Windows opens ". ." or "... " as "." or ".."
  kTrailingDotBlank,  // Windows drops trailing dots and blanks: another name opens
  kColon,             // Windows reads a colon as a drive or a data stream
};

// Which names a path must keep to.
enum class Names {
  kPosix,    // only empty, "." and ".." are refused
  kWindows,  // every fault above is refused
  kRemote,   // inside a remote storage, which may be a Windows share: the dot faults
};
// The local names of the flavour.
Names LocalNames(paths::Flavor f);

// The first fault of the elements of `rest` (separators of `f`), as `names` judges them.
// The text is taken as written: a kernel follows a link before it applies a "..".
Fault ElementsFault(std::string_view rest, paths::Flavor f, Names names);

// True when `path` is a relative path strictly inside a remote storage: no absolute or
// drive form, no colon (which could switch the remote), and no element that refuses to be
// a plain name. Either separator counts.
bool RemoteInside(std::string_view path);
// The same, with "%q is not a path inside the storage".
Status CheckRemoteInside(std::string_view path);

// True when `path` lies strictly inside the local folder `root`, compared as the flavour
// opens names: Windows without regard to case (its own upper-case fold, trailing dots and
// blanks of the last element dropped), POSIX byte for byte. Lexical: ".." elements are
// resolved; a path as sent by the server goes through BelowRoot.
bool InsideRoot(std::string_view root, std::string_view path, paths::Flavor flavor);
inline bool InsideRoot(std::string_view root, std::string_view path) {
  return InsideRoot(root, path, paths::Native());
}

// The form under which Windows opens `path`: cleaned, the last element without trailing
// dots and blanks, letters in Windows' upper-case fold. None when no lexical form can be
// trusted (invalid UTF-8, a stream colon, an element of only dots and blanks, a folder
// name with trailing dots or blanks).
std::optional<std::string> WindowsOpenedPath(std::string_view path);

// The path below `root` of the local path `path` as the server sent it, for the opened
// storage folder: every element after the volume is a plain local name and the path lies
// strictly inside. None otherwise.
std::optional<std::string> BelowRoot(std::string_view root, std::string_view path);

// The elements of a relative path below an opened folder (native separators; either on
// Windows); refuses an absolute path and any element that is not a plain local name.
Result<std::vector<std::string>> RelativeElements(std::string_view rel);

// Refuses a name that cannot serve as one path element below a storage folder (empty,
// ".", "..", separators, a drive or stream colon, control characters; on Windows also
// trailing dots or blanks, reserved characters and device names such as NUL or COM1).
Status CheckElementName(std::string_view name, paths::Flavor flavor);
inline Status CheckElementName(std::string_view name) {
  return CheckElementName(name, paths::Native());
}

}  // namespace cvagent::pathrule
