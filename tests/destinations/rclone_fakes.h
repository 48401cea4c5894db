/*
 * Stands in for the two outside parties a destination operation talks to, so its tests need
 * neither a process nor a network. FakeRclone receives the ProcessSpec where a launch would
 * happen, reads the remote out of its environment, stores both, and then answers from the current
 * script, or with plain success when there is none. RecordingHttp answers each POST with status
 * 200 and keeps its URL and body. Both guard their records with a mutex and hand out copies, so a
 * test may look while an operation still runs on another thread.
 */
#pragma once
// A scripted rclone and a recording management server for the operation tests.

#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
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

// One recorded run: the spec and the remote that rclone's environment defined for it.
struct RecordedRun {
  ProcessSpec spec;
  // Lower-case, as the arguments name it ("corvane0123...").
  std::string remoteName;
  // The remote's settings by lower-case option name.
  std::map<std::string, std::string> keys;
};

// The remote that RCLONE_CONFIG_<REMOTE>_<KEY> variables define (one remote per run).
inline void readRemoteFromEnv(RecordedRun& run) {
  const std::string prefix = "RCLONE_CONFIG_";
  for (const auto& [name, value] : run.spec.env) {
    if (name.rfind(prefix, 0) != 0) continue;
    // The first underscore after the prefix ends the remote name, because option names hold
    // underscores too: RCLONE_CONFIG_CORVANE01_NO_CHECK_CERTIFICATE gives "corvane01" and
    // "no_check_certificate". A remote name with an underscore would be split wrongly.
    const std::size_t sep = name.find('_', prefix.size());
    if (sep == std::string::npos) continue;
    auto lower = [](std::string t) {
      for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return t;
    };
    run.remoteName = lower(name.substr(prefix.size(), sep - prefix.size()));
    run.keys[lower(name.substr(sep + 1))] = value;
  }
}

class FakeRclone : public ProcessRunner {
 public:
  using Script = std::function<ProcessResult(const ProcessSpec&)>;

  ProcessResult Run(const ProcessSpec& spec) override {
    RecordedRun run;
    run.spec = spec;
    readRemoteFromEnv(run);
    Script script;
    {
      std::lock_guard<std::mutex> g(mu_);
      runs_.push_back(run);
      // Copied under the lock but called after it is released: a script may block for as long as a
      // test likes, and Runs() and SetScript() still get through. The run is already recorded by
      // then.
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
    // Skips the first argument, so the run must have at least one; at() throws for a run that has
    // not happened.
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

// Records every POST the agent makes.
class RecordingHttp : public HttpTransport {
 public:
  Result<HttpResponse> Post(const std::string& url, const std::vector<HttpHeader>&,
                            const std::optional<std::string>& body) override {
    std::lock_guard<std::mutex> g(mu_);
    urls_.push_back(url);
    // A missing body is stored as an empty one, which keeps urls_ and bodies_ in step by index.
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
    // Counts POSTs that came before the call as well; false means that fewer than n arrived within
    // 10 s.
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
