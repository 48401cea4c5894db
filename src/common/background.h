#pragma once
// The recurring shape of long operations: the work runs as a background task and hands its
// outcome over through a one-slot queue, while the caller waits and posts a heartbeat at a
// fixed interval (20 s in the product).

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"

namespace cvagent {

// A queue of one slot: Put never blocks (a second Put replaces nothing, it is ignored).
template <class T>
class OneSlot {
 public:
  void Put(T value) {
    std::lock_guard<std::mutex> g(mu_);
    if (!value_) value_.emplace(std::move(value));
    cv_.notify_all();
  }

  // Waits up to `d` on `clock`; returns the value if it arrived.
  std::optional<T> TakeFor(Clock& clock, Duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!clock.WaitFor(lock, cv_, d, [&] { return value_.has_value(); })) return std::nullopt;
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  T Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    T out = std::move(*value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Starts `fn` on a detached thread. When the system refuses a new thread (std::thread
// throws std::system_error) `fn` is not run and the reason is returned, so the caller can
// undo what it set up for the task.
Status StartDetached(std::function<void()> fn);

// Tests: the next `count` calls of StartDetached fail as if the system had no thread to
// give.
void FailNextThreadStartsForTest(int count);

// Starts `fn` as a detached background task. An exception escaping it is caught and
// logged as "<name> panic (recovered): <what>" so the agent goes on. False (and a log line)
// when no thread could be started.
bool RunBackground(Log& log, std::string name, std::function<void()> fn);

// Describes a caught exception for log lines.
std::string DescribeCurrentException();

// Runs `work` in the background and waits for its outcome, calling `heartbeat` every
// `interval` of waiting. The work's result is returned; an exception in the work is
// rethrown here.
template <class T>
T AwaitWithHeartbeat(Clock& clock, Duration interval, std::function<T()> work,
                     const std::function<void()>& heartbeat) {
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto slot = std::make_shared<OneSlot<Outcome>>();
  std::thread([slot, work = std::move(work)]() mutable {
    Outcome o;
    try {
      o.value.emplace(work());
    } catch (...) {
      o.error = std::current_exception();
    }
    slot->Put(std::move(o));
  }).detach();
  while (true) {
    if (auto o = slot->TakeFor(clock, interval)) {
      if (o->error) std::rethrow_exception(o->error);
      return std::move(*o->value);
    }
    if (heartbeat) heartbeat();
  }
}

}  // namespace cvagent
