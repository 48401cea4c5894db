#pragma once
// Background checks ordered by the server, each run once per key at a time.

#include <functional>
#include <string>

#include "common/log.h"

namespace cvagent::checkin {

// Starts `check` as a background task unless a check with the same key is running.
// Returns at once.
void runInBackground(Log& logger, const std::string& key, std::function<void()> check);

// Whether a check with this key is running (tests).
bool checkRunning(const std::string& key);

}  // namespace cvagent::checkin
