#pragma once
// Proving that a storage accepts files, and measuring how fast it does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "protocol/env.h"
#include "protocol/types.h"

namespace cvagent::destinations {

// `name` in the operating system's temporary folder.
std::string tempFilePath(const std::string& name);

// Writes a small file to the root of an s3, sftp, ftp or webdav storage and deletes it.
Status RcloneTestWritable(const Env& env, const protocol::Destination& d);

// The largest speed-test file the agent writes (10 GB). The data is streamed from a small
// buffer, so the size costs no memory; the cap keeps a mistyped order from filling a
// storage or running for days.
inline constexpr int64_t kMaxSpeedTestSizeMB = 10240;

// One local or SMB speed-test write may take 60 s plus 4 s per MB: a storage slower than
// 256 KB/s counts as not answering (100 MB: 7m40s; 10240 MB: about 11.4 h). Deleting the
// file afterwards may take 30 s.
inline constexpr std::chrono::seconds kSpeedWriteBaseLimit{60};
inline constexpr std::chrono::seconds kSpeedWritePerMBLimit{4};
inline constexpr std::chrono::seconds kSpeedDeleteLimit{30};
Duration SpeedTestWriteLimit(int64_t sizeMB);

// Mean MB/s over `repeats` uploads of `sizeMB` MB (defaults 100 MB and 3 when below 1).
Result<double> RunSpeedTest(int64_t sizeMB, int64_t repeats, const Env& env,
                            const protocol::Destination& d);

// Writes one test file of `bytes` bytes to `path`, flushed to the storage.
using SpeedTestWriter = std::function<Status(const std::string& path, int64_t bytes)>;

// The speed test of a local folder or SMB share with the write step and the clock given
// (tests); RunSpeedTest passes its own.
Result<double> runLocalSpeedTest(int64_t sizeMB, int64_t repeats, const std::string& folder,
                                 Clock& clock, SpeedTestWriter write);
Result<double> runSpeedTestViaRclone(int64_t sizeMB, int64_t repeats, const Env& env,
                                     const protocol::Destination& d);

}  // namespace cvagent::destinations
