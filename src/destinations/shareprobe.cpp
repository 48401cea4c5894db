#include "destinations/shareprobe.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/crypto.h"
#include "common/paths.h"
#include "common/background.h"
#include "destinations/probefs.h"

namespace cvagent::destinations {
namespace {

uint64_t RandomNumber() {
  uint64_t n = 0;
  if (RandomBytes(&n, sizeof n)) return n;
  // Without the secure source a clash is still harmless: the file is created exclusively.
  static std::atomic<uint64_t> counter{0};
  return static_cast<uint64_t>(
             std::chrono::steady_clock::now().time_since_epoch().count()) ^
         (++counter << 48);
}

}  // namespace

bool ProbeFolderWritable(const std::string& path) {
  // The system calls stop at a NUL, so such a path would probe a different folder.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  if (!IsExistingFolder(path)) return false;
  std::string file = paths::Join(path, kProbePrefix + std::to_string(RandomNumber()));
  if (!CreateNewFile(file).ok()) return false;
  return DeleteFileAt(file).ok();
}

bool shareAlreadyUsable(NetworkApi& net, Clock& clock, const std::string& path,
                        Duration limit) {
  if (path.empty()) return false;
  auto answer = RunWithDeadline<bool>(
      clock, limit, [&net, path] { return net.FolderWritable(path); }, false);
  return answer.value_or(false);
}

}  // namespace cvagent::destinations
