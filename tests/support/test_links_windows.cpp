#include <windows.h>

#include "common/fs.h"
#include "common/wide.h"
#include "support/test_links.h"

namespace cvagent::test {

namespace {

// Wine runs Windows code in a Linux process: a system call made directly reaches the Linux
// kernel, which is the only way to make or remove a Unix link from here.
long long linuxCall(long long nr, const char* a, const char* b) {
  long long ret;
  asm volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b) : "rcx", "r11", "memory");
  return ret;
}
constexpr long long kLinuxMkdir = 83;
constexpr long long kLinuxUnlink = 87;
constexpr long long kLinuxSymlink = 88;

// The Unix name Wine gives a Windows path, made from its folder's name so that the last
// element need not exist yet.
std::string unixName(const std::string& path) {
  using Fn = char*(CDECL*)(LPCWSTR);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (fn == nullptr) return {};
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) return {};
  char* dir = fn(WinPath(path.substr(0, cut)).c_str());
  if (dir == nullptr) return {};
  std::string out = std::string(dir) + "/" + path.substr(cut + 1);
  HeapFree(GetProcessHeap(), 0, dir);
  return out;
}

}  // namespace

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
}

bool MakeTestLink(const std::string& target, const std::string& link, bool folder) {
  if (UnderWine()) {
    const std::string t = unixName(target), l = unixName(link);
    return !t.empty() && !l.empty() && linuxCall(kLinuxSymlink, t.c_str(), l.c_str()) == 0;
  }
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged
  return CreateSymbolicLinkW(Widen(link).c_str(), Widen(target).c_str(), flags) && PathExists(link);
}

bool MakeExactCaseFolder(const std::string& path) {
  if (!UnderWine()) return false;  // Windows folders are case-blind unless set otherwise
  const std::string p = unixName(path);
  return !p.empty() && linuxCall(kLinuxMkdir, p.c_str(), reinterpret_cast<const char*>(0700)) == 0;
}

bool RemoveTestLink(const std::string& link) {
  if (UnderWine()) {
    const std::string l = unixName(link);
    return !l.empty() && linuxCall(kLinuxUnlink, l.c_str(), nullptr) == 0;
  }
  const DWORD attrs = GetFileAttributesW(Widen(link).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(Widen(link).c_str())
                                            : DeleteFileW(Widen(link).c_str());
}

}  // namespace cvagent::test
