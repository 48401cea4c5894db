// Publishing to a folder storage tells the server the bytes copied so far. A FIFO stands in
// for a copy that arrives slowly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "support/fake_transport.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "tasks/multidest.h"

namespace cvagent::tasks {
namespace {

using namespace std::chrono_literals;

TEST(PublishProgressTest, FolderCopyHeartbeatsTellTheBytesCopied) {
  auto transport = std::make_shared<test::FakeTransport>();
  APIClient client("https://srv", "key", transport);
  FakeClock clock;
  test::TempDir src, store;
  const std::string slow = src.Sub("x.dump");
  ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
  protocol::Target target;
  target.Destination.Kind = "local";
  target.Destination.UNCPath = store.path();
  target.ResolvedPath = store.path();
  const Env env = test::ClientEnv(client, NullLog(), clock);

  auto op = std::async(std::launch::async,
                       [&] { return publishToTarget(env, slow, "db/x.dump", true, target); });
  const int w = ::open(slow.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  const std::string mib(1 << 20, 'x');
  auto beats = [&] { return transport->SentTo("/api/agent/heartbeat"); };
  // The bytes that reached the storage (under the copy's temporary name).
  auto landed = [&] {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(store.path(), ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) total += it->file_size();
    }
    return total;
  };
  for (size_t i = 1; i <= 2; ++i) {
    ASSERT_EQ(::write(w, mib.data(), mib.size()), static_cast<ssize_t>(mib.size()));
    // A piece is counted before it is written, so once it landed it is in the figures.
    ASSERT_TRUE(test::WaitUntil([&] { return landed() == i << 20; }));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(20s);
    ASSERT_TRUE(test::WaitUntil([&] { return beats().size() == i; }));
  }
  ::close(w);
  auto stored = op.get();
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  std::vector<std::string> texts;
  for (const auto& b : beats()) texts.push_back(nlohmann::json::parse(*b.body)["current_activity"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"publishing to storage: 1.0 MiB",
                                             "publishing to storage: 2.0 MiB"}));
  EXPECT_EQ(test::ReadFileText(*stored).size(), size_t{2} << 20);
}

}  // namespace
}  // namespace cvagent::tasks
