#include "destinations/speedtest.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/cleanup.h"
#include "common/crypto.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "destinations/destination.h"
#include "common/background.h"
#include "destinations/localfile.h"
#include "destinations/rclone_common.h"

namespace cvagent::destinations {

using protocol::Destination;

namespace {

constexpr int64_t kMB = 1048576;
constexpr int64_t kDefaultSizeMB = 100;
constexpr int64_t kDefaultRepeats = 3;
constexpr Duration kWriteTestCopyLimit = std::chrono::seconds(120);
constexpr Duration kWriteTestDeleteLimit = std::chrono::seconds(60);

// Makes rclone give up quickly: one try, two low-level retries, short connection limits.
const std::vector<std::string> kQuickRetryArgs = {"--retries", "1",     "--low-level-retries",
                                                  "2",         "--contimeout", "15s",
                                                  "--timeout", "30s"};



// Test data comes from one random chunk. Each 4 KiB block is stamped with its offset and a
// per-file number, so no two blocks are alike and a deduplicating or compressing storage
// still has to store every byte.
constexpr std::size_t kChunkBytes = 4 * 1048576;
constexpr std::size_t kStampBlock = 4096;

Result<std::shared_ptr<const std::string>> randomChunk(int64_t sizeMB) {
  std::string chunk(static_cast<std::size_t>(std::min<int64_t>(sizeMB * kMB, kChunkBytes)), '\0');
  if (!RandomBytes(chunk.data(), chunk.size())) {
    return Error("generate random test data: the system's random source failed");
  }
  return std::make_shared<const std::string>(std::move(chunk));
}

Status writeTestData(const std::string& path, const std::string& chunk, int64_t bytes,
                     bool flush) {
  uint64_t fileMark = 0;
  (void)RandomBytes(&fileMark, sizeof fileMark);  // a repeated mark only weakens the guard
  std::string piece;
  return detail::writeGeneratedFile(
      path, bytes,
      [&](int64_t offset) {
        piece = chunk;
        for (std::size_t b = 0; b + sizeof(uint64_t) <= piece.size(); b += kStampBlock) {
          const uint64_t stamp = (static_cast<uint64_t>(offset) + b) ^ fileMark;
          std::memcpy(piece.data() + b, &stamp, sizeof stamp);
        }
        return std::string_view(piece);
      },
      flush);
}

// Defaults and the cap, shared by both kinds of speed test.
Result<int64_t> speedTestSize(int64_t sizeMB) {
  if (sizeMB < 1) return kDefaultSizeMB;
  if (sizeMB > kMaxSpeedTestSizeMB) {
    return Error(fmt::format(
        "speed test file size {} MB is too large - at most {} MB ({} GB) is supported", sizeMB,
        kMaxSpeedTestSizeMB, kMaxSpeedTestSizeMB / 1024));
  }
  return sizeMB;
}

std::string speedTestTargetName() {
  return fmt::format("_corvane_speed_test_{}.tmp", randomHex(8));
}

// Runs the attempts; `upload` writes one target and `discard` removes it again.
Result<double> measure(Clock& clock, int64_t sizeMB, int64_t repeats,
                       const std::function<Status(const std::string&)>& upload,
                       const std::function<void(const std::string&)>& discard) {
  std::vector<double> speeds;
  for (int64_t i = 1; i <= repeats; ++i) {
    std::string name = speedTestTargetName();
    TimePoint start = clock.Now();
    Status s = upload(name);
    if (!s.ok()) return Wrap(fmt::format("upload attempt {}/{} failed", i, repeats), s.error());
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - start);
    discard(name);
    if (elapsed.count() > 0) {
      speeds.push_back(static_cast<double>(sizeMB) / (static_cast<double>(elapsed.count()) / 1e9));
    }
  }
  if (speeds.empty()) {
    return Error(fmt::format(
        "all {} attempt(s) completed too fast to measure reliably - try a larger file size",
        repeats));
  }
  double sum = 0;
  for (double s : speeds) sum += s;
  return sum / static_cast<double>(speeds.size());
}

}  // namespace

std::string tempFilePath(const std::string& name) {
  return paths::Join(detail::osTempDir(), name);
}

Status RcloneTestWritable(const Env& env, const Destination& d) {
  const Env quiet = env.WithClient(nullptr);
  const std::string localFile =
      tempFilePath(fmt::format("corvane_write_test_{}.tmp", randomHex(16)));
  Cleanup removeLocal([&] { detail::removeFile(localFile); });
  Status wrote = detail::writeWholeFile(localFile, "corvane write test");
  if (!wrote.ok()) return Wrap("create local test file", wrote.error());
  const std::string remoteName = fmt::format("_corvane_write_test_{}.tmp", randomHex(16));

  auto cfg = newRcloneConfig(d);
  if (!cfg.ok()) return cfg.error();

  std::vector<std::string> copyArgs = {"copyto", localFile, cfg->target(remoteName)};
  copyArgs.insert(copyArgs.end(), kQuickRetryArgs.begin(), kQuickRetryArgs.end());
  auto copied = runRcloneWithTimeout(*cfg, kWriteTestCopyLimit, quiet, "", copyArgs);
  if (!copied.ok()) return copied.error();

  // A storage that takes files but refuses to delete them cannot rotate old copies.
  std::vector<std::string> deleteArgs = {"deletefile", cfg->target(remoteName)};
  deleteArgs.insert(deleteArgs.end(), kQuickRetryArgs.begin(), kQuickRetryArgs.end());
  auto deleted = runRcloneWithTimeout(*cfg, kWriteTestDeleteLimit, quiet, "", deleteArgs);
  if (!deleted.ok()) return deleted.error();
  return OkStatus();
}

Duration SpeedTestWriteLimit(int64_t sizeMB) {
  return kSpeedWriteBaseLimit + kSpeedWritePerMBLimit * std::max<int64_t>(sizeMB, 0);
}

Result<double> runSpeedTestViaRclone(int64_t sizeMB, int64_t repeats, const Env& env,
                                     const Destination& d) {
  const Env quiet = env.WithClient(nullptr);
  const std::string localPath =
      tempFilePath(fmt::format("corvane_speed_test_{}.tmp", randomHex(16)));
  auto size = speedTestSize(sizeMB);
  if (!size.ok()) return size.error();
  auto chunk = randomChunk(*size);
  if (!chunk.ok()) return chunk.error();
  if (repeats < 1) repeats = kDefaultRepeats;
  Cleanup removeLocal([&] { detail::removeFile(localPath); });
  Status wrote = writeTestData(localPath, **chunk, *size * kMB, false);
  if (!wrote.ok()) return Wrap("create local test file", wrote.error());
  return measure(
      env.clock, *size, repeats,
      [&](const std::string& name) { return RcloneCopyTo(localPath, name, quiet, d); },
      [&](const std::string& name) { (void)RcloneDeleteFile(name, quiet, d); });
}

Result<double> runLocalSpeedTest(int64_t sizeMB, int64_t repeats, const std::string& folder,
                                 Clock& clock, SpeedTestWriter write) {
  // Without a folder the files would land in the working folder (System32 for the
  // service) and the test would measure the system disk.
  if (IsBlank(folder)) return Error(kEmptyStoragePathText);
  auto size = speedTestSize(sizeMB);
  if (!size.ok()) return size.error();
  if (repeats < 1) repeats = kDefaultRepeats;
  const int64_t bytes = *size * kMB;
  const Duration limit = SpeedTestWriteLimit(*size);
  // A share that stops answering must not hold the check (and its key) for ever: each
  // step runs in the background and is given up after its limit; a late answer is dropped.
  return measure(
      clock, *size, repeats,
      [&](const std::string& name) -> Status {
        const std::string path = paths::Join(folder, name);
        auto answer = RunWithDeadline<Status>(
            clock, limit, [write, path, bytes] { return write(path, bytes); },
            Status(Error(fmt::format("write {} failed unexpectedly", path))));
        if (!answer) {
          return Error(fmt::format("writing {} did not finish within {} (storage not answering)",
                                   path, FormatDuration(limit)));
        }
        return std::move(*answer);
      },
      [&](const std::string& name) {
        const std::string path = paths::Join(folder, name);
        (void)RunWithDeadline<bool>(
            clock, kSpeedDeleteLimit,
            [path] {
              detail::removeFile(path);
              return true;
            },
            false);
      });
}

Result<double> RunSpeedTest(int64_t sizeMB, int64_t repeats, const Env& env, const Destination& d) {
  if (protocol::IsRemoteKind(d.Kind)) return runSpeedTestViaRclone(sizeMB, repeats, env, d);
  auto size = speedTestSize(sizeMB);
  if (!size.ok()) return size.error();
  auto chunk = randomChunk(*size);
  if (!chunk.ok()) return chunk.error();
  // Timed up to the moment the data is on the storage: the system's write cache would
  // otherwise make any disk look as fast as memory.
  SpeedTestWriter write = [chunk = *chunk](const std::string& path, int64_t bytes) {
    return writeTestData(path, *chunk, bytes, true);
  };
  return runLocalSpeedTest(*size, repeats, d.UNCPath, env.clock, std::move(write));
}

}  // namespace cvagent::destinations
