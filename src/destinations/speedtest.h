#pragma once
// Proving that a storage accepts files, and measuring how fast it does.

#include <cstdint>
#include <string>

#include "common/error.h"
#include "protocol/types.h"

namespace cvagent::destinations {

// `name` in the operating system's temporary folder.
std::string tempFilePath(const std::string& name);

// Writes a small file to the root of an s3, sftp, ftp or webdav storage and deletes it.
Status RcloneTestWritable(const protocol::Destination& d);

// Mean MB/s over `repeats` uploads of `sizeMB` MB (defaults 100 MB and 3 when below 1).
Result<double> RunSpeedTest(int64_t sizeMB, int64_t repeats, const protocol::Destination& d);
Result<double> runSpeedTestViaRclone(int64_t sizeMB, int64_t repeats,
                                     const protocol::Destination& d);

}  // namespace cvagent::destinations
