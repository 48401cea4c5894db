#include "destinations/speedtest.h"

#include <chrono>
#include <functional>
#include <limits>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/paths.h"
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

bool isRemoteKind(const std::string& kind) {
  return kind == "s3" || kind == "sftp" || kind == "ftp" || kind == "webdav";
}

struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { detail::removeFile(path); }
};

Result<std::string> randomTestData(int64_t sizeMB) {
  if (sizeMB > std::numeric_limits<int64_t>::max() / kMB) {
    return Error(fmt::format("generate random test data: {} MB is too large", sizeMB));
  }
  std::string data;
  try {
    data.resize(static_cast<std::size_t>(sizeMB * kMB));
  } catch (const std::exception&) {
    return Error(fmt::format("generate random test data: cannot allocate {} MB", sizeMB));
  }
  if (!RandomBytes(data.data(), data.size())) {
    return Error("generate random test data: the system's random source failed");
  }
  return data;
}

Clock& speedClock() {
  RcloneRuntime rt = CurrentRcloneRuntime();
  return rt.clock != nullptr ? *rt.clock : SystemClock();
}

std::string speedTestTargetName() {
  return fmt::format("_corvane_speed_test_{}.tmp", randomHex(8));
}

// Runs the attempts; `upload` writes one target and `discard` removes it again.
Result<double> measure(int64_t sizeMB, int64_t repeats,
                       const std::function<Status(const std::string&)>& upload,
                       const std::function<void(const std::string&)>& discard) {
  Clock& clock = speedClock();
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

Status RcloneTestWritable(const Destination& d) {
  RemoveOnExit local{tempFilePath(fmt::format("corvane_write_test_{}.tmp", randomHex(16)))};
  Status wrote = detail::writeWholeFile(local.path, "corvane write test");
  if (!wrote.ok()) return Wrap("create local test file", wrote.error());
  const std::string remoteName = fmt::format("_corvane_write_test_{}.tmp", randomHex(16));

  auto cfg = newRcloneConfig(d);
  if (!cfg.ok()) return cfg.error();
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() {
      if (fn) fn();
    }
  } cleanup{cfg->cleanup};

  std::vector<std::string> copyArgs = {"copyto", local.path, cfg->target(remoteName)};
  copyArgs.insert(copyArgs.end(), kQuickRetryArgs.begin(), kQuickRetryArgs.end());
  auto copied = runRcloneWithTimeout(*cfg, kWriteTestCopyLimit, nullptr, "", copyArgs);
  if (!copied.ok()) return copied.error();

  // A storage that takes files but refuses to delete them cannot rotate old copies.
  std::vector<std::string> deleteArgs = {"deletefile", cfg->target(remoteName)};
  deleteArgs.insert(deleteArgs.end(), kQuickRetryArgs.begin(), kQuickRetryArgs.end());
  auto deleted = runRcloneWithTimeout(*cfg, kWriteTestDeleteLimit, nullptr, "", deleteArgs);
  if (!deleted.ok()) return deleted.error();
  return OkStatus();
}

Result<double> runSpeedTestViaRclone(int64_t sizeMB, int64_t repeats, const Destination& d) {
  const std::string localPath =
      tempFilePath(fmt::format("corvane_speed_test_{}.tmp", randomHex(16)));
  if (sizeMB < 1) sizeMB = kDefaultSizeMB;
  auto data = randomTestData(sizeMB);
  if (!data.ok()) return data.error();
  if (repeats < 1) repeats = kDefaultRepeats;
  RemoveOnExit local{localPath};
  Status wrote = detail::writeWholeFile(localPath, *data);
  if (!wrote.ok()) return Wrap("create local test file", wrote.error());
  // The upload reads the local file; the buffer is not needed any more.
  std::string().swap(*data);
  return measure(
      sizeMB, repeats,
      [&](const std::string& name) { return RcloneCopyTo(localPath, name, nullptr, d); },
      [&](const std::string& name) { (void)RcloneDeleteFile(name, d); });
}

Result<double> RunSpeedTest(int64_t sizeMB, int64_t repeats, const Destination& d) {
  if (isRemoteKind(d.Kind)) return runSpeedTestViaRclone(sizeMB, repeats, d);
  if (sizeMB < 1) sizeMB = kDefaultSizeMB;
  auto data = randomTestData(sizeMB);
  if (!data.ok()) return data.error();
  if (repeats < 1) repeats = kDefaultRepeats;
  return measure(
      sizeMB, repeats,
      // Timed up to the moment the data is on the storage: the system's write cache would
      // otherwise make any disk look as fast as memory.
      [&](const std::string& name) {
        return detail::writeWholeFile(paths::Join(d.UNCPath, name), *data, true);
      },
      [&](const std::string& name) { detail::removeFile(paths::Join(d.UNCPath, name)); });
}

}  // namespace cvagent::destinations
