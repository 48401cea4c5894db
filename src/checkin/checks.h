#pragma once
// Background checks ordered by the server, each run once per key at a time.

#include <chrono>
#include <functional>
#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "protocol/env.h"

namespace cvagent::checkin {

// Checks of one kind at once. Each may hold a child process (rclone, psql), a share or a
// server connection, and an answer may order hundreds; the rest wait their turn.
inline constexpr int kMaxQueuedChecksAtOnce = 4;

// The kinds that take turns separately, so a slow kind never holds up another.
enum class CheckKind { kRemoteStorage, kLocalStorage, kSourceServer, kRestoreTarget };

// While checks of a kind run, one heartbeat every 20 s describes all of them.
inline constexpr Duration kCheckHeartbeatInterval = std::chrono::seconds(20);

// Starts `check` as a background task unless a check with the same key is running.
// Returns at once.
void runInBackground(Log& logger, const std::string& key, std::function<void()> check);

// The same through the pool of `kind`: checks wait in one queue per kind and at most
// kMaxQueuedChecksAtOnce of a kind run at a time, in the order given. A waiting check holds
// its key. `activity` describes the check in the kind's heartbeat, posted through the
// environment's client (none without one) and timed on its clock.
void runInBackgroundQueued(const Env& env, CheckKind kind, const std::string& key,
                           std::string activity, std::function<void()> check);

// Whether a check with this key is running or waiting (tests).
bool checkRunning(const std::string& key);

// Tests: waits (in real time, up to 10 s) until no pool has a check running or waiting and
// every pool thread has ended. Returns whether that happened.
bool awaitChecksIdleForTest();
// Tests: the number of pool threads (workers and heartbeats) alive now.
int checkPoolThreadsForTest();

}  // namespace cvagent::checkin
