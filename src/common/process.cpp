/*
 * Runs child programs and reports how they ended, leaving process creation, pipes and killing to
 * the platform's RunChild. Run gives a spec without a cancel event one of its own, registers the
 * event for a stopping agent, then blocks until the child has ended. RunChild calls back into
 * SuperviseChild, which decides when to kill, and SetOutcome, which words the error. Start puts
 * Run on a detached thread and shares the result through a RunningProcess guarded by its mutex.
 */
#include "common/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/process_platform.h"
#include "common/stopping.h"

namespace cvagent {
namespace process_detail {

Error StartError(const std::string& program, const std::string& reason) {
  return Error(fmt::format("exec: \"{}\": {}", program, reason));
}

void SetOutcome(ProcessResult& r, bool killedByUs, const std::string& killText) {
  // After a kill the exit code says nothing about the program, so it becomes -1 and the kill text
  // replaces any earlier error.
  if (killedByUs) {
    r.exitCode = -1;
    Error e(killText);
    if (r.timedOut) e.WithDetail(TimeoutDetail{});
    r.error = std::move(e);
    return;
  }
  // An error already set, such as the text for a fatal signal, is kept. A plain exit with 3 gives
  // "exit status 3".
  if (r.exitCode != 0 && !r.error) r.error = Error(fmt::format("exit status {}", r.exitCode));
}

bool SuperviseChild(const ProcessSpec& spec, RunningChild& child, ProcessResult& r) {
  using Steady = std::chrono::steady_clock;
  std::optional<Steady::time_point> deadline;
  if (spec.timeout) deadline = Steady::now() + *spec.timeout;
  bool killed = false;
  while (true) {
    if (!killed) {
      // Cancel is looked at before the deadline, so when both apply only `cancelled` is set. The
      // kill is sent once; the loop then goes on until the child has ended.
      if (spec.cancel != nullptr && spec.cancel->IsRaised()) {
        r.cancelled = true;
        child.Kill();
        killed = true;
      } else if (deadline && Steady::now() >= *deadline) {
        r.timedOut = true;
        child.Kill();
        killed = true;
      }
    }
    std::optional<std::chrono::milliseconds> wait;
    if (spec.cancel != nullptr && !killed) wait = kCancelPoll;
    if (deadline && !killed) {
      // Rounded up so that 0.4 ms left waits 1 ms instead of spinning at 0. With a cancel event,
      // 120 ms left and quiet pipes, the waits are 50, 50 and about 20 ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now());
      left = std::max(left, std::chrono::milliseconds(0));
      if (!wait || left < *wait) wait = left;
    }
    if (child.WaitAndServe(wait)) return killed;
  }
}

}  // namespace process_detail

namespace {

class SystemProcessRunner : public ProcessRunner {
 public:
  ProcessResult Run(const ProcessSpec& spec) override {
    if (spec.program.empty()) {
      ProcessResult r;
      r.error = Error("exec: no program given");
      return r;
    }
    if (spec.cancel != nullptr && spec.cancel->IsRaised()) {
      ProcessResult r;
      r.cancelled = true;
      r.error = process_detail::StartError(spec.program, "cancelled before start");
      return r;
    }
    // A child running when the agent stops is killed through its cancel event.
    Event own;
    ProcessSpec withCancel;
    const ProcessSpec* run = &spec;
    if (spec.cancel == nullptr) {
      withCancel = spec;
      withCancel.cancel = &own;
      run = &withCancel;
    }
    const bool watched = stop_detail::RegisterChild(run->cancel);
    ProcessResult r = process_detail::RunChild(*run);
    // `own` dies with this call, so its registration must be gone before returning.
    if (watched) stop_detail::UnregisterChild(run->cancel);
    return r;
  }
};

}  // namespace

bool RunningProcess::Ended() {
  std::lock_guard<std::mutex> g(mu_);
  return ended_;
}

const ProcessResult& RunningProcess::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return ended_; });
  return result_;
}

void RunningProcess::Kill() { killTarget_->Raise(); }

void RunningProcess::SetOutcome(ProcessResult result) {
  std::lock_guard<std::mutex> g(mu_);
  result_ = std::move(result);
  ended_ = true;
  cv_.notify_all();
}

Result<std::shared_ptr<RunningProcess>> ProcessRunner::Start(
    ProcessSpec spec, std::function<void(const ProcessResult&)> onEnd) {
  struct StartState {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool ended = false;
  };
  auto proc = std::make_shared<RunningProcess>();
  auto state = std::make_shared<StartState>();
  // Kill() raises the caller's cancel when there is one, else an event of our own.
  if (spec.cancel == nullptr) spec.cancel = &proc->KillEvent();
  // An event of our own sits inside `proc`, which the thread below also holds, so it outlives Run
  // even if the caller drops the handle.
  proc->SetKillTarget(spec.cancel);
  auto userStarted = std::move(spec.onStarted);
  spec.onStarted = [state, userStarted] {
    if (userStarted) userStarted();
    std::lock_guard<std::mutex> g(state->mu);
    state->started = true;
    state->cv.notify_all();
  };
  std::thread([this, spec = std::move(spec), proc, state, onEnd = std::move(onEnd)] {
    ProcessResult r = Run(spec);
    if (onEnd) onEnd(r);
    proc->SetOutcome(std::move(r));
    std::lock_guard<std::mutex> g(state->mu);
    state->ended = true;
    state->cv.notify_all();
  }).detach();
  {
    std::unique_lock<std::mutex> lock(state->mu);
    // `ended` covers failed starts and runners that skip `onStarted`.
    state->cv.wait(lock, [&] { return state->started || state->ended; });
    if (state->started) return proc;
  }
  const ProcessResult& r = proc->Wait();
  if (!r.started) {
    return r.error ? *r.error : Error("the program could not be started");
  }
  return proc;
}

ProcessRunner& RealProcessRunner() {
  static SystemProcessRunner runner;
  return runner;
}

ProcessResult RunProcess(const ProcessSpec& spec) { return RealProcessRunner().Run(spec); }

}  // namespace cvagent
