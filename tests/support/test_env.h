#pragma once
// Environments for tests: the parts a test replaces, the rest real.

#include <memory>
#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "common/process.h"
#include "protocol/env.h"

namespace cvagent::test {

// The real clock and runner unless given, no log, no client.
inline Env QuietEnv(ProcessRunner& runner = RealProcessRunner(), Clock& clock = SystemClock(),
                    Log& log = NullLog()) {
  return Env{clock, runner, log, nullptr};
}

// Reports and heartbeats to `client`, logged to `log`; the real runner unless given.
inline Env ClientEnv(const APIClient& client, Log& log, Clock& clock = SystemClock(),
                     ProcessRunner& runner = RealProcessRunner()) {
  return Env{clock, runner, log, &client};
}

// Passes every run on to `inner` with its time limit cut to `cap`: a test of a child killed
// at its limit need not wait the real limit out.
class CappedRunner : public ProcessRunner {
 public:
  CappedRunner(ProcessRunner& inner, Duration cap) : inner_(inner), cap_(cap) {}
  ProcessResult Run(const ProcessSpec& spec) override { return inner_.Run(capped(spec)); }
  Result<std::shared_ptr<RunningProcess>> Start(
      ProcessSpec spec, std::function<void(const ProcessResult&)> onEnd) override {
    return inner_.Start(capped(std::move(spec)), std::move(onEnd));
  }

 private:
  ProcessSpec capped(ProcessSpec spec) const {
    if (!spec.timeout || *spec.timeout > cap_) spec.timeout = cap_;
    return spec;
  }
  ProcessRunner& inner_;
  Duration cap_;
};

// Hands the runs of programs whose path contains `name` to `standIn`, all others to `rest`.
class RoutingRunner : public ProcessRunner {
 public:
  RoutingRunner(std::string name, ProcessRunner& standIn, ProcessRunner& rest = RealProcessRunner())
      : name_(std::move(name)), standIn_(standIn), rest_(rest) {}
  ProcessResult Run(const ProcessSpec& spec) override { return pick(spec).Run(spec); }
  Result<std::shared_ptr<RunningProcess>> Start(
      ProcessSpec spec, std::function<void(const ProcessResult&)> onEnd) override {
    ProcessRunner& r = pick(spec);
    return r.Start(std::move(spec), std::move(onEnd));
  }

 private:
  ProcessRunner& pick(const ProcessSpec& spec) {
    return spec.program.find(name_) != std::string::npos ? standIn_ : rest_;
  }
  std::string name_;
  ProcessRunner& standIn_;
  ProcessRunner& rest_;
};

}  // namespace cvagent::test
