#pragma once
// Background checks ordered by the server, each run once per key at a time.

#include <functional>
#include <string>

#include "common/log.h"

namespace cvagent::checkin {

// Remote storage checks at once; each runs rclone, and an answer may order hundreds.
inline constexpr int kMaxQueuedChecksAtOnce = 4;

// Starts `check` as a background task unless a check with the same key is running.
// Returns at once.
void runInBackground(Log& logger, const std::string& key, std::function<void()> check);

// The same for remote storage checks: they wait in one queue and run at most
// kMaxQueuedChecksAtOnce at a time, in the order given. A waiting check holds its key.
void runInBackgroundQueued(Log& logger, const std::string& key, std::function<void()> check);

// Whether a check with this key is running or waiting (tests).
bool checkRunning(const std::string& key);

}  // namespace cvagent::checkin
