// Processes killed at the worst moment: a stack shift half-way, another agent in the middle
// of a write; shifts on mounts without RENAME_NOREPLACE; a storage folder swapped for a link
// while a copy is being written into it or old copies are deleted from it.

#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/dirhandle.h"
#include "common/fs.h"
#include "common/paths.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "tasks/multidest.h"
#include "tasks/rotation.h"
#include "tasks/output.h"
#include "tasks/storage.h"

namespace cvagent::tasks {
namespace {

using test::TempDir;

class StackCrashTest : public ::testing::Test {
 protected:
  std::string gen(const std::string& g) { return dir_.path() + "/days/" + g; }
  void makeGen(const std::string& g) { TempDir::WriteFileAt(gen(g) + "/marker", g); }
  std::string layout() {
    std::string s;
    for (const std::string g : {"incoming", "1", "2", "3"}) {
      if (!PathExists(gen(g))) continue;
      if (!s.empty()) s += ' ';
      s += g + "=" + test::ReadFileText(gen(g) + "/marker");
    }
    return s;
  }
  std::vector<std::string> days() {
    std::vector<std::string> names;
    (void)WalkTree(dir_.path() + "/days", [&](const TreeEntry& e) {
      names.push_back(paths::Base(e.path));
      return false;
    });
    return names;
  }
  TempDir dir_;
};

int gDieAfter = 0;
int gMoves = 0;

// The process dies the way kill -9 kills it: no clean-up, no destructors.
Status dyingRename(const DirHandle& root, const std::string& from, const std::string& to) {
  if (gDieAfter == 0) ::_exit(9);
  Status st = root.Rename(from, to);
  if (++gMoves == gDieAfter) ::_exit(9);
  return st;
}

// Whatever move the kill lands on, the next preparation puts the generations back as the
// last reports described them, and nothing set aside stays behind.
TEST_F(StackCrashTest, KilledShiftIsRolledBackAtStartUp) {
  TempDir data;
  test::ScopedEnv pd("ProgramData", data.path());
  for (int dieAfter = 0; dieAfter <= 4; ++dieAfter) {
    SCOPED_TRACE(dieAfter);
    (void)RemoveTree(dir_.path() + "/days");
    for (const auto& g : {"incoming", "1", "2", "3"}) makeGen(g);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      gDieAfter = dieAfter;
      stackRenameForTest = dyingRename;
      (void)StackShift(dir_.path(), 3);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9);
    if (dieAfter >= 1 && dieAfter <= 3) {
      EXPECT_NE(layout(), "incoming=incoming 1=1 2=2 3=3");
    }

    test::RecordingLog log;
    RecoverInterruptedStackShifts(log);
    EXPECT_EQ(layout(), "incoming=incoming 1=1 2=2 3=3");
    EXPECT_TRUE(log.Contains("put back after an interrupted shift"));
    EXPECT_THAT(days(), ::testing::ElementsAre("1", "2", "3", "incoming"));
    // The next shift then works as usual.
    ASSERT_TRUE(StackShift(dir_.path(), 3).ok());
    EXPECT_EQ(layout(), "1=incoming 2=1 3=2");
    EXPECT_THAT(days(), ::testing::ElementsAre("1", "2", "3"));
  }
}

TEST_F(StackCrashTest, PreparationRollsBackToo) {
  for (const auto& g : {"incoming", "1", "2"}) makeGen(g);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    gDieAfter = 2;
    stackRenameForTest = dyingRename;
    (void)StackShift(dir_.path(), 2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(StackPrepare(dir_.path()).ok());
  EXPECT_EQ(PathExists(gen("incoming/marker")), false);
  EXPECT_EQ(test::ReadFileText(gen("1/marker")), "1");
  EXPECT_EQ(test::ReadFileText(gen("2/marker")), "2");
  EXPECT_THAT(days(), ::testing::ElementsAre("1", "2", "incoming"));
}

// A move fails half-way and so does every move of the undo (the mount went away): the
// record stays, and the next preparation puts the generations back.
TEST_F(StackCrashTest, FailedUndoIsFinishedByTheNextPreparation) {
  for (const auto& g : {"incoming", "1", "2", "3"}) makeGen(g);
  gMoves = 0;
  stackRenameForTest = [](const DirHandle& root, const std::string& from,
                          const std::string& to) -> Status {
    if (++gMoves >= 3) return Error("storage unreachable (test)");
    return root.Rename(from, to);
  };
  Status st = StackShift(dir_.path(), 3);
  stackRenameForTest = nullptr;
  ASSERT_FALSE(st.ok());
  ASSERT_TRUE(StackPrepare(dir_.path()).ok());
  for (const std::string g : {"1", "2", "3"}) {
    EXPECT_EQ(test::ReadFileText(gen(g + "/marker")), g);
  }
  EXPECT_THAT(days(), ::testing::ElementsAre("1", "2", "3", "incoming"));
}

// Network mounts without RENAME_NOREPLACE: generations still shift.
TEST_F(StackCrashTest, ShiftWorksWithoutNoreplace) {
  for (const auto& g : {"incoming", "1", "2"}) makeGen(g);
  dirhandle_detail::gNoRenameNoreplace = true;
  Status st = StackShift(dir_.path(), 2);
  dirhandle_detail::gNoRenameNoreplace = false;
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(layout(), "1=incoming 2=1");
}

// The other agent of AnotherLiveWriterIsLeftAlone: a process started afresh, as a second
// agent on the same host is, with nothing shared with the first.
TEST(TemporaryOwnerTest, DISABLED_WriterInAnotherProcess) {
  const char* folder = ::getenv("CV_TEST_WRITER_FOLDER");
  const char* readyFd = ::getenv("CV_TEST_WRITER_READY");
  if (folder == nullptr || readyFd == nullptr) GTEST_SKIP() << "run by AnotherLiveWriterIsLeftAlone";
  const std::string tmp = TemporaryNameFor(std::string(folder) + "/20261218_101500.backup");
  TempDir::WriteFileAt(tmp, "being written");
  (void)!::write(std::atoi(readyFd), "x", 1);
  ::pause();
}

// Another agent writing into the same folder under the same host name: its temporary name
// stays while it lives and goes once it is killed.
TEST(TemporaryOwnerTest, AnotherLiveWriterIsLeftAlone) {
  TempDir store;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  test::ScopedEnv where("CV_TEST_WRITER_FOLDER", store.path());
  test::ScopedEnv fd("CV_TEST_WRITER_READY", std::to_string(ready[1]));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl("/proc/self/exe", "writer", "--gtest_also_run_disabled_tests",
            "--gtest_filter=TemporaryOwnerTest.DISABLED_WriterInAnotherProcess", nullptr);
    ::_exit(127);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto folder = DirHandle::Open(store.path());
  ASSERT_TRUE(folder.ok());
  auto temps = [&] {
    int n = 0;
    const auto names = folder->List();
    if (!names) return -1;
    for (const std::string& name : *names) {
      if (name.find(".backup.cvpart-") != std::string::npos) ++n;
    }
    return n;
  };
  // Twice: the first pass must not take away the live owner's lock either.
  for (int pass = 0; pass < 2; ++pass) {
    RemoveStaleTemporaries(*folder);
    EXPECT_EQ(temps(), 1) << pass;
  }
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  RemoveStaleTemporaries(*folder);
  EXPECT_EQ(temps(), 0);
  const auto left = folder->List();
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());  // its owner lock went too
  ::close(ready[0]);
  ::close(ready[1]);
}

// The storage's copy folder is swapped for a link to a folder outside while the copy to
// several storages is on its way (its source, a pipe, holds it until the swap is done): the
// copy is written into the folder that was opened, and nothing lands outside.
TEST(PublishSwapTest, CopyFolderSwappedForALinkMidCopy) {
  TempDir src, store, outside;
  const std::string fifo = src.Sub("x.dump");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  protocol::Target t;
  t.Destination.Kind = "local";
  t.Destination.UNCPath = store.path();
  t.ResolvedPath = store.path();
  Result<std::string> stored = Error("not run");
  std::thread publisher(
      [&] { stored = publishToTarget(test::QuietEnv(), fifo, "db/x.dump", true, t); });
  // The owner lock of the temporary name shows the copy is about to open its source.
  const bool named = test::WaitUntil([&] {
    const auto names = DirHandle::Open(store.Sub("db"));
    if (!names) return false;
    const auto list = names->List();
    return list && !list->empty();
  });
  if (named) {
    EXPECT_EQ(::rename(store.Sub("db").c_str(), store.Sub("db.old").c_str()), 0);
    EXPECT_EQ(::symlink(outside.path().c_str(), store.Sub("db").c_str()), 0);
  }
  const int w = ::open(fifo.c_str(), O_WRONLY);
  EXPECT_EQ(::write(w, "dump", 4), 4);
  ::close(w);
  publisher.join();
  ASSERT_TRUE(named);
  auto left = DirHandle::Open(outside.path());
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->List()->empty());
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_EQ(test::ReadFileText(store.Sub("db.old/x.dump")), "dump");
}

// store/sub and store/lnk (a link to a folder outside) trade places all the time while the
// old copies in sub are deleted: nothing outside is ever deleted.
TEST(RotationSwapTest, SwappedFolderNeverLeadsOutside) {
  constexpr int kFiles = 500;
  TempDir out, store;
  std::vector<protocol::RotationCandidate> list;
  for (int i = 0; i < kFiles; ++i) {
    out.WriteFile("f" + std::to_string(i), "precious");
    TempDir::WriteFileAt(store.Sub("sub/f" + std::to_string(i)), "old copy");
    list.push_back({i + 1, store.Sub("sub/f" + std::to_string(i))});
  }
  ASSERT_EQ(::symlink(out.path().c_str(), store.Sub("lnk").c_str()), 0);
  protocol::Destination d;
  d.Kind = "local";
  d.UNCPath = store.path();
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const int fd = ::open(store.path().c_str(), O_RDONLY | O_DIRECTORY);
    while (!stop) (void)::renameat2(fd, "sub", fd, "lnk", RENAME_EXCHANGE);
    ::close(fd);
  });
  (void)deleteRotationCandidates(test::QuietEnv(), 1, false, store.path(), list, d);
  stop = true;
  swapper.join();
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(test::ReadFileText(out.Sub("f" + std::to_string(i))), "precious") << i;
  }
}

}  // namespace
}  // namespace cvagent::tasks
