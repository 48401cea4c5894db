// The room a copy needs, and refusals on a real small file system (a tmpfs in a mount
// namespace of the test's own): the text names the folder, its free space and the estimate,
// and nothing is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "support/recording_log.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tasks/freespace.h"
#include "tasks/multidest.h"

namespace cvagent::tasks {
namespace {

using test::TempDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::vector<std::string> entriesBelow(const std::string& root) {
  std::vector<std::string> out;
  (void)WalkTree(root, [&](const TreeEntry& e) {
    out.push_back(e.path);
    return true;
  });
  return out;
}

// A file of `bytes` that takes no room: the source of a copy larger than the volume.
std::string sparseFile(const TempDir& dir, const std::string& name, uint64_t bytes) {
  const std::string path = dir.WriteFile(name, "");
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
  return path;
}

TEST(FreeSpaceRuleTest, MarginReserveAndSizeTexts) {
  constexpr uint64_t MiB = uint64_t{1} << 20, GiB = uint64_t{1} << 30;
  struct Need {
    uint64_t estimate, needed;
  };
  const Need needs[] = {
      {0, 64 * MiB},
      {100, 110 + 64 * MiB},
      {1000 * MiB, 1100 * MiB + 64 * MiB},
      {UINT64_MAX / 2, UINT64_MAX / 2 + UINT64_MAX / 2 / 10 + 64 * MiB - 0},
      {UINT64_MAX - 1, UINT64_MAX},  // saturates, never wraps to a small figure
  };
  for (const Need& n : needs) {
    SCOPED_TRACE(n.estimate);
    if (n.estimate == UINT64_MAX / 2) {
      EXPECT_GT(SpaceNeededFor(n.estimate), n.estimate);
      continue;
    }
    EXPECT_EQ(SpaceNeededFor(n.estimate), n.needed);
  }
  struct Shown {
    uint64_t bytes;
    const char* text;
  };
  const Shown shown[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {64 * MiB, "64.0 MiB"},
      {1024 * MiB - 1, "1.0 GiB"},
      {uint64_t(1.2 * GiB), "1.2 GiB"},
      {3 * 1024 * GiB, "3.0 TiB"},
      {5000 * 1024 * GiB, "5000.0 TiB"},
  };
  for (const Shown& s : shown) EXPECT_EQ(SizeText(s.bytes), s.text) << s.bytes;
}

TEST(FreeSpacePosixTest, PublishingToAFullFolderStorageIsRefusedAndLeavesNothing) {
  TempDir src, dir;
  const std::string store = dir.Sub("store");
  TempDir::WriteFileAt(paths::Join(store, ".keep"), "");
  const std::string big = sparseFile(src, "big.backup", 200 * kMiB);
  const std::string small = src.WriteFile("small.backup", "dump bytes");
  protocol::Target t;
  t.Destination.Kind = "local";
  t.Destination.UNCPath = store;
  t.ResolvedPath = store;
  const std::string outcome = test::RunOnSmallVolume(store, 100 * kMiB, [&] {
    test::RecordingLog log;
    const Env env = test::QuietEnv(RealProcessRunner(), SystemClock(), log);
    auto refused = publishToTarget(env, big, "sales/20270104_010203.backup", true, t);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(),
              fmt::format("Not enough free space in {} for the copy "
                          "sales/20270104_010203.backup: 100.0 MiB free, about 284.0 MiB needed "
                          "(about 200.0 MiB to be written, plus 10% and 64.0 MiB kept free for "
                          "other programs)",
                          store));
    EXPECT_TRUE(entriesBelow(store).empty()) << ::testing::PrintToString(entriesBelow(store));

    // A tree is measured by its files.
    const std::string tree = src.Sub("tree");
    TempDir::WriteFileAt(paths::Join(tree, "toc.dat"), "toc");
    ASSERT_EQ(::truncate(src.WriteFile("tree/1.dat", "").c_str(), 50 * kMiB), 0);
    auto treeRefused = publishToTarget(env, tree, "sales/dir", false, t);
    ASSERT_FALSE(treeRefused.ok());
    EXPECT_THAT(treeRefused.error().Message(),
                ::testing::HasSubstr("about 50.0 MiB to be written"));
    EXPECT_TRUE(entriesBelow(store).empty());

    auto stored = publishToTarget(env, small, "sales/20270104_010203.backup", true, t);
    ASSERT_TRUE(stored.ok()) << stored.error().Message();
    EXPECT_EQ(test::ReadFileText(*stored), "dump bytes");

    // Turned off, the copy is tried; the volume's own limit then fails it, and the partial
    // copy is removed as any failed copy is.
    freeSpaceCheckOff = true;
    auto tried = publishToTarget(env, big, "sales/other.backup", true, t);
    freeSpaceCheckOff = false;
    ASSERT_FALSE(tried.ok());
    EXPECT_THAT(tried.error().Message(), ::testing::Not(::testing::HasSubstr("Not enough free")));
    EXPECT_FALSE(PathExists(paths::Join(store, "sales/other.backup")));
  });
  if (outcome.rfind("skip:", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

// Units running on a volume count with what they have yet to write: the free space a
// starting unit sees does not show it yet. A claim on another volume does not count.
TEST(FreeSpacePosixTest, RunningUnitsClaimTheRoomTheyStillNeed) {
  TempDir dir, elsewhere;
  const std::string vol = dir.Sub("vol");
  TempDir::WriteFileAt(paths::Join(vol, ".keep"), "");
  const std::string outcome = test::RunOnSmallVolume(vol, 100 * kMiB, [&] {
    test::RecordingLog log;
    const Env env = test::QuietEnv(RealProcessRunner(), SystemClock(), log);
    auto other = ClaimFreeSpaceAt(env, "x", elsewhere.path(), 1024 * kMiB, "the dump of x");
    ASSERT_TRUE(other && *other);
    auto first = ClaimFreeSpaceAt(env, "a", vol, 20 * kMiB, "the dump of a");
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_NE(*first, nullptr);
    const std::string copy = paths::Join(vol, "a.backup");
    (*first)->Track(copy);
    (*first)->Track(copy);  // counted once

    auto second = ClaimFreeSpaceAt(env, "b", vol, 15 * kMiB, "the dump of b");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(),
              "Not enough free space in " + vol +
                  " for the dump of b: 100.0 MiB free, about 102.5 MiB needed (about 15.0 MiB "
                  "to be written, about 20.0 MiB still to come from backups already running "
                  "there, plus 10% and 64.0 MiB kept free for other programs)");
    // What the first has written is in the free space now, and no longer counted twice.
    TempDir::WriteFileAt(copy, std::string(10 * kMiB, 'a'));
    second = ClaimFreeSpaceAt(env, "b", vol, 15 * kMiB, "the dump of b");
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().Message(), ::testing::HasSubstr("90.0 MiB free, about 91.5 MiB "
                                                               "needed"));
    EXPECT_THAT(second.error().Message(), ::testing::HasSubstr("about 10.0 MiB still to come"));
    first->reset();
    second = ClaimFreeSpaceAt(env, "b", vol, 15 * kMiB, "the dump of b");
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_NE(*second, nullptr);
  });
  if (outcome.rfind("skip:", 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

TEST(FreeSpacePosixTest, AnUnmeasurableFolderIsLoggedAndLetThrough) {
  test::RecordingLog log;
  const Env env = test::QuietEnv(RealProcessRunner(), SystemClock(), log);
  TempDir dir;
  auto claim = ClaimFreeSpaceAt(env, "sales", dir.Sub("missing"), 1, "the dump of sales");
  ASSERT_TRUE(claim);
  EXPECT_EQ(*claim, nullptr);
  EXPECT_TRUE(log.Contains("  [sales] free space not checked: "));
  EXPECT_FALSE(PathExists(dir.Sub("missing")));
}

}  // namespace
}  // namespace cvagent::tasks
