#pragma once
// Running one blocking call as a background task that the caller waits for at most a limit.

#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "common/background.h"
#include "common/clock.h"

namespace cvagent::destinations {

// Runs `fn` on its own thread and waits up to `limit` on `clock` for its answer. None when
// the limit passed first; the task then finishes on its own and its answer is dropped
// (the one-slot queue never blocks it). An exception in `fn` answers `onException`.
template <class T>
std::optional<T> RunLimited(Clock& clock, Duration limit, std::function<T()> fn, T onException) {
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

}  // namespace cvagent::destinations
