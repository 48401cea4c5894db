#include "runtime/agent.h"

#include <chrono>
#include <memory>

#include "common/background.h"
#include "common/fs.h"
#include "common/paths.h"
#include "runtime/logger.h"
#include "runtime/service.h"
#include "tasks/tempdir.h"

namespace cvagent::runtime {

void runCheckinCycleSafely(const CheckinCycle& cycle, Log& logger) {
  try {
    if (auto st = cycle(); !st) logger.Printf("Cycle error: {}", st.error().Message());
  } catch (...) {
    logger.Printf("Cycle panic (recovered, agent continues): {}", DescribeCurrentException());
  }
}

void runAgentLoop(int64_t intervalSec, const CheckinCycle& cycle, Log& logger, Event* stop,
                  Clock& clock) {
  while (stop == nullptr || !stop->IsRaised()) {
    runCheckinCycleSafely(cycle, logger);
    const Duration interval = std::chrono::seconds(intervalSec);
    if (stop != nullptr) {
      if (stop->WaitFor(clock, interval)) break;
    } else {
      clock.SleepFor(interval);
    }
  }
  logger.Printf("Service stop signal received, shutting down");
}

namespace {

// Until the check-in cycle is wired in, every cycle says plainly that nothing was sent.
Status noCheckinYet() {
  return Error("check-in with the management server is not available in this build");
}

}  // namespace

int AgentMain(int argc, char** argv) {
  auto exe = selfExePath();
  if (!exe) {
    WriteStderr(exe.error().Message() + "\n");
    return 2;
  }
  const std::string folder = paths::Dir(*exe);
  InitRcloneBinaryPath(folder);
  auto loaded = LoadConfig(folder);
  if (!loaded) {
    WriteStderr(loaded.error().Message() + "\n");
    return 2;
  }
  const Config config = std::move(*loaded);
  auto logger = std::make_unique<Logger>(config.LogFilePath);

  if (argc > 1 && HandleServiceCLI(argv[1], *logger)) return 0;

  logger->Printf("Corvane agent started, version {}, checkin interval: {} sec, max concurrent "
                 "dumps: {}",
                 agentVersion, config.CheckinIntervalSec, config.MaxConcurrentDumps);
  attachChildProcessesToAgent(*logger);
  logger->Printf("Temporary files folder: {}", tasks::tempBase());
  tasks::CleanupOrphanedStaging(*logger, std::chrono::hours(24));

  CheckinCycle cycle = noCheckinYet;
  if (IsWindowsService()) {
    RunWindowsService(
        [&](Event& stop) { runAgentLoop(config.CheckinIntervalSec, cycle, *logger, &stop); },
        *logger);
  } else {
    runAgentLoop(config.CheckinIntervalSec, cycle, *logger, nullptr);
  }
  // Background work and its children end with the process. The logger is deliberately
  // leaked so that background tasks still logging never touch a destroyed object.
  logger.release();
  return 0;
}

}  // namespace cvagent::runtime
