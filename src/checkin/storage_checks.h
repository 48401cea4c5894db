#pragma once
// The three storage checks the server orders: access test, size calculation, speed test.

#include <chrono>
#include <functional>
#include <string>

#include "checkin/cycle.h"
#include "common/clock.h"
#include "common/log.h"
#include "destinations/destination.h"
#include "protocol/api.h"
#include "protocol/types.h"
#include "tasks/utils.h"

namespace cvagent::checkin {

// Limits of the blocking file steps on local folders and SMB shares, so a share that stops
// answering cannot hold a check (and its key) for ever: the write test gets as long as each
// connection step, 30 s; the size walk as long as rclone's size of a remote, 15 minutes,
// since walking a big share takes a while. The speed test bounds each of its writes itself.
inline constexpr Duration kWriteTestLimit = std::chrono::seconds(30);
inline constexpr Duration kSizeWalkLimit = std::chrono::minutes(15);

// File steps still hanging after their limit, each holding a thread, at most.
inline constexpr int kMaxStuckFileSteps = 8;

inline constexpr const char* kWriteTestTimeoutText =
    "Connected, but the write test did not finish within 30s (share server not answering)";
inline constexpr const char* kSizeWalkTimeoutText =
    "the size calculation did not finish within 15m0s (storage not answering, or too many "
    "files to walk in that time)";

// The workers behind the checks; tests replace them.
struct StorageWorkers {
  std::function<Status(const protocol::Destination&)> rcloneTestWritable;
  std::function<destinations::ConnectResult(const protocol::Destination&)> connect;
  std::function<bool(const std::string&, Log&)> testWritable;
  std::function<Result<int64_t>(const protocol::Destination&)> rcloneSize;
  std::function<tasks::DirSizeResult(const std::string&)> dirSize;
  std::function<Result<double>(int64_t, int64_t, const protocol::Destination&)> speedTest;
};

// The real workers, running rclone through `env`. They post no heartbeats of their own:
// the check pools describe the running checks.
StorageWorkers RealStorageWorkers(const Env& env);

std::string unknownKindText(const std::string& kind);

// Each check reports through the environment's client, which must be set, and measures the
// limits of its file steps on the environment's clock.
void runDestinationTest(const protocol::DestinationTest& order, const Env& env,
                        const StorageWorkers& workers);
void runSizeCheck(const protocol::SizeCheck& order, const Env& env, const StorageWorkers& workers);
void runSpeedTestCheck(const protocol::SpeedTest& order, const Env& env,
                       const StorageWorkers& workers);

// Tests: file steps given up at their limit that are still running.
int stuckFileStepsForTest();

// Fills the storage-check entries of `workers`.
void InstallStorageChecks(CheckWorkers& workers, const Env& env, StorageWorkers storage);

}  // namespace cvagent::checkin
