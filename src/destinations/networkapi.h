#pragma once
// The platform's calls that open and probe storage folders over the network.

#include <string>

#include "common/error.h"

namespace cvagent::destinations {

// The platform's blocking calls. Each may hang for as long as the network does; callers
// bound them with background tasks, so an implementation must outlive every call started
// on it (a call goes on after its caller stopped waiting).
class NetworkApi {
 public:
  virtual ~NetworkApi() = default;
  // True when `path` is a folder in which a new file can be created and removed.
  virtual bool FolderWritable(const std::string& path) = 0;
  // Opens a connection to the share without mapping a drive. An empty `user` means the
  // agent's own account; an empty `password` means none.
  virtual Status AddConnection(const std::string& path, const std::string& user,
                               const std::string& password) = 0;
  // Drops any connection to exactly `path`, even with files open on it.
  virtual void CancelConnection(const std::string& path) = 0;
};

// Windows networking on Windows. Elsewhere the probe is real, but a connection cannot be
// opened: a share must already be mounted as a folder.
NetworkApi& SystemNetworkApi();

}  // namespace cvagent::destinations
