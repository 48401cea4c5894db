#pragma once
// A scripted rclone and a recording management server for the operation tests.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/process.h"
#include "destinations/rclone_common.h"
#include "protocol/api.h"
#include "support/temp_dir.h"

namespace cvagent::destinations::testing {

// One recorded run: the spec and the configuration file as it was during the run.
struct RecordedRun {
  ProcessSpec spec;
  std::string configText;
  bool configExisted = false;
  std::string configPath;
};

class FakeRclone : public ProcessRunner {
 public:
  using Script = std::function<ProcessResult(const ProcessSpec&)>;

  ProcessResult Run(const ProcessSpec& spec) override {
    RecordedRun run;
    run.spec = spec;
    if (!spec.args.empty() && spec.args[0].rfind("--config=", 0) == 0) {
      run.configPath = spec.args[0].substr(9);
      run.configExisted = PathExists(run.configPath);
      run.configText = test::ReadFileText(run.configPath);
    }
    Script script;
    {
      std::lock_guard<std::mutex> g(mu_);
      runs_.push_back(run);
      script = script_;
    }
    if (script) return script(spec);
    ProcessResult ok;
    ok.started = true;
    ok.exitCode = 0;
    return ok;
  }

  void SetScript(Script s) {
    std::lock_guard<std::mutex> g(mu_);
    script_ = std::move(s);
  }

  std::vector<RecordedRun> Runs() {
    std::lock_guard<std::mutex> g(mu_);
    return runs_;
  }

  // The arguments after "--config=...".
  std::vector<std::string> Args(std::size_t i) {
    auto runs = Runs();
    return std::vector<std::string>(runs.at(i).spec.args.begin() + 1, runs.at(i).spec.args.end());
  }

 private:
  std::mutex mu_;
  Script script_;
  std::vector<RecordedRun> runs_;
};

inline ProcessResult Exited(int code, std::string out, std::string err) {
  ProcessResult r;
  r.started = true;
  r.exitCode = code;
  r.out = std::move(out);
  r.err = std::move(err);
  if (code != 0) r.error = Error("exit status " + std::to_string(code));
  return r;
}

// Puts the fake (and optionally a clock) in place for one test.
class ScopedRclone {
 public:
  explicit ScopedRclone(ProcessRunner* runner, Clock* clock = nullptr,
                        std::optional<Duration> limit = std::nullopt) {
    before_ = SetRcloneRuntime(RcloneRuntime{runner, clock, limit});
  }
  ~ScopedRclone() { SetRcloneRuntime(before_); }

 private:
  RcloneRuntime before_;
};

// Records every POST the agent makes.
class RecordingHttp : public HttpTransport {
 public:
  Result<HttpResponse> Post(const std::string& url, const std::vector<HttpHeader>&,
                            const std::optional<std::string>& body) override {
    std::lock_guard<std::mutex> g(mu_);
    urls_.push_back(url);
    bodies_.push_back(body.value_or(""));
    cv_.notify_all();
    return HttpResponse{200, ""};
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return bodies_.size();
  }
  bool WaitForCount(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return bodies_.size() >= n; });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> g(mu_);
    return bodies_;
  }
  std::vector<std::string> Urls() {
    std::lock_guard<std::mutex> g(mu_);
    return urls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
  std::vector<std::string> bodies_;
};

}  // namespace cvagent::destinations::testing
