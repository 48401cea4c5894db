/*
 * Gives tests the helper's path, turned into a Z: path where needed, the text of a killed child,
 * and a check by process handle that a child has ended.
 */
#include <windows.h>

#include <string>

#include "support/test_paths.h"

namespace cvagent::testing {

std::string ChildHelperPath() {
  std::string path = CV_CHILD_HELPER;
  if (!path.empty() && path[0] == '/') {
    // Built on Linux, run under Wine: the Unix root is drive Z:.
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    // "/b/child" has become "\b\child" by now and ends up as "Z:\b\child".
    path = "Z:" + path;
  }
  return path;
}

bool ProcessGone(long pid, std::chrono::milliseconds wait) {
  HANDLE h =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  // A process handle is signalled once the process ends, so no polling is needed.
  bool gone = WaitForSingleObject(h, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
  DWORD code = 0;
  if (!gone && GetExitCodeProcess(h, &code) && code != STILL_ACTIVE) gone = true;
  CloseHandle(h);
  return gone;
}

}  // namespace cvagent::testing

namespace cvagent::testing {
std::string KilledText() { return "exit status 1"; }
}  // namespace cvagent::testing
