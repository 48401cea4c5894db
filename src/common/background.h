#pragma once
// The recurring shape of long operations: the work runs as a background task and hands its
// outcome over through a one-slot queue, while the caller waits and posts a heartbeat at a
// fixed interval (20 s in the product).

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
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

// Describes a caught exception for log lines.
std::string DescribeCurrentException();

// Runs `fn` on its own thread and waits up to `limit` on `clock` for its answer. None when
// the limit passed first; the task then finishes on its own and its answer is dropped
// (the one-slot queue never blocks it). An exception in `fn` answers `onException`.
template <class T>
std::optional<T> RunWithDeadline(Clock& clock, Duration limit, std::function<T()> fn,
                                 T onException) {
  auto slot = std::make_shared<OneSlot<T>>();
  try {
    std::thread([slot, fn = std::move(fn), onException]() mutable {
      try {
        slot->Put(fn());
      } catch (...) {
        slot->Put(std::move(onException));
      }
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread could be started: as if no answer came
  }
  return slot->TakeFor(clock, limit);
}

// Runs `work` in the background and waits for its outcome, calling `heartbeat` whenever
// `untilBeat()` (asked before each wait) of waiting has passed. The work's result is
// returned; an exception in the work is rethrown here.
template <class T>
T AwaitWithHeartbeat(Clock& clock, const std::function<Duration()>& untilBeat,
                     std::function<T()> work, const std::function<void()>& heartbeat) {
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
    if (auto o = slot->TakeFor(clock, std::max(Duration(0), untilBeat()))) {
      if (o->error) std::rethrow_exception(o->error);
      return std::move(*o->value);
    }
    if (heartbeat) heartbeat();
  }
}

// The same with a heartbeat every `interval` of waiting.
template <class T>
T AwaitWithHeartbeat(Clock& clock, Duration interval, std::function<T()> work,
                     const std::function<void()>& heartbeat) {
  return AwaitWithHeartbeat<T>(
      clock, [interval] { return interval; }, std::move(work), heartbeat);
}

}  // namespace cvagent
