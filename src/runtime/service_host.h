#pragma once
// The platform-free core of the Windows service: the life of a running service between the
// service manager's requests and the agent loop, and the wait for a service to reach a
// state after a control request. The Windows side feeds requests in and reports states
// out; tests drive both with fakes and a FakeClock.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"

namespace cvagent::runtime {

// Service states, numbered as the Windows service API numbers them.
enum class ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// ERROR_SERVICE_SPECIFIC_ERROR: the service's own exit code is the one that counts.
inline constexpr std::uint32_t kServiceSpecificError = 1066;

// Service-specific exit codes of a service that stopped without being asked to. Any of them
// makes the service manager apply the restart-on-failure actions set up by install.
inline constexpr std::uint32_t kExitLoopFault = 1;  // the agent loop failed unexpectedly
inline constexpr std::uint32_t kExitLoopEnded = 2;  // the agent loop returned on its own

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  // Accepts the stop and shutdown requests (and nothing else).
  bool acceptsStop = false;
  std::uint32_t exitCode = 0;         // the Win32 exit code
  std::uint32_t serviceExitCode = 0;  // read when exitCode is kServiceSpecificError

  bool operator==(const ServiceStatus&) const = default;
};

// Where status reports go (SetServiceStatus on Windows).
class ServiceStatusSink {
 public:
  virtual ~ServiceStatusSink() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

enum class ServiceControl { kStop, kShutdown, kInterrogate, kOther };

struct ServiceRequest {
  ServiceControl control = ServiceControl::kOther;
  // The status last reported, which an interrogate request is answered with.
  ServiceStatus current;
};

// Requests from the service manager's handler to the running service, plus the "agent
// loop has ended" signal. Shared by the handler thread, the service thread and the loop.
class ServiceRequestQueue {
 public:
  void Post(ServiceRequest request);
  void MarkDone();
  // Waits for the next request; none once the loop has ended.
  std::optional<ServiceRequest> Next();
  // Waits up to `d` on `clock` for the loop to end; returns whether it did.
  bool WaitDone(Clock& clock, Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceRequest> requests_;
  bool done_ = false;
};

inline constexpr Duration kServiceStopGrace = std::chrono::seconds(15);
inline constexpr Duration kInterrogatePause = std::chrono::milliseconds(100);
// While the start-up steps run, start pending is reported again this often, each time with
// a new checkpoint, so the service manager sees progress and does not give up on the start.
inline constexpr Duration kStartPendingTick = std::chrono::seconds(5);

// Work of the start-up that must end before the loop's first cycle (clean-up of what an
// earlier run left behind). Its own failures are its own to log.
using StartupStep = std::function<void()>;

// Runs the start-up steps in order while reporting start pending, then `run` (given the
// stop signal) as a background task, and follows the service manager's requests until it
// stops; reports every state to `sink`. Returns the service-specific exit code: 0 after a
// stop or shutdown request, kExitLoopFault or kExitLoopEnded when the loop ended without
// one (the stopped status then carries it); `onFailure` then gets the text that says why,
// for a place an administrator looks even when nobody reads the log. `run` may outlive
// this call when it ignores the stop signal; the caller must then end the process without
// tearing down what `run` uses.
std::uint32_t ExecuteService(const std::function<void(Event& stop)>& run,
                             const std::vector<StartupStep>& startup,
                             const std::shared_ptr<ServiceRequestQueue>& requests,
                             ServiceStatusSink& sink, Clock& clock, Log& logger,
                             const std::function<void(const std::string&)>& onFailure = {});

inline constexpr Duration kControlDeadline = std::chrono::seconds(15);
inline constexpr Duration kControlPoll = std::chrono::milliseconds(300);

// Queries a service's current state number.
using ServiceStateQuery = std::function<Result<std::uint32_t>()>;

// After a control request answered with state `current`: polls until `wanted` is reached
// or 15 seconds have passed.
Status WaitForServiceState(std::uint32_t current, std::uint32_t wanted,
                           const ServiceStateQuery& query, Clock& clock);

}  // namespace cvagent::runtime
