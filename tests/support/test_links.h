#pragma once
// Symbolic links for tests. On Linux: symlink(). On Windows: CreateSymbolicLinkW, or under
// Wine, where that makes nothing, a Unix link made by the kernel itself: Wine shows a Unix
// link to a folder as a reparse point with tag 0, and a link to a file as a plain file.

#include <string>

namespace cvagent::test {

// True when the tests run under Wine.
bool UnderWine();

// Makes `link` point at `target`; false when this system lets the test make none.
bool MakeTestLink(const std::string& target, const std::string& link, bool folder = true);

// Makes the folder `path` with its name exactly as written, beside a folder whose name
// differs only in letter case (a case-sensitive folder, as NTFS per-folder case sensitivity,
// Samba or Wine give); false where this system cannot have both.
bool MakeExactCaseFolder(const std::string& path);

// Removes a link made by MakeTestLink, never its target (Wine cannot remove a Unix link
// without following it, so the kernel does it there).
bool RemoveTestLink(const std::string& link);

}  // namespace cvagent::test
