/*
 * Takes a service from start pending to stopped while its loop runs on a detached thread. The
 * request queue joins the two sides: control requests are posted to it, the loop's thread marks it
 * done, and ExecuteService waits on it for whichever comes first. A requested stop raises the stop
 * event and allows a grace period; a loop that ends unasked is reported as a failure with its own
 * exit code. WaitForServiceState stands apart and polls a service until it reaches a wanted state.
 */
#include "runtime/service_host.h"

#include <fmt/format.h>

#include <atomic>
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
  // Done wins over waiting requests: once the loop has ended, those still queued are not handed
  // out.
  if (done_) return std::nullopt;
  ServiceRequest r = requests_.front();
  requests_.pop_front();
  return r;
}

// The done flag is never reset, so a call after the loop's end need not wait.
bool ServiceRequestQueue::WaitDone(Clock& clock, Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  return clock.WaitFor(lock, cv_, d, [&] { return done_; });
}

namespace {

// Runs the start-up steps on their own thread and keeps reporting start pending until they
// are done; runs them right here when no thread can be had.
void runStartupSteps(const std::vector<StartupStep>& steps, ServiceStatusSink& sink, Clock& clock,
                     Log& logger) {
  if (steps.empty()) return;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the thread, which may still be in its final notify when this function has
  // returned.
  auto shared = std::make_shared<Shared>();
  auto runAll = [steps, &logger] {
    for (const StartupStep& step : steps) {
      // Caught per step, so one that throws does not keep the later ones from running.
      try {
        step();
      } catch (...) {
        logger.Printf("Start-up clean-up panic (recovered): {}", DescribeCurrentException());
      }
    }
  };
  Status started = StartDetached([shared, runAll] {
    runAll();
    std::lock_guard<std::mutex> g(shared->mu);
    shared->done = true;
    shared->cv.notify_all();
  });
  if (!started) {
    runAll();
    return;
  }
  std::unique_lock<std::mutex> lock(shared->mu);
  // There is no overall limit: a step that hangs keeps the service in start pending.
  while (!clock.WaitFor(lock, shared->cv, kStartPendingTick, [&] { return shared->done; })) {
    // Released while reporting, so the step thread can set done without waiting for the sink.
    lock.unlock();
    sink.Report({ServiceState::kStartPending, false, 0, 0});
    lock.lock();
  }
}

}  // namespace

std::uint32_t ExecuteService(const std::function<void(Event& stop)>& run,
                             const std::vector<StartupStep>& startup,
                             const std::shared_ptr<ServiceRequestQueue>& requests,
                             ServiceStatusSink& sink, Clock& clock, Log& logger,
                             const std::function<void(const std::string&)>& onFailure) {
  sink.Report({ServiceState::kStartPending, false, 0, 0});
  runStartupSteps(startup, sink, clock, logger);

  // The loop may ignore the stop signal past our grace period, so it owns what it uses.
  auto stop = std::make_shared<Event>();
  // Atomic because it can be read after the grace period has run out, while the loop's thread is
  // still running.
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  // Written before MarkDone, read only once WaitDone has seen it.
  auto faultText = std::make_shared<std::string>();
  Status started = StartDetached([run, stop, faulted, faultText, requests, &logger] {
    // An exception must not skip MarkDone, or Next would go on waiting for a loop that is gone.
    try {
      run(*stop);
    } catch (...) {
      *faultText = fmt::format("Service loop panic (recovered): {}", DescribeCurrentException());
      *faulted = true;
      logger.Line(*faultText);
    }
    requests->MarkDone();
  });
  if (!started) {
    *faultText = fmt::format("Service loop not started: {}", started.error().Message());
    *faulted = true;
    logger.Line(*faultText);
    // Marked done in the thread's place, so Next returns nothing at once and the failure path
    // below runs.
    requests->MarkDone();
  }

  sink.Report({ServiceState::kRunning, true, 0, 0});

  bool stopRequested = false;
  // Ends either when the loop is done or, through the break below, on the first stop or shutdown
  // request.
  while (auto request = requests->Next()) {
    switch (request->control) {
      case ServiceControl::kInterrogate:
        sink.Report(request->current);
        // Requests posted during this pause wait in the queue.
        clock.SleepFor(kInterrogatePause);
        sink.Report(request->current);
        break;
      case ServiceControl::kStop:
      case ServiceControl::kShutdown:
        // Stop pending is reported before the loop is told, so the state is known while the loop
        // winds down.
        sink.Report({ServiceState::kStopPending, false, 0, 0});
        stop->Raise();
        stopRequested = true;
        break;
      case ServiceControl::kOther:
        break;
    }
    if (stopRequested) break;
  }

  const bool done = requests->WaitDone(clock, kServiceStopGrace);
  if (!done) {
    logger.Line("The service did not stop gracefully within 15 seconds, stopping it forcibly");
  }

  // Nobody asked the loop to end: report a failure, so that the service manager's
  // restart-on-failure actions bring the agent back.
  std::uint32_t code = 0;
  // A requested stop gives 0 even when the loop faulted or outlasted the grace period.
  if (!stopRequested) code = *faulted ? kExitLoopFault : kExitLoopEnded;
  if (code != 0) {
    const std::string ended = fmt::format(
        "The agent loop ended without a stop request; the service stops with "
        "exit code {} so that Windows restarts it",
        code);
    logger.Line(ended);
    if (onFailure) {
      // The text is read only once done is seen, since the loop's thread could still be writing it
      // before that.
      const std::string why = done && !faultText->empty() ? *faultText + "\n" : std::string();
      onFailure(why + ended);
    }
    sink.Report({ServiceState::kStopped, false, kServiceSpecificError, code});
  } else {
    sink.Report({ServiceState::kStopped, false, 0, 0});
  }
  return code;
}

// The caller supplies the first state, so if it already matches, no query is made.
Status WaitForServiceState(std::uint32_t current, std::uint32_t wanted,
                           const ServiceStateQuery& query, Clock& clock) {
  const TimePoint deadline = clock.Now() + kControlDeadline;
  while (current != wanted) {
    // Checked before the sleep, so one last query can still fall up to a poll interval after the
    // deadline.
    if (clock.Now() > deadline) {
      return Error(fmt::format(
          "the service did not reach the required state within 15 seconds (currently: {})",
          current));
    }
    clock.SleepFor(kControlPoll);
    Result<std::uint32_t> state = query();
    // A failed query ends the wait at once; it is not retried until the deadline.
    if (!state) return Wrap("could not query the service state", state.error());
    current = *state;
  }
  return OkStatus();
}

}  // namespace cvagent::runtime
