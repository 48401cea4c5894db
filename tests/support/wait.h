#pragma once
// Waiting in real time for what a background task or another process does.

#include <chrono>
#include <functional>
#include <thread>

#include "common/clock.h"

namespace cvagent::test {

// Polls `done` until it holds or `limit` passes; returns its last value.
inline bool WaitUntil(const std::function<bool()>& done,
                      Duration limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace cvagent::test
