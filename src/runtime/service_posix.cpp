// Stand-ins for the Windows service on Linux: the four service commands are recognised
// but refused, and the agent loop simply runs in the console.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/gotext.h"
#include "runtime/service.h"

namespace cvagent::runtime {

bool HandleServiceCLI(const std::string& argument, Log& logger) {
  if (argument != "install" && argument != "remove" && argument != "start" && argument != "stop") {
    return false;
  }
  const Error err(
      "Windows services are not supported on this platform - run the agent in the console "
      "or under systemd");
  std::string line = "Error: " + err.Message() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  logger.Printf("Service control command {} failed: {}", Quote(argument), err.Message());
  return true;
}

Result<std::string> selfExePath() {
  std::vector<char> buf(4096);
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      return Error(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
    }
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

bool IsWindowsService() { return false; }

int RunWindowsService(const std::function<void(Event& stop)>& run,
                      const std::vector<StartupStep>& startup, Log&) {
  for (const StartupStep& step : startup) step();
  Event stop;  // nobody raises it: a console run ends when the process is ended
  run(stop);
  return 0;
}

// Children already die with the agent through PR_SET_PDEATHSIG.
void attachChildProcessesToAgent(Log&) {}

}  // namespace cvagent::runtime
