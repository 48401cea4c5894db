#include "common/process.h"

#include <fmt/format.h>

#include "common/process_platform.h"

namespace cvagent {
namespace process_detail {

Error StartError(const std::string& program, const std::string& reason) {
  return Error(fmt::format("exec: \"{}\": {}", program, reason));
}

void SetOutcome(ProcessResult& r, bool killedByUs, const std::string& killText) {
  if (killedByUs) {
    r.exitCode = -1;
    Error e(killText);
    if (r.timedOut) e.WithDetail(TimeoutDetail{});
    r.error = std::move(e);
    return;
  }
  if (r.exitCode != 0 && !r.error) r.error = Error(fmt::format("exit status {}", r.exitCode));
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
    return process_detail::RunChild(spec);
  }
};

}  // namespace

ProcessRunner& RealProcessRunner() {
  static SystemProcessRunner runner;
  return runner;
}

ProcessResult RunProcess(const ProcessSpec& spec) { return RealProcessRunner().Run(spec); }

}  // namespace cvagent
