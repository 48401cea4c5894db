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
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"

namespace cvagent {

// A queue of one slot: Put never blocks (a second Put replaces nothing, it is ignored).
template <class T>
class OneSlot {
 public:
  void Put(T value) { (void)Offer(value); }

  // Puts `value` unless the taker gave the slot up; then `value` stays with the caller, who
  // still owns what it holds. Returns whether it was taken.
  bool Offer(T& value) {
    std::lock_guard<std::mutex> g(mu_);
    if (givenUp_) return false;
    if (!value_) value_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Waits up to `d` on `clock`; returns the value if it arrived.
  std::optional<T> TakeFor(Clock& clock, Duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!clock.WaitFor(lock, cv_, d, [&] { return value_.has_value(); })) return std::nullopt;
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  // The taker stops waiting: a later Offer is refused. Returns a value that arrived in the
  // meantime, which is then the taker's.
  std::optional<T> GiveUp() {
    std::lock_guard<std::mutex> g(mu_);
    givenUp_ = true;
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
  bool givenUp_ = false;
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

// What a bounded call does when the system gives it no thread: no answer (the caller must
// never block on the work, e.g. a share that may hang), or the work on the caller's thread
// (work that bounds itself, e.g. a name lookup).
enum class WithoutThread { kNoAnswer, kRunHere };

// Runs `fn` on its own thread and waits up to `limit` on `clock` for its answer. None when
// the limit passed first; the task then finishes on its own (the one-slot queue never
// blocks it) and its late answer goes to `late` when given, else is dropped. An exception in
// `fn` answers `onException`.
template <class T>
std::optional<T> RunWithDeadline(Clock& clock, Duration limit, std::function<T()> fn, T onException,
                                 std::function<void(T&)> late = {},
                                 WithoutThread withoutThread = WithoutThread::kNoAnswer) {
  auto task = std::make_shared<std::function<T()>>(std::move(fn));
  auto answerOf = [task, onException]() mutable {
    try {
      return (*task)();
    } catch (...) {
      return std::move(onException);
    }
  };
  auto slot = std::make_shared<OneSlot<T>>();
  Status started = StartDetached([slot, answerOf, late = std::move(late)]() mutable {
    T answer = answerOf();
    if (!slot->Offer(answer) && late) late(answer);
  });
  if (!started) {
    if (withoutThread == WithoutThread::kRunHere) return answerOf();
    return std::nullopt;  // as if no answer came
  }
  if (std::optional<T> answer = slot->TakeFor(clock, limit)) return answer;
  return slot->GiveUp();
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
