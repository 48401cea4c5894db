#pragma once
// The service-manager operations behind the service commands, by service name, so tests
// can work on a service of their own. Windows build only.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "runtime/service_host.h"

namespace cvagent::runtime {

struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  // Executable (quoted when it contains blanks), optionally followed by arguments.
  std::string commandLine;
};

// The CorvaneAgent service for the executable at `exePath`.
ServiceDefinition AgentServiceDefinition(const std::string& exePath);

// `path` in double quotes when it contains blanks.
std::string QuoteExecutablePath(const std::string& path);

Status installWindowsService();
Status removeWindowsService();
Status startWindowsService();
// Sends `request` (a SERVICE_CONTROL_* code) and waits up to 15 s for state `wanted`.
Status controlWindowsService(std::uint32_t request, std::uint32_t wanted);

Status installService(const ServiceDefinition& def);
Status removeService(const std::string& name);
Status startService(const std::string& name);
Status controlService(const std::string& name, std::uint32_t request, std::uint32_t wanted,
                      Clock& clock);

// Runs the service `name` under the dispatcher until it stops: the start-up steps while
// start pending is reported, then the loop. Returns the service-specific exit code it
// stopped with (ExecuteService), or 1 when the dispatcher could not run it.
std::uint32_t RunService(const std::string& name, const std::function<void(Event& stop)>& run,
                         const std::vector<StartupStep>& startup, Log& logger);

// Event-log source registration (the Application log, messages from EventCreate.exe).
Status installEventSource(const std::string& name);
Status removeEventSource(const std::string& name);

}  // namespace cvagent::runtime
