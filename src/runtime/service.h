#pragma once
// The Windows service: the four service commands, the service host, the job object that
// takes child processes down with the agent, and the agent's own path. On Linux these are
// stand-ins: the commands are recognised but not supported, and the loop runs in the
// console.

#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "runtime/service_host.h"

namespace cvagent::runtime {

inline constexpr const char* kServiceName = "CorvaneAgent";

// True when `argument` was a service command (install, remove, start, stop); the command
// has then been carried out and its outcome printed, and the process should end with 0.
bool HandleServiceCLI(const std::string& argument, Log& logger);

// Absolute path of the running executable.
Result<std::string> selfExePath();

// Whether the service manager started this process. False when it cannot be told.
bool IsWindowsService();

// Runs the service until it stops: the start-up steps while the service manager is told
// that the start is in progress, then the loop; `run` receives the stop signal. Returns
// the exit status for the process, non-zero when the loop ended without being asked to.
// The loop may still be running on return: end the process without returning through
// main.
int RunWindowsService(const std::function<void(Event& stop)>& run,
                      const std::vector<StartupStep>& startup, Log& logger);

// The stop signal of a run outside the service manager: raised by SIGTERM or SIGINT on
// Linux (a systemd stop, Ctrl+C), so that such a run stops as a service stop does. Null on
// Windows, where a console run ends with its window.
Event* ConsoleStopSignal();

}  // namespace cvagent::runtime
