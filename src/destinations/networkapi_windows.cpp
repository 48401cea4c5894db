/*
 * Connects the NetworkApi interface to Windows networking by passing each call on to the probe or
 * to the wnet functions.
 */
#include "common/wide.h"
#include "destinations/networkapi.h"
#include "destinations/wnet.h"
#include "destinations/shareprobe.h"

namespace cvagent::destinations {
namespace {

class WindowsNetworkApi : public NetworkApi {
 public:
  bool FolderWritable(const std::string& path) override { return ProbeFolderWritable(path); }

  Status AddConnection(const std::string& path, const std::string& user,
                       const std::string& password) override {
    uint32_t code = wnetAddConnection(path, user, password);
    if (code == 0) return OkStatus();
    // Carries the numeric code beside the text, so a caller can test the number without parsing
    // the message.
    return Error(wnetErrorText(code), WinErrorCode{code});
  }

  void CancelConnection(const std::string& path) override { wnetCancelConnection(path); }
};

}  // namespace

NetworkApi& SystemNetworkApi() {
  static WindowsNetworkApi* api = new WindowsNetworkApi();  // outlives detached calls
  return *api;
}

}  // namespace cvagent::destinations
