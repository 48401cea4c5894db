#pragma once
// The three storage checks the server orders: access test, size calculation, speed test.

#include <functional>
#include <string>

#include "checkin/cycle.h"
#include "common/log.h"
#include "destinations/destination.h"
#include "protocol/api.h"
#include "protocol/types.h"
#include "tasks/utils.h"

namespace cvagent::checkin {

// The workers behind the checks; tests replace them.
struct StorageWorkers {
  std::function<Status(const protocol::Destination&)> rcloneTestWritable;
  std::function<destinations::ConnectResult(const protocol::Destination&)> connect;
  std::function<bool(const std::string&, Log&)> testWritable;
  std::function<Result<int64_t>(const protocol::Destination&)> rcloneSize;
  std::function<tasks::DirSizeResult(const std::string&)> dirSize;
  std::function<Result<double>(int64_t, int64_t, const protocol::Destination&)> speedTest;
};

// The real workers; `client` carries the heartbeats of long rclone commands.
StorageWorkers RealStorageWorkers(const protocol::APIClient& client);

bool knownDestinationKind(const std::string& kind);
bool remoteDestinationKind(const std::string& kind);
std::string unknownKindText(const std::string& kind);

void runDestinationTest(const protocol::DestinationTest& order, const protocol::APIClient& client,
                        Log& logger, const StorageWorkers& workers);
void runSizeCheck(const protocol::SizeCheck& order, const protocol::APIClient& client, Log& logger,
                  const StorageWorkers& workers);
void runSpeedTestCheck(const protocol::SpeedTest& order, const protocol::APIClient& client,
                       Log& logger, const StorageWorkers& workers);

// Fills the storage-check entries of `workers`.
void InstallStorageChecks(CheckWorkers& workers, const protocol::APIClient& client, Log& logger,
                          StorageWorkers storage);

}  // namespace cvagent::checkin
