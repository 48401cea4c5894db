/*
 * Tells tests where the child helper lies, whether a child has ended, and how its kill is worded;
 * ProcessGone asks GoneNow every 20 ms until it holds or the wait is over.
 */
#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

#include "support/test_paths.h"

namespace cvagent::testing {

std::string ChildHelperPath() { return CV_CHILD_HELPER; }

namespace {
bool GoneNow(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  // A zombie waits only for its parent (here: init) to collect it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The process name may itself hold a ')', so the last one counts: "12 (a) b) Z 1" gives Z.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}
}  // namespace

bool ProcessGone(long pid, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (GoneNow(pid)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace cvagent::testing

namespace cvagent::testing {
std::string KilledText() { return "signal: killed"; }
}  // namespace cvagent::testing
