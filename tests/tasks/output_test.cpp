// Output planning and publishing: one copy, one name; nothing replaced; nothing written
// through a link; leftovers of a failed write cleaned by the next one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "common/fs.h"
#include "common/ownerlock.h"
#include "common/paths.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/test_paths.h"
#include "tasks/engine.h"
#include "tasks/multidest.h"
#include "tasks/output.h"
#include "tasks/publish.h"

namespace cvagent::tasks {
namespace {

using protocol::Target;
using protocol::Task;
using test::RecordingLog;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string join(std::string_view a, std::string_view b) { return paths::Join(a, b); }

// Makes a directory symlink and reads it back with StatEntry. It returns true only when the link
// was created and is also seen as a link, so a test can skip its link checks on a system where
// either step does not work.
bool makeLink(const std::string& target, const std::string& link) {
#ifdef _WIN32
  if (!CreateSymbolicLinkW(FsPath(link).c_str(), FsPath(target).c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2)) {
    return false;
  }
#else
  if (::symlink(target.c_str(), link.c_str()) != 0) return false;
#endif
  auto e = StatEntry(link);
  return e.ok() && e->isLink;
}

// The folder names in `dir`, sorted.
std::vector<std::string> names(const std::string& dir) {
  // The walk's status is dropped, so a folder that cannot be read gives whatever was collected up
  // to then, possibly an empty list. Nothing is sorted here: the order is the one in which
  // WalkTree visits the entries.
  std::vector<std::string> out;
  (void)WalkTree(dir, [&](const TreeEntry& e) {
    out.push_back(paths::Base(e.path));
    return false;
  });
  return out;
}

// A request with a fixed time stamp as file name and the last path component as unit name. Two
// plans built with the default stamp stand for two copies made in the same second.
OutputRequest dated(const std::string& stamp = "20261216_101500") {
  OutputRequest r;
  r.nameOf = [](const std::string& s) -> Result<std::string> { return paths::Base(s); };
  r.fileName = stamp;
  r.ext = ".7z";
  return r;
}

// The suffix is the first free number, not the position in the list. For {"data", "data_2",
// "data"} the third entry tries data_2, finds it taken by a real name and becomes data_3. Names
// are compared without regard to case but keep their spelling: DATA cannot become DATA_2 beside
// Data_2, so it gets DATA_3.
TEST(UnitNamesTest, CollidingNamesGetStableSuffixesInEntryOrder) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"data", "data"}, {"data", "data_2"}},
      {{"data", "Data", "DATA"}, {"data", "Data_2", "DATA_3"}},
      {{"data", "data_2", "data"}, {"data", "data_2", "data_3"}},
      {{"a_b", "x", "a_b"}, {"a_b", "x", "a_b_2"}},
      {{"w*", "w?", "w2"}, {"w*", "w?", "w2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(UnitNames(c.in), c.out);
}

// One remote storage spelled two ways is one storage; another user, host, port or folder
// is another.
TEST(StorageIdentityTest, RemoteSpellingsOfOneStorageAreOne) {
  const auto webdav = [](std::string url, std::string prefix, std::string user = "u") {
    protocol::Destination d;
    d.Kind = "webdav";
    d.WebDAVURL = url;
    d.WebDAVPathPrefix = prefix;
    d.WebDAVUsername = user;
    return d;
  };
  const auto sftp = [](std::string host, std::optional<int64_t> port, std::string prefix,
                       std::string user = "u") {
    protocol::Destination d;
    d.Kind = "sftp";
    d.SFTPHost = host;
    d.SFTPPort = port;
    d.SFTPPathPrefix = prefix;
    d.SFTPUsername = user;
    return d;
  };
  const std::vector<std::pair<protocol::Destination, protocol::Destination>> same = {
      {webdav("https://dav.example/root", "stack"), webdav("https://dav.example/root", "stack/")},
      {webdav("https://dav.example/root", "a/b"), webdav("https://DAV.example/root/", "./a//b")},
      {sftp("h", 22, "stack"), sftp("H", std::nullopt, "./stack/")},
  };
  const std::vector<std::pair<protocol::Destination, protocol::Destination>> differ = {
      {webdav("https://dav.example/root", "stack"), webdav("https://dav.example/root", "Stack")},
      {webdav("https://dav.example/root", "stack"), webdav("https://dav.example/root", "stack", "v")},
      {sftp("h", 22, "stack"), sftp("h", 2222, "stack")},
      {sftp("h", 22, "stack"), sftp("h", 22, "stack", "v")},
  };
  for (const auto& [a, b] : same) {
    EXPECT_EQ(StorageIdentity(a), StorageIdentity(b));
  }
  for (const auto& [a, b] : differ) {
    EXPECT_NE(StorageIdentity(a), StorageIdentity(b));
  }
}

class PlannerTest : public ::testing::Test {
 protected:
  PlannerTest() {
    task.TaskType = "files";
    task.Destination.Kind = "local";
    task.Destination.UNCPath = store.path();
  }
  // The false means the copy needs no later push, so it is planned straight into the store. Set up
  // task before calling this, since the item is built from it. The default entry of -1 serves
  // tests that leave DatabaseNames empty.
  taskQueueItem item(const std::string& name, int entry = -1) {
    return taskQueueItem{0, task, name, store.path(), false, entry};
  }
  TempDir store;
  Task task;
  OutputPlanner planner;
};

// Two sources with the same last folder name in one task, and a second task with the same
// name in the same second: every copy gets its own name, the same on every run.
TEST_F(PlannerTest, EveryUnitOfARunGetsItsOwnName) {
  task.DatabaseNames = {"/srv/a/data", "/srv/b/data"};
  // Declared outside the block because its finalPath is needed after the first planner is gone.
  Result<OutputPlan> a = Error("unset");
  {
    // One planner stands for one run. It ends with this block, so the second planner below can
    // know nothing of the names given out here.
    OutputPlanner run;
    a = run.Plan(item("/srv/a/data", 0), dated());
    auto b = run.Plan(item("/srv/b/data", 1), dated());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->relPath, "data/20261216_101500.7z");
    EXPECT_EQ(b->relPath, "data_2/20261216_101500.7z");

    // The second task has only one "data", so its folder gets no suffix. The clash is on the file:
    // data/20261216_101500.7z was already handed out in this run, though not yet written, and the
    // file name takes _2.
    Task other = task;
    other.TaskID = 2;
    other.DatabaseNames = {"/srv/c/data"};
    auto c = run.Plan(taskQueueItem{1, other, "/srv/c/data", store.path(), false, 0}, dated());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->relPath, "data/20261216_101500_2.7z");
  }

  // Another run: the stable suffix again, and the name already in the storage is skipped.
  TempDir::WriteFileAt(a->finalPath, "old copy");
  OutputPlanner next;
  // Entry 1 is planned first this time and still gets data_2, so the folder suffix follows from
  // the position in DatabaseNames and not from the order of planning.
  auto again = next.Plan(item("/srv/b/data", 1), dated());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->relPath, "data_2/20261216_101500.7z");
  // Only the first copy was put on disk. The _2 name given to the other task was never written, so
  // it is free again in this run.
  auto skip = next.Plan(item("/srv/a/data", 0), dated());
  ASSERT_TRUE(skip.ok());
  EXPECT_EQ(skip->relPath, "data/20261216_101500_2.7z");
  EXPECT_EQ(test::ReadFileText(a->finalPath), "old copy");
}

TEST_F(PlannerTest, StackNamesAndLaterExtensions) {
  task.StorageLayout = "stack";
  task.DatabaseNames = {"a:b", "a_b"};
  OutputRequest r = dated();
  r.nameOf = [](const std::string& db) -> Result<std::string> {
    std::string s = db;
    for (char& ch : s) {
      if (ch == ':') ch = '_';
    }
    return s;
  };
  r.ext = ".bak";
  // The name search must also check the name the copy will have after each later step, here
  // .bak.7z, or that step would run into an existing file.
  r.laterExts = {".7z"};
  // A copy that will become x.bak.7z must not meet an existing one.
  TempDir::WriteFileAt(join(store.path(), join(join("days", "incoming"), "a_b.bak.7z")), "x");
  // Both sources turn into a_b. The first finds a_b.bak free but a_b.bak.7z on disk, so it moves
  // to a_b_2. The second starts from its stable suffix a_b_2, which this run has just given out,
  // and ends at a_b_2_2.
  auto first = planner.Plan(item("a:b", 0), r);
  auto second = planner.Plan(item("a_b", 1), r);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->relPath, "days/incoming/a_b_2.bak");
  EXPECT_EQ(second->relPath, "days/incoming/a_b_2_2.bak");
}

// A direct write goes to a temporary name; only the finished copy takes the real name, and
// never over an existing one.
TEST_F(PlannerTest, DirectWritesCommitWithoutReplacing) {
  auto plan = planner.Plan(item("/srv/data"), dated());
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->direct);
  EXPECT_NE(plan->writePath, plan->finalPath);
  // With both names in one folder, the finished file can take its real name without moving to
  // another volume.
  EXPECT_EQ(paths::Dir(plan->writePath), paths::Dir(plan->finalPath));
  TempDir::WriteFileAt(plan->writePath, "new");
  // This file appears after planning, so the planner's own check could not have seen it. The
  // commit itself has to refuse to replace it.
  TempDir::WriteFileAt(plan->finalPath, "appeared meanwhile");
  Status st = CommitOutput(*plan);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(test::ReadFileText(plan->finalPath), "appeared meanwhile");
  DiscardOutput(*plan);
  EXPECT_THAT(names(plan->folder), ElementsAre(paths::Base(plan->finalPath)));

  auto next = planner.Plan(item("/srv/data"), dated("20261216_101501"));
  ASSERT_TRUE(next.ok());
  TempDir::WriteFileAt(next->writePath, "new");
  ASSERT_TRUE(CommitOutput(*next).ok());
  EXPECT_EQ(test::ReadFileText(next->finalPath), "new");
}

// What a crash leaves under a temporary name goes with the next write into the folder; a
// running write's name, another live writer's (its owner lock is held) and anything else
// stay. A writer whose owner lock nobody holds is gone, whatever host it was on.
TEST_F(PlannerTest, LeftoverTemporariesAreRemovedByTheNextWrite) {
  const std::string folder = join(store.path(), "data");
  const std::string crashed = TemporaryNameFor(join(folder, "20261216_090000.7z"));
  ForgetTemporaryName(crashed);
  TempDir::WriteFileAt(crashed, "partial");
  const std::string running = TemporaryNameFor(join(folder, "20261216_100000.7z"));
  TempDir::WriteFileAt(running, "being written");
  TempDir::WriteFileAt(join(folder, "20261216_080000.7z"), "a copy");
  const std::string live = join(folder, "20261216_080000.7z.cvpart-00000000-12345678");
  const std::string dead = join(folder, "20261216_070000.7z.cvpart-11111111-12345678");
  TempDir::WriteFileAt(live, "another agent, still writing");
  TempDir::WriteFileAt(dead, "another agent, killed");
  TempDir::WriteFileAt(join(folder, ".cvpart-11111111.lock"), "");
  auto otherAgent = OwnerLock::Take(join(folder, ".cvpart-00000000.lock"));
  ASSERT_TRUE(otherAgent.ok());
  auto plan = planner.Plan(item("/srv/data"), dated());
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(PathExists(crashed));
  EXPECT_TRUE(PathExists(running));
  EXPECT_TRUE(PathExists(join(folder, "20261216_080000.7z")));
  EXPECT_TRUE(PathExists(live));
  EXPECT_FALSE(PathExists(dead));
  EXPECT_FALSE(PathExists(join(folder, ".cvpart-11111111.lock")));
  ForgetTemporaryName(running);
  DiscardOutput(*plan);
}

// A temporary name never outgrows the longest name a folder takes.
TEST_F(PlannerTest, TemporaryNameFitsWhereTheFinalNameFits) {
  const std::string folder = join(store.path(), "data");
  ASSERT_TRUE(CreateDirs(folder).ok());
  // é: never cut in half, wherever the cut falls.
  std::string accented(110, 'x'), shifted(111, 'x');
  for (int i = 0; i < 70; ++i) accented += "\xc3\xa9", shifted += "\xc3\xa9";
  const auto wholeUtf8 = [](const std::string& s) {
    for (size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      const size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      if (n == 0 || i + n > s.size()) return false;
      for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
      }
      i += n;
    }
    return true;
  };
  for (const std::string& name :
       {std::string(240, 'a') + ".backup", std::string(255, 'b'), accented, shifted}) {
    const std::string tmp = TemporaryNameFor(join(folder, name));
    EXPECT_LE(paths::Base(tmp).size(), kMaxNameBytes);
    EXPECT_TRUE(wholeUtf8(paths::Base(tmp))) << paths::Base(tmp);
    EXPECT_EQ(paths::Dir(tmp), folder);
    TempDir::WriteFileAt(tmp, "fits");
    EXPECT_TRUE(PathExists(tmp)) << tmp;
    ForgetTemporaryName(tmp);
    (void)RemoveTree(tmp);
  }
}

// The unit's folder swapped for a link after planning: the copy written through the link
// is never committed there, neither the tool's output nor a copy encrypted beside it.
TEST_F(PlannerTest, CommitHappensInThePlannedFolderOnly) {
  TempDir outside;
  auto plan = planner.Plan(item("/srv/data"), dated());
  auto encrypted = planner.Plan(item("/srv/data"), dated("20261216_101501"));
  ASSERT_TRUE(plan.ok() && encrypted.ok());
  ASSERT_TRUE(RenameNoReplace(plan->folder, plan->folder + ".old").ok());
  if (!makeLink(outside.path(), plan->folder)) {
    GTEST_SKIP() << "this system does not let the test make a symbolic link it can see";
  }
  TempDir::WriteFileAt(plan->writePath, "written through the link");
  EXPECT_FALSE(CommitOutput(*plan).ok());
  DiscardOutput(*plan);

  PublishRequest req;
  req.label = "/srv/data";
  req.plan = *encrypted;
  req.localPath = encrypted->writePath + ".enc";
  req.relPath = encrypted->relPath + ".enc";
  req.task = task;
  TempDir::WriteFileAt(req.localPath, "encrypted through the link");
  EXPECT_EQ(PublishOutput(test::QuietEnv(), req).Status, "failed");
  EXPECT_FALSE(PathExists(join(outside.path(), paths::Base(plan->finalPath))));
  EXPECT_FALSE(PathExists(join(outside.path(), paths::Base(encrypted->finalPath) + ".enc")));
}

// A name already taken in a remote storage's folder is never given again, and a folder
// that cannot be listed gives no name at all.
TEST_F(PlannerTest, NamesTakenInARemoteFolderAreSkipped) {
  task.Destination.Kind = "webdav";
  bool reachable = true;
  planner.SetRemoteLister([&](const protocol::Destination&, const std::string& folder)
                              -> Result<std::vector<std::string>> {
    if (!reachable) return Error("storage unreachable");
    EXPECT_EQ(folder, "data");
    return std::vector<std::string>{"20261216_101500.7z", "20261216_101500_2.7z/"};
  });
  TempDir staging;
  const taskQueueItem remote{0, task, "/srv/data", staging.path(), true, -1};
  auto plan = planner.Plan(remote, dated());
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(paths::Base(plan->finalPath), "20261216_101500_3.7z");
  reachable = false;
  EXPECT_FALSE(planner.Plan(remote, dated("20261216_101501")).ok());
}

TEST_F(PlannerTest, UnitFolderBehindALinkIsRefused) {
  TempDir outside;
  if (!makeLink(outside.path(), join(store.path(), "data"))) {
    GTEST_SKIP() << "this system does not let the test make a symbolic link it can see";
  }
  auto plan = planner.Plan(item("/srv/data"), dated());
  ASSERT_FALSE(plan.ok());
  EXPECT_THAT(plan.error().Message(), HasSubstr("symbolic link or junction"));
  // The folder behind the link is still empty, so the refusal came before anything was created
  // through it.
  EXPECT_TRUE(names(outside.path()).empty());
}

Target folderTarget(const std::string& root) {
  Target t;
  t.Destination.Kind = "local";
  t.Destination.UNCPath = root;
  t.ResolvedPath = root;
  return t;
}

// Publishing to a folder storage: never through a link, never over an existing copy, and
// the copy appears only whole.
TEST(PublishSafetyTest, FolderStorageRefusesLinksAndExistingCopies) {
  TempDir src, outside;
  TempDir storeA, storeB, storeC;
  const std::string file = src.WriteFile("x.7z", "new bytes");
  TempDir::WriteFileAt(join(storeB.path(), join("db1", "x.7z")), "old bytes");
  const bool links = makeLink(outside.path(), join(storeC.path(), "db1"));
  Task task;
  task.Targets = {folderTarget(storeA.path()), folderTarget(storeB.path())};
  if (links) task.Targets.push_back(folderTarget(storeC.path()));
  RecordingLog log;
  // The results come back in the order of task.Targets, one for each, so a refused storage keeps
  // its place and the others are still served.
  auto results = PublishToTargets(test::QuietEnv(RealProcessRunner(), SystemClock(), log), file,
                                  "db1/x.7z", true, "db1", task);
  ASSERT_EQ(results.size(), task.Targets.size());
  EXPECT_EQ(results[0].Status, "success");
  EXPECT_EQ(test::ReadFileText(join(storeA.path(), join("db1", "x.7z"))), "new bytes");
  // Only the real name is left in the folder, with no temporary file beside it.
  EXPECT_THAT(names(join(storeA.path(), "db1")), ElementsAre("x.7z"));
  EXPECT_EQ(results[1].Status, "failed");
  EXPECT_THAT(*results[1].ErrorMessage, HasSubstr("an existing copy is never replaced"));
  EXPECT_EQ(test::ReadFileText(join(storeB.path(), join("db1", "x.7z"))), "old bytes");
  if (links) {
    EXPECT_EQ(results[2].Status, "failed");
    EXPECT_THAT(*results[2].ErrorMessage, HasSubstr("symbolic link or junction"));
    EXPECT_TRUE(names(outside.path()).empty());
  }
}

}  // namespace
}  // namespace cvagent::tasks
