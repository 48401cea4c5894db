// No shadow copies here: no path is on a Windows volume, so BeginShadowCopy refuses every
// source with the "not a local NTFS or ReFS disk" text before anything runs.
#include <filesystem>
#include <system_error>

#include "archives/vss_common.h"
#include "common/fs.h"

namespace cvagent::archives {

namespace {

class PosixShadowPlatform : public ShadowPlatform {
 public:
  std::string AbsolutePath(const std::string& path) override {
    std::error_code ec;
    auto abs = std::filesystem::absolute(FsPath(path), ec);
    return ec ? path : PathText(abs);
  }
  bool checkShadowVolume(const std::string&) override { return false; }
  Status CreateDirSymlink(const std::string&, const std::string&) override {
    return Error("shadow copies are not supported on this system");
  }
  void RemoveLink(const std::string& link) override { (void)RemoveTree(link); }
  Result<std::unique_ptr<ShadowServiceManager>> OpenServiceManager() override {
    return Error("there is no service manager on this system");
  }
  std::string PowerShellPath() override { return "powershell"; }
};

}  // namespace

ShadowPlatform& NativeShadowPlatform() {
  static PosixShadowPlatform platform;
  return platform;
}

}  // namespace cvagent::archives
