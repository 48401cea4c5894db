// A download from a local storage folder tells the server how far it is, as an rclone
// download does. A FIFO stands in for a copy that arrives slowly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/paths.h"
#include "destinations/rclone_common.h"
#include "destinations/rclone_fakes.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace cvagent::destinations {
namespace {

using namespace std::chrono_literals;
using testing::FakeRclone;
using testing::RecordingHttp;

// Feeds a local "download" through a FIFO so that the test decides how many bytes have arrived
// whenever a heartbeat is due. The copy runs on another thread and blocks on the FIFO, while the
// test writes 1 MiB, waits for it to reach the target, and moves the fake clock to trigger one
// post. The activity texts are gathered per step and compared after the copy ends. A second copy
// without a client then shows that nothing more is posted.
TEST(LocalDownloadTest, HeartbeatsTellTheBytesCopiedSoFar) {
  FakeRclone fake;
  FakeClock clock;
  const Env env = test::QuietEnv(fake, clock);
  auto http = std::make_shared<RecordingHttp>();
  APIClient client("https://mgmt.example", "key", http);
  test::TempDir dir;
  const std::string store = dir.Sub("store");
  ASSERT_TRUE(CreateDirs(store));
  const std::string slow = paths::Join(store, "copy.bak");
  ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
  Destination d;
  d.Kind = "local";
  d.UNCPath = store;
  const std::string target = dir.Sub("restored.bak");

  auto op = std::async(std::launch::async, [&] {
    return RcloneCopyFrom("copy.bak", target, env.WithClient(&client), d);
  });
  // Blocks until the copy has opened the FIFO for reading, so the copy must already be running on
  // its own thread.
  const int w = ::open(slow.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  const std::string mib(1 << 20, 'x');
  auto sizeOf = [&] {
    auto e = StatEntry(target);
    return e ? e->size : -1;
  };
  std::vector<std::string> beats;
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(::write(w, mib.data(), mib.size()), static_cast<ssize_t>(mib.size()));
    // The whole MiB must be in the target before the clock moves, or the heartbeat would report a
    // smaller figure.
    ASSERT_TRUE(test::WaitUntil([&] { return sizeOf() == i * int64_t{1 << 20}; }));
    // Advancing before the heartbeat sleeps on the clock could leave it waiting for a time already
    // past.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(20s);
    ASSERT_TRUE(http->WaitForCount(static_cast<size_t>(i)));
    beats.push_back(nlohmann::json::parse(http->Bodies().back())["current_activity"]);
  }
  ::close(w);
  // The copy sees the end of its source once the write end is closed, so this wait has to follow
  // the close.
  ASSERT_TRUE(op.get().ok());
  EXPECT_EQ(beats[0], "downloading from destination: 1.0 MiB");
  EXPECT_EQ(beats[1], "downloading from destination: 2.0 MiB");
  EXPECT_EQ(test::ReadFileText(target).size(), size_t{2} << 20);
  // Without a client the copy posts nothing.
  const std::string plain = dir.WriteFile(paths::Join("store", "plain.bak"), "payload");
  ASSERT_TRUE(RcloneCopyFrom("plain.bak", dir.Sub("plain.out"), env, d).ok());
  EXPECT_EQ(http->Count(), 2u);
  EXPECT_TRUE(fake.Runs().empty());
}

}  // namespace
}  // namespace cvagent::destinations
