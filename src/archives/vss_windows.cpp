// Shadow copies on Windows: volume checks, directory links and the service manager.
// PowerShell itself runs through the shared ProcessRunner (vss_common.cpp).
// clang-format off
#include <windows.h>
// clang-format on

#include <vector>

#include "archives/vss_common.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/wide.h"

namespace cvagent::archives {

namespace {

// Owns the handle it is given and closes it on destruction. A copied object would close the same
// handle twice, so keep it behind the unique_ptr that Open returns.
class WinService : public ShadowService {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}
  ~WinService() override { CloseServiceHandle(h_); }

  Result<int> StartType() override {
    DWORD needed = 0;
    // Called without a buffer, this is expected to fail and only reports the size it needs. If
    // that size is still zero, the call failed for another reason and the last error tells which.
    QueryServiceConfigW(h_, nullptr, 0, &needed);
    if (needed == 0) return LastWinError();
    // The strings the structure points to are stored behind it in the same buffer, so
    // sizeof(QUERY_SERVICE_CONFIGW) would be too small.
    std::vector<unsigned char> buf(needed);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(h_, cfg, needed, &needed)) return LastWinError();
    return static_cast<int>(cfg->dwStartType);
  }

  Status SetStartType(int startType) override {
    // SERVICE_NO_CHANGE and the null pointers leave the service's other settings as they are.
    if (!ChangeServiceConfigW(h_, SERVICE_NO_CHANGE, static_cast<DWORD>(startType),
                              SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr)) {
      return LastWinError();
    }
    return OkStatus();
  }

  Result<bool> Stopped() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(h_, &st)) return LastWinError();
    // A service that is still shutting down (SERVICE_STOP_PENDING) counts as not stopped.
    return st.dwCurrentState == SERVICE_STOPPED;
  }

  Status Stop() override {
    SERVICE_STATUS st{};
    // Success means the service accepted the request, not that it has ended; Stopped tells when it
    // has.
    if (!ControlService(h_, SERVICE_CONTROL_STOP, &st)) return LastWinError();
    return OkStatus();
  }

 private:
  SC_HANDLE h_;
};

class WinServiceManager : public ShadowServiceManager {
 public:
  explicit WinServiceManager(SC_HANDLE h) : h_(h) {}
  ~WinServiceManager() override { CloseServiceHandle(h_); }

  Result<std::unique_ptr<ShadowService>> Open(const std::string& name) override {
    // These are the rights the four WinService methods need between them. If one is refused, the
    // open itself fails, not a later call.
    SC_HANDLE s = OpenServiceW(h_, Widen(name).c_str(),
                               SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG |
                                   SERVICE_QUERY_STATUS | SERVICE_STOP);
    if (s == nullptr) return LastWinError();
    return std::unique_ptr<ShadowService>(new WinService(s));
  }

 private:
  SC_HANDLE h_;
};

class WindowsShadowPlatform : public ShadowPlatform {
 public:
  std::string AbsolutePath(const std::string& path) override {
    const std::wstring w = Widen(path);
    // With no buffer the result counts the terminating null, while the second call's result leaves
    // it out: for "C:\data" n is 8 and got is 7. A got of n or more means the path grew in
    // between, and the input is returned.
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring out(n, L'\0');
    DWORD got = GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
    if (got == 0 || got >= n) return path;
    out.resize(got);
    return Narrow(out);
  }

  bool checkShadowVolume(const std::string& drive) override {
    // The backslash matters: "C:" alone means the current directory on that drive, not its root.
    const std::wstring root = Widen(drive + "\\");
    if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) return false;
    wchar_t fsName[MAX_PATH + 1] = {};
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fsName,
                               MAX_PATH + 1)) {
      return false;
    }
    std::string name = Narrow(fsName);
    // Windows reports "ReFS" in mixed case, so the name is upper-cased before it is compared.
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name == "NTFS" || name == "REFS";
  }

  Status CreateDirSymlink(const std::string& link, const std::string& target) override {
    if (!CreateSymbolicLinkW(Widen(link).c_str(), Widen(target).c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY)) {
      return LastWinError();
    }
    return OkStatus();
  }

  // The link-aware delete removes the link and never walks into the snapshot.
  void RemoveLink(const std::string& link) override { (void)RemoveTree(link); }

  Result<std::unique_ptr<ShadowServiceManager>> OpenServiceManager() override {
    // Connecting is enough here, since Open asks for the rights on each service itself.
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (h == nullptr) return LastWinError();
    return std::unique_ptr<ShadowServiceManager>(new WinServiceManager(h));
  }

  std::string PowerShellPath() override {
    const std::string root = GetEnv("SystemRoot");
    if (root.empty()) return "powershell.exe";
    return paths::Join(root, "System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  }
};

}  // namespace

ShadowPlatform& NativeShadowPlatform() {
  static WindowsShadowPlatform platform;
  return platform;
}

}  // namespace cvagent::archives
