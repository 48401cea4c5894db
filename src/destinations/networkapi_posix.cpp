#include <fmt/format.h>

#include "common/gotext.h"
#include "destinations/networkapi.h"
#include "destinations/shareprobe.h"

namespace cvagent::destinations {
namespace {

// This platform has no SMB client of its own: a share works only once the administrator
// has mounted it and the storage's path names the mounted folder.
class PosixNetworkApi : public NetworkApi {
 public:
  bool FolderWritable(const std::string& path) override { return ProbeFolderWritable(path); }

  Status AddConnection(const std::string& path, const std::string&,
                       const std::string&) override {
    return Error(fmt::format(
        "the SMB path {} is not a writable folder on this machine, and the agent cannot open "
        "SMB connections itself on this platform: mount the share first (for example with "
        "mount -t cifs) and set the storage's path to the mounted folder, which must exist "
        "and be writable by the agent",
        Quote(path)));
  }

  void CancelConnection(const std::string&) override {}
};

}  // namespace

NetworkApi& SystemNetworkApi() {
  static PosixNetworkApi* api = new PosixNetworkApi();  // outlives detached calls
  return *api;
}

}  // namespace cvagent::destinations
