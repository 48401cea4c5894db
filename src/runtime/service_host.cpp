#include "runtime/service_host.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "common/background.h"

namespace cvagent::runtime {

void ServiceRequestQueue::Post(ServiceRequest request) {
  std::lock_guard<std::mutex> g(mu_);
  requests_.push_back(request);
  cv_.notify_all();
}

void ServiceRequestQueue::MarkDone() {
  std::lock_guard<std::mutex> g(mu_);
  done_ = true;
  cv_.notify_all();
}

std::optional<ServiceRequest> ServiceRequestQueue::Next() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return done_ || !requests_.empty(); });
  if (done_) return std::nullopt;
  ServiceRequest r = requests_.front();
  requests_.pop_front();
  return r;
}

bool ServiceRequestQueue::WaitDone(Clock& clock, Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  return clock.WaitFor(lock, cv_, d, [&] { return done_; });
}

std::uint32_t ExecuteService(const std::function<void(Event& stop)>& run,
                             const std::shared_ptr<ServiceRequestQueue>& requests,
                             ServiceStatusSink& sink, Clock& clock, Log& logger) {
  sink.Report({ServiceState::kStartPending, false, 0});

  // The loop may ignore the stop signal past our grace period, so it owns what it uses.
  auto stop = std::make_shared<Event>();
  std::thread([run, stop, requests, &logger] {
    try {
      run(*stop);
    } catch (...) {
      logger.Printf("Service loop panic (recovered): {}", DescribeCurrentException());
    }
    requests->MarkDone();
  }).detach();

  sink.Report({ServiceState::kRunning, true, 0});

  while (auto request = requests->Next()) {
    bool leave = false;
    switch (request->control) {
      case ServiceControl::kInterrogate:
        sink.Report(request->current);
        clock.SleepFor(kInterrogatePause);
        sink.Report(request->current);
        break;
      case ServiceControl::kStop:
      case ServiceControl::kShutdown:
        sink.Report({ServiceState::kStopPending, false, 0});
        stop->Raise();
        leave = true;
        break;
      case ServiceControl::kOther:
        break;
    }
    if (leave) break;
  }

  if (!requests->WaitDone(clock, kServiceStopGrace)) {
    logger.Line("The service did not stop gracefully within 15 seconds, stopping it forcibly");
  }
  sink.Report({ServiceState::kStopped, false, 0});
  return 0;
}

Status WaitForServiceState(std::uint32_t current, std::uint32_t wanted,
                           const ServiceStateQuery& query, Clock& clock) {
  const TimePoint deadline = clock.Now() + kControlDeadline;
  while (current != wanted) {
    if (clock.Now() > deadline) {
      return Error(fmt::format(
          "the service did not reach the required state within 15 seconds (currently: {})",
          current));
    }
    clock.SleepFor(kControlPoll);
    Result<std::uint32_t> state = query();
    if (!state) return Wrap("could not query the service state", state.error());
    current = *state;
  }
  return OkStatus();
}

}  // namespace cvagent::runtime
