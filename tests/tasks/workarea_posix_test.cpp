// The work area against another account's plants: real links and folders made by the user
// nobody in a TEMP_DIR open to everybody (mode 1777, like /tmp), and a nested agent whose
// TEMP_DIR is this agent's temp base.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "common/filelock.h"
#include "common/fs.h"
#include "common/ownerlock.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/settings.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tasks/tempdir.h"

namespace cvagent::tasks {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHex1 = "0123456789abcdef0123456789abcdef";
constexpr const char* kHex2 = "fedcba9876543210fedcba9876543210";

// Runs `work` (system calls only) in a child that has become the user nobody.
bool asNobody(const std::function<bool()>& work) {
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(2);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  (void)WalkTree(dir, [&](const TreeEntry& e) {
    out.insert(paths::Rel(dir, e.path, paths::Flavor::kPosix).value_or(e.path));
    return true;
  });
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class PlantedWorkArea : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody";
    if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody on this machine";
    // The shared folder, the victim folder outside, and the agent's data folder.
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    for (const char* d : {"ssh", "systemd", "cron.d", kHex1}) {
      victim.WriteFile(std::string(d) + "/keep", "precious");
    }
    ASSERT_EQ(::chmod(victim.path().c_str(), 0755), 0);
    before = namesIn(victim.path());
    tempDirSetting = shared.path();
  }
  void TearDown() override { tempDirSetting.clear(); }

  // Everything the agent does with its work area at start-up and while it runs.
  void useWorkArea() {
    claimed = claimWorkArea(log);
    CleanupOrphanedStaging(log, Duration::zero());
    staging = StagingRoot();
    errLog = createErrorLog();
  }
  void expectVictimIntact() {
    EXPECT_EQ(namesIn(victim.path()), before);
    EXPECT_EQ(modeOf(victim.path()), 0755u);
    EXPECT_FALSE(PathExists(victim.Sub("agent.lock")));
  }

  test::TempDir shared, victim, data;
  test::ScopedEnv pd{"ProgramData", data.path()};
  test::RecordingLog log;
  std::set<std::string> before;
  bool claimed = true;
  Result<std::string> staging = std::string();
  Result<std::string> errLog = std::string();
};

TEST_F(PlantedWorkArea, ATempBaseThatIsNotTheAgentsOwnIsRefusedAndNothingBelowItIsTouched) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& base, const std::string& victim)> plant;
    const char* why;
  };
  const Case cases[] = {
      {"a link to another folder",
       [](const std::string& base, const std::string& v) {
         return ::symlink(v.c_str(), base.c_str()) == 0;
       },
       "is a symbolic link, not a folder; the agent never follows one there - remove it"},
      {"a dangling link",
       [](const std::string& base, const std::string& v) {
         return ::symlink((v + "/new").c_str(), base.c_str()) == 0;
       },
       "is a symbolic link, not a folder"},
      {"another account's folder, open to all",
       [](const std::string& base, const std::string&) {
         return ::mkdir(base.c_str(), 0777) == 0 && ::chmod(base.c_str(), 0777) == 0 &&
                ::mkdir((base + "/" + kHex2).c_str(), 0777) == 0;
       },
       "belongs to another account (user id "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = tempBase();
    (void)RemoveTree(base);
    (void)RemoveTree(victim.Sub("new"));
    log.Clear();
    ASSERT_TRUE(asNobody([&] { return c.plant(base, victim.path()); }));
    const std::set<std::string> planted = namesIn(base);
    const mode_t plantedMode = modeOf(base);

    useWorkArea();

    expectVictimIntact();
    EXPECT_FALSE(PathExists(victim.Sub("new")));
    EXPECT_EQ(namesIn(base), planted);
    EXPECT_EQ(modeOf(base), plantedMode);
    EXPECT_FALSE(claimed);
    EXPECT_TRUE(log.Contains("Cannot use the temporary folder " + base + ": " + base + " " + c.why))
        << (log.Lines().empty() ? "" : log.Lines().back());
    ASSERT_FALSE(staging.ok());
    EXPECT_NE(staging.error().Message().find(c.why), std::string::npos)
        << staging.error().Message();
    EXPECT_FALSE(errLog.ok());
  }
}

TEST_F(PlantedWorkArea, TheLegacyFolderAndTheLockAreNeverFollowed) {
  // The legacy staging folder as nobody's link into the victim, whose folders carry the
  // agent's own kind of name.
  const std::string dataFolder = defaultTempParent();
  ASSERT_TRUE(CreateDirs(dataFolder).ok());
  ASSERT_EQ(::chmod(dataFolder.c_str(), 01777), 0);
  const std::string legacy = paths::Join(dataFolder, "staging");
  ASSERT_TRUE(asNobody([&] { return ::symlink(victim.path().c_str(), legacy.c_str()) == 0; }));

  useWorkArea();
  expectVictimIntact();
  EXPECT_EQ(StatEntry(legacy)->isLink, true);
  EXPECT_TRUE(claimed);
  ASSERT_TRUE(staging.ok()) << staging.error().Message();
  EXPECT_EQ(paths::Dir(*staging), tempBase());
  EXPECT_EQ(modeOf(*staging), 0700u);
  ASSERT_TRUE(errLog.ok()) << errLog.error().Message();
  EXPECT_EQ(modeOf(*errLog), 0600u);

  // A lock file that is a link (left from a time the folder was open) is refused, and its
  // target is neither made nor opened.
  test::TempDir other;
  tempDirSetting = other.path();
  ASSERT_TRUE(CreateDirs(tempBase()).ok());
  ASSERT_EQ(
      ::symlink(victim.Sub("agent.lock").c_str(), paths::Join(tempBase(), "agent.lock").c_str()),
      0);
  test::RecordingLog lockLog;
  EXPECT_FALSE(claimWorkArea(lockLog));
  EXPECT_TRUE(lockLog.Contains("Cannot lock the temporary folder " + tempBase() + ": open " +
                               paths::Join(tempBase(), "agent.lock") +
                               ": it is a symbolic link; the agent never follows one there"))
      << (lockLog.Lines().empty() ? "" : lockLog.Lines().back());
  expectVictimIntact();
}

TEST_F(PlantedWorkArea, AParentEveryoneMayChangeWithoutTheStickyBitIsRefused) {
  ASSERT_EQ(::chmod(shared.path().c_str(), 0777), 0);
  useWorkArea();
  EXPECT_FALSE(claimed);
  EXPECT_FALSE(staging.ok());
  EXPECT_TRUE(log.Contains("may be changed by every account (writable without the sticky bit)"));
  EXPECT_FALSE(PathExists(tempBase()));
}

TEST_F(PlantedWorkArea, AnOwnTempBaseLeftOpenIsClosedAgain) {
  ASSERT_EQ(::mkdir(tempBase().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(tempBase().c_str(), 0777), 0);
  useWorkArea();
  EXPECT_TRUE(claimed);
  EXPECT_EQ(modeOf(tempBase()), 0700u);
  EXPECT_TRUE(staging.ok());
}

// Agent B runs with TEMP_DIR set to agent A's temp base and holds its lock; A starts with the
// work area to itself and removes only its own leftovers.
TEST_F(PlantedWorkArea, ANestedAgentsLiveWorkAreaStays) {
  const std::string a = tempBase();
  ASSERT_TRUE(CreateDirs(a).ok());
  ASSERT_EQ(::chmod(a.c_str(), 0700), 0);
  const std::string b = paths::Join(a, "cvtemp");
  ASSERT_TRUE(CreateDirs(paths::Join(b, kHex2)).ok());
  ASSERT_TRUE(CreateDirs(paths::Join(a, "cvverify")).ok());
  test::TempDir::WriteFileAt(paths::Join(paths::Join(a, "cvverify"), "verify-1.json"), "{}");
  // An own-named folder that holds a live agent's temp base (its TEMP_DIR points there).
  const std::string nestedByName = paths::Join(a, kHex1);
  ASSERT_TRUE(CreateDirs(paths::Join(nestedByName, "cvtemp")).ok());
  // Leftovers of A itself: a staging folder, a self-test folder and a tool's error log;
  // beside them files and folders that are not A's by name.
  const std::string ownStaging = paths::Join(a, "00000000000000000000000000000000");
  const std::string ownSelfTest = paths::Join(a, "7zcheck-00000000000000ff");
  const std::string ownLog = paths::Join(a, "corvane_err_00000000000000000000000000000000.log");
  ASSERT_TRUE(CreateDirs(ownStaging).ok());
  ASSERT_TRUE(CreateDirs(ownSelfTest).ok());
  test::TempDir::WriteFileAt(ownLog, "pg_dump: error");
  test::TempDir::WriteFileAt(paths::Join(a, "corvane_err_x.log"), "not ours by name");
  ASSERT_EQ(::symlink(victim.Sub("ssh/keep").c_str(),
                      paths::Join(a, "corvane_err_11111111111111111111111111111111.log").c_str()),
            0);

  // Both live locks are held by real processes.
  std::vector<std::shared_ptr<RunningProcess>> holders;
  for (const std::string& lock : {paths::Join(b, "agent.lock"),
                                  paths::Join(paths::Join(nestedByName, "cvtemp"), "agent.lock")}) {
    ProcessSpec hold;
    hold.program = "flock";
    hold.args = {"-n", lock, "sleep", "60"};
    auto h = RealProcessRunner().Start(hold);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    holders.push_back(std::move(*h));
    ASSERT_TRUE(test::WaitUntil([&] { return OwnerLockHeld(lock); }, 10s));
  }

  useWorkArea();
  EXPECT_TRUE(claimed);
  EXPECT_TRUE(PathExists(paths::Join(b, "agent.lock")));
  EXPECT_TRUE(PathExists(paths::Join(b, kHex2)));
  EXPECT_TRUE(PathExists(paths::Join(paths::Join(a, "cvverify"), "verify-1.json")));
  EXPECT_TRUE(PathExists(paths::Join(nestedByName, "cvtemp")));
  EXPECT_FALSE(PathExists(ownStaging));
  EXPECT_FALSE(PathExists(ownSelfTest));
  EXPECT_FALSE(PathExists(ownLog));
  EXPECT_TRUE(PathExists(paths::Join(a, "corvane_err_x.log")));
  EXPECT_EQ(StatEntry(paths::Join(a, "corvane_err_11111111111111111111111111111111.log"))->isLink,
            true);
  expectVictimIntact();
  EXPECT_TRUE(log.Contains("Cleaned up 2 temporary director(ies) left by a previous run"));
  EXPECT_TRUE(log.Contains("Cleaned up 1 temporary file(s) left by a previous run"));
  for (auto& h : holders) h->Kill();
}

}  // namespace
}  // namespace cvagent::tasks
