// Stand-ins for the Windows service on Linux: the four service commands are recognised
// but refused, and the agent loop runs in the console (or under systemd), stopped by
// SIGTERM, SIGINT or SIGHUP.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/gotext.h"
#include "common/stopping.h"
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

namespace {

int stopPipeWrite = -1;

// Only async-signal-safe work here: the waiting thread does the rest.
void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  ssize_t ignored = ::write(stopPipeWrite, &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

Event* ConsoleStopSignal() {
  static Event* stop = [] {
    auto* ev = new Event();  // lives as long as the process
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return ev;  // no signal then: the old behaviour
    stopPipeWrite = fds[1];
    // A handler rather than a blocked signal: it works whichever thread the signal hits.
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // A closed terminal (SIGHUP) is a stop like any other, never an end without clean-up.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    const int readEnd = fds[0];
    std::thread([ev, readEnd] {
      char byte;
      ssize_t n;
      do {
        n = ::read(readEnd, &byte, 1);
      } while (n < 0 && errno == EINTR);
      // Marked as stopping before the loop even notices, so that work whose programs end
      // now (under systemd they may get the signal too) takes it for the stop it is.
      BeginAgentStop();
      ev->Raise();
    }).detach();
    return ev;
  }();
  return stop;
}

bool IsWindowsService() { return false; }

int RunWindowsService(const std::function<void(Event& stop)>& run,
                      const std::vector<StartupStep>& startup, Log&) {
  for (const StartupStep& step : startup) step();
  Event stop;  // nobody raises it: a console run ends when the process is ended
  run(stop);
  return 0;
}

}  // namespace cvagent::runtime
