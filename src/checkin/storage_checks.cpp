/*
 * Carries out the storage orders of a check-in: whether a destination can be written to, how much
 * it holds and how fast it is. Each run function turns its order into a Destination, turns away
 * unknown kinds, calls the worker that fits and posts the result in order through the
 * environment's client, which must be set. The write test and size walk of non-remote storage go
 * through runBounded, so a share that hangs in them stops holding up the check once the limit
 * passes. RealStorageWorkers supplies the workers and InstallStorageChecks binds them to the
 * check-in cycle.
 */
#include "checkin/storage_checks.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include "common/gotext.h"
#include "common/background.h"
#include "destinations/rclone_common.h"
#include "destinations/speedtest.h"

namespace cvagent::checkin {

using namespace protocol;

namespace {

// File steps that outlived their limit and still hang on a share keep their threads until
// the system call returns. Only kMaxStuckFileSteps are left behind at once: past that a new
// step waits, within its own limit, for one of them to end.
std::mutex stuckMu;
std::condition_variable stuckEnded;
// Counts only steps that were given up while running and have not ended yet; a step still within
// its limit is not included.
int stuckSteps = 0;

// Runs a blocking step in the background for at most `limit`; none when the limit passed
// (the step finishes on its own and its answer is dropped). A fault in the step is thrown
// here, so the check's own panic handling still sees it.
template <class T>
std::optional<T> runBounded(Clock& clock, Duration limit, std::function<T()> step) {
  // One deadline covers both the wait for a free place and the step itself: with a limit of 30 s
  // and 10 s spent waiting, the step gets 20 s.
  const TimePoint deadline = clock.Now() + limit;
  {
    std::unique_lock<std::mutex> lock(stuckMu);
    if (!clock.WaitUntil(lock, stuckEnded, deadline,
                         [] { return stuckSteps < kMaxStuckFileSteps; })) {
      return std::nullopt;
    }
  }
  // Exactly one member is set once the step has run; neither is set if it was given up before it
  // began.
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr fault;
  };
  // Whether the step began, ended, or was given up by its caller.
  struct Progress {
    // Guards the three flags, so that caller and step agree on which came first, the end or the
    // giving up.
    std::mutex mu;
    bool running = false;
    bool finished = false;
    bool abandoned = false;
  };
  // Shared, because a step that is given up goes on using it after this call has returned.
  auto progress = std::make_shared<Progress>();
  auto answer = RunWithDeadline<Outcome>(
      clock, deadline - clock.Now(),
      [step = std::move(step), progress] {
        Outcome o;
        {
          std::lock_guard<std::mutex> g(progress->mu);
          if (progress->abandoned) return o;  // given up before it began: never run
          progress->running = true;
        }
        // Caught here so that the bookkeeping below also runs for a step that throws; otherwise an
        // abandoned one would keep its place in stuckSteps for good.
        try {
          o.value.emplace(step());
        } catch (...) {
          o.fault = std::current_exception();
        }
        std::lock_guard<std::mutex> g(progress->mu);
        progress->finished = true;
        // The caller raised the count when it gave up on this running step, so it is lowered here.
        // If the step finishes first, the caller sees `finished` and never counts it.
        if (progress->abandoned) {
          // Taken while progress->mu is held, the same order as on the caller's side below;
          // reversing one of them could deadlock.
          std::lock_guard<std::mutex> s(stuckMu);
          --stuckSteps;
          stuckEnded.notify_all();
        }
        return o;
      },
      Outcome{});
  if (!answer) {
    std::lock_guard<std::mutex> g(progress->mu);
    progress->abandoned = true;
    // A step that has not begun will see `abandoned` and return at once, and a finished one holds
    // no thread on the share, so neither is counted.
    if (progress->running && !progress->finished) {
      std::lock_guard<std::mutex> s(stuckMu);
      ++stuckSteps;
    }
    return std::nullopt;
  }
  if (answer->fault) std::rethrow_exception(answer->fault);
  // Also none when the outcome carries neither value nor fault, so callers treat that like a
  // passed limit.
  return std::move(answer->value);
}

}  // namespace

int stuckFileStepsForTest() {
  std::lock_guard<std::mutex> g(stuckMu);
  return stuckSteps;
}

std::string unknownKindText(const std::string& kind) {
  return fmt::format(
      "unknown destination kind {} - this agent version does not support it, update the agent",
      Quote(kind));
}

StorageWorkers RealStorageWorkers(const Env& reporting) {
  // The pool of each kind posts one heartbeat for all its running checks.
  const Env env = reporting.WithClient(nullptr);
  StorageWorkers w;
  w.rcloneTestWritable = [env](const Destination& d) {
    return destinations::RcloneTestWritable(env, d);
  };
  w.connect = [env](const Destination& d) { return destinations::ConnectDestination(env, d); };
  w.testWritable = [](const std::string& p, Log& l) {
    return destinations::TestDestinationWritable(p, l);
  };
  w.rcloneSize = [env](const Destination& d) { return destinations::RcloneSize("", env, d); };
  w.dirSize = [](const std::string& p) { return tasks::dirSizeChecked(p); };
  w.speedTest = [env](int64_t mb, int64_t repeats, const Destination& d) {
    return destinations::RunSpeedTest(mb, repeats, env, d);
  };
  return w;
}

// Posts one report whatever the outcome, then logs it. Remote kinds need a single worker call,
// while other kinds must first connect and then pass a write test on the path that the connection
// gave.
void runDestinationTest(const DestinationTest& order, const Env& env,
                        const StorageWorkers& workers) {
  const APIClient& client = *env.client;
  Log& logger = env.log;
  logger.Printf("Testing destination access: {}", order.UNCPath);
  const Destination d = order.AsDestination();
  DestinationTestReport report;
  report.DestinationID = order.DestinationID;
  if (!protocol::IsKnownKind(d.Kind)) {
    const std::string text = unknownKindText(d.Kind);
    report.OK = false;
    report.Error = text;
    (void)client.postOrdered(kDestinationTestReportPath, ToJson(report));
    logger.Printf("  -> FAILED: {}", text);
    return;
  }
  if (protocol::IsRemoteKind(d.Kind)) {
    Status st = workers.rcloneTestWritable(d);
    report.OK = st.ok();
    if (!st) report.Error = st.error().Message();
  } else {
    auto conn = workers.connect(d);
    // The step may still be running after this function has returned, so the worker and path are
    // copied into it; the log is held by reference and must outlive it.
    if (!conn.ok) {
      report.OK = false;
      report.Error = conn.error.value_or("");
    } else if (auto wrote = runBounded<bool>(env.clock, kWriteTestLimit,
                                             [fn = workers.testWritable, path = conn.path,
                                              &logger] { return fn(path, logger); });
               !wrote) {
      // An empty `wrote` means that the limit passed, which is not the same as a test that ended
      // with false, so it is ruled out before the value is read.
      report.OK = false;
      report.Error = kWriteTestTimeoutText;
    } else if (*wrote) {
      report.OK = true;
    } else {
      report.OK = false;
      report.Error = "Connected, but write test failed (check share permissions)";
    }
  }
  (void)client.postOrdered(kDestinationTestReportPath, ToJson(report));
  if (report.OK) {
    logger.Printf("  -> OK");
  } else {
    logger.Printf("  -> FAILED: {}", report.Error.value_or(""));
  }
}

// Unlike the other two checks, this one posts only when it has a size; failures go to the log
// alone, so the server gets no report of them.
void runSizeCheck(const SizeCheck& order, const Env& env, const StorageWorkers& workers) {
  const APIClient& client = *env.client;
  Log& logger = env.log;
  logger.Printf("Calculating storage size: {}", order.UNCPath);
  const Destination d = order.AsDestination();
  if (!protocol::IsKnownKind(d.Kind)) {
    logger.Printf("  failed to calculate size: {}", unknownKindText(d.Kind));
    return;
  }
  int64_t size = 0;
  if (protocol::IsRemoteKind(d.Kind)) {
    auto r = workers.rcloneSize(d);
    if (!r) {
      logger.Printf("  failed to calculate size: {}", r.error().Message());
      return;
    }
    size = *r;
  } else {
    // Measured with whatever access the agent already has; no connection is opened.
    if (destinations::IsBlank(d.UNCPath)) {
      // A blank path ends the check before any background step is started.
      logger.Printf("  failed to calculate size: {}", destinations::kEmptyStoragePathText);
      return;
    }
    auto walked = runBounded<tasks::DirSizeResult>(
        env.clock, kSizeWalkLimit, [fn = workers.dirSize, path = d.UNCPath] { return fn(path); });
    if (!walked) {
      logger.Printf("  failed to calculate size: {}", kSizeWalkTimeoutText);
      return;
    }
    const tasks::DirSizeResult& r = *walked;
    // With an error, any bytes counted so far are dropped rather than reported as the full size.
    if (r.error) {
      logger.Printf("  failed to calculate size: {}", r.error->Message());
      return;
    }
    size = r.bytes;
  }
  DestinationSizeReport report{order.DestinationID, size};
  (void)client.postOrdered(kDestinationSizeReportPath, ToJson(report));
  logger.Printf("  -> {}", tasks::fmtSizeHuman(size));
}

void runSpeedTestCheck(const SpeedTest& order, const Env& env, const StorageWorkers& workers) {
  const APIClient& client = *env.client;
  Log& logger = env.log;
  logger.Printf("Testing speed to destination: {} (file size: {} MB, repeats: {})", order.UNCPath,
                order.FileSizeMB, order.RepeatCount);
  const Destination d = order.AsDestination();
  DestinationSpeedTestReport report;
  report.DestinationID = order.DestinationID;
  if (!protocol::IsKnownKind(d.Kind)) {
    const std::string text = unknownKindText(d.Kind);
    logger.Printf("  failed: {}", text);
    report.Error = text;
    (void)client.postOrdered(kDestinationSpeedTestReportPath, ToJson(report));
    return;
  }
  // No limit is applied here: the check lasts as long as the worker does and keeps its turn in the
  // pool until then.
  auto r = workers.speedTest(order.FileSizeMB, order.RepeatCount, d);
  if (!r) {
    logger.Printf("  failed: {}", r.error().Message());
    report.Error = r.error().Message();
    (void)client.postOrdered(kDestinationSpeedTestReportPath, ToJson(report));
    return;
  }
  report.AvgMbps = *r;
  (void)client.postOrdered(kDestinationSpeedTestReportPath, ToJson(report));
  // Only the log rounds: 87.456 is shown as 87.46, while the report was filled from the unrounded
  // value.
  logger.Printf("  -> {:.2f} MB/s (average of {} run(s))", *r, order.RepeatCount);
}

void InstallStorageChecks(CheckWorkers& workers, const Env& env, StorageWorkers storage) {
  // The three closures share one set of workers, which lives as long as any copy of them,
  // including copies held by queued checks.
  auto shared = std::make_shared<StorageWorkers>(std::move(storage));
  workers.destinationTest = [env, shared](const DestinationTest& o) {
    runDestinationTest(o, env, *shared);
  };
  workers.sizeCheck = [env, shared](const SizeCheck& o) { runSizeCheck(o, env, *shared); };
  workers.speedTest = [env, shared](const SpeedTest& o) { runSpeedTestCheck(o, env, *shared); };
}

}  // namespace cvagent::checkin
