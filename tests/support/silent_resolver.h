#pragma once
// A name server that never answers (until the test ends), behind the transport's resolver
// seam.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/api.h"

namespace cvagent::test {

class SilentResolver {
 public:
  SilentResolver() : state_(std::make_shared<State>()) {}
  ~SilentResolver() {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  // The lookup outlives the request that gave up on it, so it owns what it touches.
  Resolver Fn() const {
    auto s = state_;
    return [s](const std::string& host, int port) -> Result<std::vector<ResolvedAddress>> {
      std::unique_lock<std::mutex> lock(s->mu);
      s->asked.push_back(host + ":" + std::to_string(port));
      s->cv.wait(lock, [&] { return s->released; });
      return Error("server misbehaving");
    };
  }
  std::vector<std::string> Asked() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->asked;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::string> asked;
  };
  std::shared_ptr<State> state_;
};

}  // namespace cvagent::test
