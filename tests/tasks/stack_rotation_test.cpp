// The folder stack, the closing work of a task (rotation) and the link-aware tree helpers
// behind every walk and recursive delete, on real folders and real links.

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/dirhandle.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "destinations/rclone_common.h"
#include "support/fake_transport.h"
#include "support/file_age.h"
#include "support/recording_log.h"
#include "support/swap_hook.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/test_links.h"
#include "tasks/rotation.h"
#include "tasks/storage.h"
#include "tasks/tempdir.h"
#include "tasks/utils.h"
#ifdef _WIN32
#include "common/wide.h"
#endif

namespace cvagent::tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::AgentReportItem;
using protocol::RotationCandidate;
using protocol::Task;
using test::FakeTransport;
using test::RecordingLog;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Joins with the separator of the platform the test runs on, so the same test text gives Windows
// and POSIX paths. Each part must convert to std::string_view.
template <typename... A>
std::string join(const A&... parts) {
  return paths::Join({std::string_view(parts)...}, paths::Native());
}

// Makes `link` a symbolic link to `target` (a folder when `folder`); false where the system
// does not let the test make one that it reports as a link.
bool makeLink(const std::string& target, const std::string& link, bool folder = true) {
#ifdef _WIN32
  DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged create
  if (!CreateSymbolicLinkW(Widen(link).c_str(), Widen(target).c_str(), flags)) return false;
#else
  (void)folder;
  if (::symlink(target.c_str(), link.c_str()) != 0) return false;
#endif
  auto e = StatEntry(link);
  return e.ok() && e->isLink;
}

// GTEST_SKIP returns only from the function it stands in, so the macro belongs directly in a test
// body: inside a helper the test would carry on after the skip. The optional third argument is
// makeLink's `folder`. Once one link has been made this way, the tests below use
// ASSERT_TRUE(makeLink(...)) for the next ones, because the system has then shown that it allows
// links.
#define MAKE_LINK_OR_SKIP(target, link, ...)                                              \
  if (!makeLink(target, link, ##__VA_ARGS__)) {                                            \
    GTEST_SKIP() << "this system does not let the test make a symbolic link it can see"; \
  }

using test::OutsideFolder;

// ---- link-aware tree helpers ----

TEST(LinkTreeTest, RemoveTreeRemovesLinksNotTheirTargets) {
  OutsideFolder out;
  TempDir t;
  const std::string root = t.Sub("root");
  t.WriteFile(join("root", "a", "f.txt"), "f");
  MAKE_LINK_OR_SKIP(out.dir.path(), join(root, "lnk"));
  // Links at two depths and of both kinds: a folder link in the root, another inside a subfolder,
  // and a file link. Each names something in `out`, so following one of them during the delete
  // would show in ExpectIntact.
  ASSERT_TRUE(makeLink(out.dir.Sub("sub"), join(root, "a", "lnk2")));
  ASSERT_TRUE(makeLink(out.dir.Sub("keep.txt"), join(root, "filelink"), false));

  ASSERT_TRUE(RemoveTree(root).ok());
  EXPECT_FALSE(PathExists(root));
  out.ExpectIntact();
  // A link as the path itself is removed as the link.
  MAKE_LINK_OR_SKIP(out.dir.path(), t.Sub("top"));
  ASSERT_TRUE(RemoveTree(t.Sub("top")).ok());
  EXPECT_FALSE(StatEntry(t.Sub("top")).ok());
  out.ExpectIntact();
  // A path that does not exist counts as removed. Other tests here rely on this when they clear a
  // folder that may not have been created yet.
  EXPECT_TRUE(RemoveTree(t.Sub("never-there")).ok());
}

// Checks the order and the flags the walk reports, and that the size functions built for the same
// trees treat links alike.
TEST(LinkTreeTest, WalkReportsLinksWithoutEnteringThem) {
  OutsideFolder out;
  TempDir t;
  t.WriteFile(join("b", "x.txt"), "12345");
  t.WriteFile("a.txt", "1");
  MAKE_LINK_OR_SKIP(out.dir.path(), t.Sub("c-link"));
  std::vector<std::string> seen;
  ASSERT_TRUE(WalkTree(t.path(), [&](const TreeEntry& e) {
                // Builds a label from the entry's flags: "/" for a folder, "@" for a link.
                // Returning true lets the walk go down into a folder; a callback that returns
                // false gets the top level only.
                seen.push_back(paths::Base(e.path) + (e.isDir ? "/" : "") + (e.isLink ? "@" : ""));
                return true;
              }).ok());
  // Entries come in name order, a folder before its contents. "c-link@" has no "/": a link to a
  // folder is not reported as a folder, and no name from `out` follows it.
  EXPECT_THAT(seen, ElementsAre("a.txt", "b/", "x.txt", "c-link@"));

  // The size walk counts a link by its own size, never what it points at.
  const int64_t linkSize = StatEntry(t.Sub("c-link"))->size;
  // "12345" and "1" make the 6 bytes. The link's own size depends on the system and the target's
  // path, so it is read above and not written as a number.
  EXPECT_EQ(dirSize(t.path()), 6 + linkSize);
  DirSizeResult checked = dirSizeChecked(t.path());
  EXPECT_FALSE(checked.error.has_value());
  EXPECT_EQ(checked.bytes, 6 + linkSize);
  // The two functions differ only in how they treat a missing folder here: dirSizeChecked reports
  // an error, while dirSize gives 0, which a caller cannot tell from an empty folder.
  EXPECT_TRUE(dirSizeChecked(t.Sub("missing")).error.has_value());
  EXPECT_EQ(dirSize(t.Sub("missing")), 0);
}

// One old folder with a link inside it, one link lying directly in the base and one new folder:
// only the old folder may go, and what the links point at must survive.
TEST(LinkTreeTest, OrphanCleanupLeavesLinkTargets) {
  OutsideFolder out;
  TempDir base;
  const std::string old = base.Sub("0123456789abcdef0123456789abcdef");
  base.WriteFile(join("0123456789abcdef0123456789abcdef", "part.dump"), "x");
  MAKE_LINK_OR_SKIP(out.dir.path(), join(old, "escape"));
  // Set after the folder has been filled, because adding an entry renews a folder's modification
  // time. 25 hours puts it just past the 24-hour limit passed to the cleanup.
  test::Backdate(old, 25h);
  // A link directly in the temp base is not one of our folders, whatever it points at.
  ASSERT_TRUE(makeLink(out.dir.Sub("sub"), base.Sub("linked")));
  // The link's target is made old as well, so a cleanup that judged the link by the age of its
  // target would take it for an orphan and fail the checks below.
  test::Backdate(out.dir.Sub("sub"), 25h);
  base.WriteFile(join("fresh", "x"), "x");

  // The return value is the number of folders removed: `old` counts, "linked" and "fresh" do not.
  EXPECT_EQ(cleanupOrphansIn(base.path(), 24h), 1);
  EXPECT_FALSE(PathExists(old));
  EXPECT_TRUE(StatEntry(base.Sub("linked")).ok());
  EXPECT_TRUE(PathExists(base.Sub("fresh")));
  out.ExpectIntact();
}

TEST(LinkTreeTest, FolderCopyNeverLeavesTheSource) {
  OutsideFolder out;
  TempDir src, dst;
  src.WriteFile(join("db", "toc.dat"), "toc");
  MAKE_LINK_OR_SKIP(out.dir.path(), src.Sub("zz-link"));
  (void)destinations::copyDirWithError(src.path(), dst.Sub("copy"));
  // The copy's own result is ignored above, so the test leaves open whether a link in the source
  // is an error. It fixes only what must arrive (toc.dat) and what must not (the files behind the
  // link).
  EXPECT_EQ(test::ReadFileText(dst.Sub(join("copy", "db", "toc.dat"))), "toc");
  EXPECT_FALSE(PathExists(dst.Sub(join("copy", "zz-link", "keep.txt"))));
  EXPECT_FALSE(PathExists(dst.Sub(join("copy", "zz-link", "sub", "deep.txt"))));
}

// The first argument is the folder to start from, the second the path to check below it. The cases
// cover plain, missing and linked elements, and a path that is not below the start at all.
TEST(LinkTreeTest, PathCrossesLink) {
  OutsideFolder out;
  TempDir t;
  t.WriteFile(join("real", "x"), "x");
  MAKE_LINK_OR_SKIP(out.dir.path(), t.Sub("lnk"));
  EXPECT_FALSE(PathCrossesLink(t.path(), t.Sub(join("real", "x"))));
  // Missing elements are not links, so a path that is yet to be created passes.
  EXPECT_FALSE(PathCrossesLink(t.path(), t.Sub(join("real", "missing", "y"))));
  EXPECT_FALSE(PathCrossesLink(t.path(), t.path()));
  EXPECT_TRUE(PathCrossesLink(t.path(), t.Sub(join("lnk", "keep.txt"))));
  // The last element counts too: a path that is itself a link crosses one, even though nothing is
  // looked up behind it.
  EXPECT_TRUE(PathCrossesLink(t.path(), t.Sub("lnk")));
  // Here the path is the parent of the start folder. A path that does not lie below the start is
  // answered with true, so a caller that refuses on true refuses this one as well.
  EXPECT_TRUE(PathCrossesLink(t.Sub("real"), t.path()));
}

// ---- the folder stack ----

// Gives each generation folder a marker file naming what it held before the shift.
class FolderStackTest : public ::testing::Test {
 protected:
  std::string gen(const std::string& name) { return join(dir_.path(), "days", name); }
  // The marker's text is the generation's name at this moment. Moving the folder later does not
  // change the text, which is how layout() can tell where each generation came from.
  void makeGen(const std::string& name) {
    TempDir::WriteFileAt(join(gen(name), "marker"), name);
  }
  // "1=incoming 2=1": which former generation each existing folder holds.
  std::string layout() {
    std::string s;
    // Only these fixed names are looked at, in this order. A folder under another name, such as
    // one set aside during a shift, does not show up here and needs a walk of "days" to be seen.
    for (const std::string g : {"incoming", "1", "2", "3", "4", "5", "6", "7"}) {
      if (!PathExists(gen(g))) continue;
      if (!s.empty()) s += ' ';
      const std::string m = join(gen(g), "marker");
      // A folder without a marker prints as "name=", so an emptied incoming generation reads
      // "incoming=" and a missing one does not appear.
      s += g + "=" + (PathExists(m) ? test::ReadFileText(m) : "");
    }
    return s;
  }
  TempDir dir_;
};

// Preparing creates the incoming folder when there is no stack yet. When one is left from an
// earlier run, its contents go (the marker disappears) and generation 1 stays.
TEST_F(FolderStackTest, PrepareEmptiesIncomingAndKeepsGenerations) {
  ASSERT_TRUE(StackPrepare(dir_.path()).ok());
  EXPECT_EQ(layout(), "incoming=");
  makeGen("incoming");
  makeGen("1");
  ASSERT_TRUE(StackPrepare(dir_.path()).ok());
  EXPECT_EQ(layout(), "incoming= 1=1");
}

// Runs the shift over a table of retentions and starting folders and compares the resulting
// layout.
TEST_F(FolderStackTest, Shift) {
  struct Case {
    std::optional<int64_t> retention;
    std::vector<std::string> before;
    std::string after;
  };
  // The retention is the number of generations kept, and a missing, zero or negative value acts as
  // 1. With 3 and a full stack, old 3 is dropped, 2 becomes 3, 1 becomes 2 and incoming becomes 1.
  // With 0, old 1 is dropped and incoming takes its place, while generation 2 lies beyond the
  // limit and is left alone, hence "2=2".
  const Case cases[] = {
      {3, {"incoming", "1", "2", "3"}, "1=incoming 2=1 3=2"},
      {std::nullopt, {"incoming", "1"}, "1=incoming"},
      {0, {"incoming", "1", "2"}, "1=incoming 2=2"},
      {-4, {"incoming", "1"}, "1=incoming"},
      {7, {"incoming"}, "1=incoming"},
      // A gap: the generation below it moves up, the rest stays in place.
      {3, {"incoming", "2"}, "1=incoming 3=2"},
  };
  for (const auto& c : cases) {
    // The cases share one storage folder, so each starts by clearing what the one before left. On
    // the first pass "days" does not exist, which RemoveTree accepts.
    ASSERT_TRUE(RemoveTree(join(dir_.path(), "days")).ok());
    for (const auto& g : c.before) makeGen(g);
    Status st = StackShift(dir_.path(), c.retention);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    // -99 occurs in no case, so in a failure message it stands for the missing retention.
    EXPECT_EQ(layout(), c.after) << "retention " << c.retention.value_or(-99);
  }
}

// The shift cannot finish without an incoming generation. The stack must end exactly as it began,
// so a move made before the failure has to be undone.
TEST_F(FolderStackTest, ShiftWithoutIncomingLosesNothing) {
  makeGen("1");
  makeGen("2");
  Status st = StackShift(dir_.path(), 2);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("move the new copies to generation 1: "));
  EXPECT_EQ(layout(), "1=1 2=2");
}

// A link anywhere in the stack's folders (made by anyone who can write to the share) fails
// the step: nothing is moved, deleted or written through it.
TEST_F(FolderStackTest, LinksInTheStackFoldersAreNeverFollowed) {
  // "days" replaces the whole stack folder by a link, the other three replace one generation each.
  // Retention 2 below makes generation 2 one of the folders the shift deals with.
  for (const std::string at : {"days", "incoming", "1", "2"}) {
    SCOPED_TRACE(at);
    OutsideFolder out;
    ASSERT_TRUE(RemoveTree(join(dir_.path(), "days")).ok());
    if (at != "days") {
      makeGen("incoming");
      makeGen("1");
      // For "2" there is nothing to remove, as only incoming and 1 were made; RemoveTree succeeds
      // on the missing folder and the link then takes that name.
      ASSERT_TRUE(RemoveTree(gen(at)).ok());
      MAKE_LINK_OR_SKIP(out.dir.path(), gen(at));
    } else {
      MAKE_LINK_OR_SKIP(out.dir.path(), join(dir_.path(), "days"));
    }
    Status shifted = StackShift(dir_.path(), 2);
    ASSERT_FALSE(shifted.ok());
    EXPECT_THAT(shifted.error().Message(), HasSubstr("symbolic link or junction"));
    // Preparing touches only the incoming generation.
    if (at == "days" || at == "incoming") {
      Status prepared = StackPrepare(dir_.path());
      ASSERT_FALSE(prepared.ok());
      EXPECT_THAT(prepared.error().Message(), HasSubstr("symbolic link or junction"));
    }
    // Discarding must not go through the link either. It returns nothing to check, so the proof is
    // the outside folder and the link itself, which is still in place at the end even where it
    // stands for incoming.
    StackDiscard(dir_.path());
    out.ExpectIntact();
    // Had "days" been followed, the shift or the preparation would have created these generation
    // folders in the outside folder.
    EXPECT_FALSE(PathExists(out.dir.Sub("1")));
    EXPECT_FALSE(PathExists(out.dir.Sub("incoming")));
    EXPECT_TRUE(StatEntry(at == "days" ? join(dir_.path(), "days") : gen(at))->isLink);
  }
}

// Passes renames on to the real folder except for the third call, which fails without moving
// anything. The count lives across calls, so a test must first call this with a null root to set
// it back to 0. Calls after the third work again, so an undo that uses the same hook can succeed.
Status failSecondMove(const DirHandle* root, const std::string& from, const std::string& to) {
  static int calls = 0;
  if (root == nullptr) {  // reset
    calls = 0;
    return OkStatus();
  }
  if (++calls == 3) return Error("rename " + from + " " + to + ": injected failure");
  return root->Rename(from, to);
}

// The oldest generation is set aside, not deleted, until every move worked: a failed move
// puts everything back and loses no generation.
TEST_F(FolderStackTest, FailedMoveLosesNoGeneration) {
  for (const auto& g : {"incoming", "1", "2", "3"}) makeGen(g);
  (void)failSecondMove(nullptr, "", "");
  stackRenameForTest = [](const DirHandle& root, const std::string& from, const std::string& to) {
    return failSecondMove(&root, from, to);
  };
  // With retention 3 and a full stack the first move sets generation 3 aside, the second is 2 -> 3
  // and the third, 1 -> 2, fails. The error text checked below names that step.
  Status st = StackShift(dir_.path(), 3);
  // The hook is global and is cleared before the first ASSERT: a failing ASSERT leaves the test at
  // once, and the hook would stay active for later tests.
  stackRenameForTest = nullptr;
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), HasSubstr("shift generation 1 -> 2: "));
  EXPECT_EQ(layout(), "incoming=incoming 1=1 2=2 3=3");
  // A later shift works and leaves nothing set aside.
  ASSERT_TRUE(StackShift(dir_.path(), 3).ok());
  EXPECT_EQ(layout(), "1=incoming 2=1 3=2");
  std::vector<std::string> names;
  // Returning false keeps the walk at the top level of "days". This lists the real folder names,
  // so a leftover set-aside folder would be seen, which layout() would miss.
  ASSERT_TRUE(WalkTree(join(dir_.path(), "days"), [&](const TreeEntry& e) {
                names.push_back(paths::Base(e.path));
                return false;
              }).ok());
  EXPECT_THAT(names, ElementsAre("1", "2", "3"));
}

// Discarding can be repeated: the second call finds no incoming folder and changes nothing.
TEST_F(FolderStackTest, DiscardRemovesIncomingOnly) {
  makeGen("incoming");
  makeGen("1");
  StackDiscard(dir_.path());
  EXPECT_EQ(layout(), "1=1");
  StackDiscard(dir_.path());  // nothing to remove
  EXPECT_EQ(layout(), "1=1");
}

// ---- closing work ----

AgentReportItem result(const std::string& db, const std::string& status,
                       std::optional<std::string> path = std::nullopt) {
  AgentReportItem r;
  r.DatabaseName = db;
  r.Status = status;
  r.FilePath = std::move(path);
  // A size goes with a path only, so a result without a file carries neither.
  if (r.FilePath) r.FileSizeBytes = 10;
  // Each status other than "success" gets a message that names its database, which lets a test see
  // that a message was passed on and not replaced.
  if (status != "success") r.ErrorMessage = db + " broke";
  return r;
}

// Runs the closing work with a real APIClient over a fake transport, so the tests can check both
// the folders on disk and the JSON that was sent. Members are constructed in the order they are
// declared, and that order matters: data_ comes before programData_, which takes its path, and
// transport_ before client_, which is built with it.
class ClosingWorkTest : public ::testing::Test {
 protected:
  ClosingWorkTest() : client_("https://srv", "key", transport_) {}

  // The bodies sent to the report address, parsed, in the order they were sent; the tests index
  // into this list to check that order.
  std::vector<nlohmann::json> reports() {
    std::vector<nlohmann::json> out;
    for (const auto& r : transport_->SentTo("/api/agent/report")) {
      out.push_back(nlohmann::json::parse(*r.body));
    }
    return out;
  }
  // A task with two runs (db1 = 101, db2 = 102) on a local storage at root_. `layout` chooses the
  // closing work: "stack" shifts generations, "dated" goes by the RotationDelete list.
  Task folderTask(const std::string& layout) {
    Task t;
    t.TaskID = 7;
    t.StorageLayout = layout;
    t.RunIDs = {{"db1", 101}, {"db2", 102}};
    t.Destination.Kind = "local";
    t.Destination.UNCPath = root_.path();
    return t;
  }
  std::string incoming(const std::string& name) {
    return join(root_.path(), "days", "incoming", name);
  }

  TempDir root_;
  // Reports go straight to the server only while no queued report waits: a queue of this
  // test's own, not one another program left behind.
  TempDir data_;
  test::ScopedEnv programData_{"ProgramData", data_.path()};
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  Env env() { return test::ClientEnv(client_, log_, clock_); }

  APIClient client_;
  RecordingLog log_;
  FakeClock clock_;
};

TEST_F(ClosingWorkTest, StackShiftReportsHeldResultsInGenerationOne) {
  Task task = folderTask("stack");
  // Room for more than one generation, so the former generation 1 moves to 2 and is not dropped.
  task.RetentionDays = 3;
  TempDir::WriteFileAt(incoming("db1.dump"), "new");
  TempDir::WriteFileAt(join(root_.path(), "days", "1", "db1.dump"), "old");
  const std::vector<AgentReportItem> held = {result("db1", "success", incoming("db1.dump")),
                                             result("db2", "failed")};
  // The held results still name files in incoming. The reports go out after the shift, so db1's
  // path has to change from days/incoming/db1.dump to days/1/db1.dump before it is sent.
  completeTaskRotation(env(), "", held, task);

  auto rs = reports();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0]["results"][0]["file_path"],
            join(root_.path(), "days", "1", "db1.dump"));
  EXPECT_EQ(rs[0]["stack_shifted"], true);
  EXPECT_EQ(rs[1]["results"][0]["status"], "failed");
  EXPECT_EQ(rs[1]["results"][0]["error_message"], "db2 broke");
  // The flag tells that the task's generations moved, not that this database was copied: db2
  // failed and carries it too.
  EXPECT_EQ(rs[1]["stack_shifted"], true);
  EXPECT_EQ(rs[0]["run_ids"]["db1"], 101);
  // Then the rotation report.
  EXPECT_TRUE(rs[2]["results"].empty());
  EXPECT_FALSE(rs[2].contains("stack_shifted"));
  EXPECT_EQ(test::ReadFileText(join(root_.path(), "days", "1", "db1.dump")), "new");
  EXPECT_EQ(test::ReadFileText(join(root_.path(), "days", "2", "db1.dump")), "old");
}

// When no result is a success there is nothing worth a generation: the shift is left out, the
// partial incoming copy is removed, and the held failures are still reported ahead of the rotation
// report.
TEST_F(ClosingWorkTest, NoSuccessDiscardsIncomingAndKeepsGenerations) {
  Task task = folderTask("stack");
  TempDir::WriteFileAt(incoming("db1.dump"), "partial");
  TempDir::WriteFileAt(join(root_.path(), "days", "1", "db1.dump"), "old");
  completeTaskRotation(env(), "", {result("db1", "failed"), result("db2", "failed")}, task);
  EXPECT_TRUE(log_.Contains("  task 7: no successful copy - stack generations left as they were"));
  EXPECT_FALSE(PathExists(join(root_.path(), "days", "incoming")));
  EXPECT_EQ(test::ReadFileText(join(root_.path(), "days", "1", "db1.dump")), "old");
  auto rs = reports();
  ASSERT_EQ(rs.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rs[i]["results"][0]["status"], "failed");
    // The key is absent and not false when no shift took place.
    EXPECT_FALSE(rs[i].contains("stack_shifted"));
  }
}

TEST_F(ClosingWorkTest, FailedShiftTurnsSuccessesIntoFailures) {
  Task task = folderTask("stack");
  // The copy claims success, but its incoming generation is gone.
  TempDir::WriteFileAt(join(root_.path(), "days", "1", "db1.dump"), "old");
  completeTaskRotation(
      env(), "", {result("db1", "success", incoming("db1.dump")), result("db2", "failed")}, task);
  EXPECT_TRUE(log_.Contains("  stack shift failed for task 7: move the new copies to generation 1: "));
  auto rs = reports();
  ASSERT_EQ(rs.size(), 3u);
  const auto& first = rs[0]["results"][0];
  // A success whose shift failed must not name a file, since the copy never reached generation 1.
  // Its path and size are dropped and the reason becomes the error message; db2, which had already
  // failed, keeps its own message.
  EXPECT_EQ(first["status"], "failed");
  EXPECT_FALSE(first.contains("file_path"));
  EXPECT_FALSE(first.contains("file_size_bytes"));
  EXPECT_THAT(first["error_message"].get<std::string>(),
              ::testing::StartsWith("Dump succeeded, but shifting the stack generations failed: "
                                    "move the new copies to generation 1: "));
  EXPECT_EQ(rs[1]["results"][0]["error_message"], "db2 broke");
  EXPECT_FALSE(rs[0].contains("stack_shifted"));
  EXPECT_EQ(test::ReadFileText(join(root_.path(), "days", "1", "db1.dump")), "old");
}

// One list mixes candidates that must be deleted with ones that must be refused. The run IDs in
// the report show which were accepted, the folders show what really happened.
TEST_F(ClosingWorkTest, RotationDeletesInsideTheStorageOnly) {
  OutsideFolder out;
  Task task = folderTask("dated");
  const std::string staging = root_.Sub("staging-x");  // stands for a staging folder
  root_.WriteFile(join("staging-x", "f"), "x");
  const std::string file = root_.WriteFile("old1.dump", "1");
  root_.WriteFile("old1.dump.err.log", "e");
  root_.WriteFile(join("dir-dump", "toc.dat"), "t");
  root_.WriteFile(join("dir-dump", "sub", "1.dat"), "t");
  // Links are optional here: without them the test still runs the plain path cases and expects the
  // shorter list of IDs at the end.
  const bool links = makeLink(out.dir.path(), root_.Sub("linked"));
  if (links) {
    ASSERT_TRUE(makeLink(out.dir.Sub("sub"), root_.Sub("as-link")));
  }
  // 1 is a file whose .err.log goes with it, 2 no longer exists and still counts as deleted, and 5
  // is a folder removed with its contents. 3 lies outside, 4 leaves the storage through ".." and 6
  // is the storage root itself: all three are refused.
  task.RotationDelete = {
      {1, file},
      {2, root_.Sub("already-gone.dump")},
      {3, out.dir.Sub("keep.txt")},
      {4, root_.Sub(join("..", "elsewhere.dump"))},
      {5, root_.Sub("dir-dump")},
      {6, root_.path()},
  };
  if (links) {
    // 7 reaches its file through a link and is refused. 8 is a link as the last element: the link
    // itself is deleted and reported, its target stays.
    task.RotationDelete.push_back({7, root_.Sub(join("linked", "keep.txt"))});
    task.RotationDelete.push_back({8, root_.Sub("as-link")});
    // The kernel follows the link before it applies "..": this names the outside keep.txt
    // although the cleaned text lies inside the storage.
    ASSERT_TRUE(makeLink(out.dir.Sub("sub"), root_.Sub("lnk")));
    const char sep = paths::Separator(paths::Native());
    // The path is put together by hand so that no path helper can tidy the ".." away before the
    // code under test sees it.
    task.RotationDelete.push_back(
        {9, root_.path() + sep + "lnk" + sep + ".." + sep + "keep.txt"});
  }
  // Elements that are no names, and the root itself in other spellings.
  const char sep = paths::Separator(paths::Native());
  root_.WriteFile("kept.dump", "k");
  for (const std::string& odd : {root_.path() + sep + "." + sep + "kept.dump",
                                 root_.path() + sep + sep + "kept.dump",
                                 root_.path() + sep + "kept.dump" + sep,
                                 root_.path() + sep + ".", root_.path() + sep}) {
    // The five spellings share ID 10, so its absence from the deleted list shows that all of them
    // were refused.
    task.RotationDelete.push_back({10, odd});
  }
  completeTaskRotation(env(), staging, {}, task);

  EXPECT_FALSE(PathExists(file));
  EXPECT_FALSE(PathExists(file + ".err.log"));
  EXPECT_FALSE(PathExists(root_.Sub("dir-dump")));
  EXPECT_FALSE(PathExists(staging));
  EXPECT_TRUE(PathExists(root_.path()));
  EXPECT_TRUE(PathExists(root_.Sub("kept.dump")));
  out.ExpectIntact();
  EXPECT_TRUE(log_.Contains("Refusing to delete " + Quote(out.dir.Sub("keep.txt")) +
                            ": it is outside the storage root " + Quote(root_.path())));
  auto rs = reports();
  ASSERT_EQ(rs.size(), 1u);
  std::vector<int64_t> deleted = rs[0]["deleted_run_ids"];
  if (links) {
    EXPECT_THAT(deleted, ElementsAre(1, 2, 5, 8));
    EXPECT_FALSE(StatEntry(root_.Sub("as-link")).ok());
  } else {
    EXPECT_THAT(deleted, ElementsAre(1, 2, 5));
  }
  EXPECT_EQ(rs[0]["run_ids"]["db2"], 102);
  EXPECT_TRUE(rs[0]["results"].empty());
}

// On a case-sensitive folder "STORE" is not "store": a candidate in the twin folder is
// outside the storage whatever an upper-cased comparison of the texts says, and neither
// the file it names nor the storage's file of the same name is deleted.
TEST_F(ClosingWorkTest, CaseTwinOfTheStorageIsOutside) {
  // The two folders differ in case only, and the names in them are chosen so that either kind of
  // mix-up shows. secret.txt exists in both with different text, so deleting the wrong one is
  // noticed. only-there.txt is missing from `store`: looked up there by mistake it would count as
  // already gone, and its ID would turn up in the report.
  TempDir parent;
  const std::string store = parent.Sub("store"), twin = parent.Sub("STORE");
  ASSERT_TRUE(CreateDirs(store).ok());
  if (!test::MakeExactCaseFolder(twin)) GTEST_SKIP() << "no case-sensitive folders here";
  TempDir::WriteFileAt(join(store, "secret.txt"), "inside");
  TempDir::WriteFileAt(join(twin, "secret.txt"), "outside");
  TempDir::WriteFileAt(join(twin, "only-there.txt"), "outside");
  Task task = folderTask("dated");
  task.Destination.UNCPath = store;
  task.RotationDelete = {{1, join(twin, "secret.txt")}, {2, join(twin, "only-there.txt")}};
  completeTaskRotation(env(), "", {}, task);
  EXPECT_EQ(test::ReadFileText(join(twin, "secret.txt")), "outside");
  EXPECT_EQ(test::ReadFileText(join(twin, "only-there.txt")), "outside");
  EXPECT_EQ(test::ReadFileText(join(store, "secret.txt")), "inside");
  auto rs = reports();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0]["deleted_run_ids"].empty());
}

// Remote candidates are judged on their text: "." would purge the whole storage.
TEST_F(ClosingWorkTest, RemoteCandidatesThatAreNoPlainPathAreRefused) {
  Task task = folderTask("dated");
  task.Destination.Kind = "webdav";
  task.Destination.WebDAVURL = "http://127.0.0.1:9/";  // never reached
  // Dot elements, doubled or trailing separators, ".." at the start and in the middle, and
  // absolute paths in both styles. Even "db1/../x", which would end up inside the storage, is
  // refused and not cleaned up.
  const std::vector<std::string> odd = {".", "./", "db1/./x.dump", "db1//x.dump", "db1/",
                                        "..", "db1/../x", "", " . ", "/x", "C:\\x"};
  for (size_t i = 0; i < odd.size(); ++i) task.RotationDelete.push_back({int64_t(i), odd[i]});
  completeTaskRotation(env(), "", {}, task);
  for (const std::string& p : odd) {
    EXPECT_TRUE(log_.Contains("Refusing to delete " + Quote(p) +
                              ": not a path inside the storage"))
        << p;
  }
  // This message would mean that a candidate had got past the check and a delete had been tried.
  EXPECT_FALSE(log_.Contains("Failed to delete"));
  auto rs = reports();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0]["deleted_run_ids"].empty());
}

// With targets set, the rotation report is sent once per target with that target's own run IDs,
// even if there is nothing to delete.
TEST_F(ClosingWorkTest, NothingListedStillSendsOneReportPerStorage) {
  Task task = folderTask("dated");
  task.Targets.resize(2);
  for (int i = 0; i < 2; ++i) {
    task.Targets[i].DestinationID = 30 + i;
    task.Targets[i].Destination = task.Destination;
    task.Targets[i].ResolvedPath = root_.path();
    task.Targets[i].RunIDs = {{"db1", 200 + i}};
  }
  const std::string staging = root_.Sub("stage");
  root_.WriteFile(join("stage", "x"), "x");
  transport_->SetHandler([&](const test::SentRequest&) {
    // The staging folder goes only after every storage's report.
    EXPECT_TRUE(PathExists(staging));
    return HttpResponse{200, ""};
  });
  completeTaskRotation(env(), staging, {}, task);
  auto rs = reports();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0]["run_ids"]["db1"], 200);
  EXPECT_EQ(rs[1]["run_ids"]["db1"], 201);
  // An empty array and not null or a missing key: the report says outright that nothing was
  // deleted.
  EXPECT_EQ(rs[1]["deleted_run_ids"], nlohmann::json::array());
  EXPECT_FALSE(PathExists(staging));
}

// A clock whose every reading moves it on, standing in for slow deletions.
class SteppingClock : public FakeClock {
 public:
  // Moves on before reading, so two readings in a row are always 7 seconds apart.
  TimePoint Now() override {
    Advance(7s);
    return FakeClock::Now();
  }
};

// Checks that heartbeats follow the time that has passed and not the number of candidates.
TEST_F(ClosingWorkTest, LongRotationPostsHeartbeatsEveryTwentySeconds) {
  std::vector<RotationCandidate> list;
  for (int i = 0; i < 9; ++i) list.push_back({i, root_.Sub("gone" + std::to_string(i))});
  list.insert(list.begin() + 1, {99, "/elsewhere/x"});  // refused: no heartbeat step
  SteppingClock clock;
  auto deleted = deleteRotationCandidates(test::ClientEnv(client_, log_, clock), 42, false,
                                          root_.path(), list, protocol::Destination{});
  // None of the nine files exists, and missing files count as deleted, so only the refused
  // candidate 99 is left out.
  EXPECT_EQ(deleted.size(), 9u);
  auto hbs = transport_->SentTo("/api/agent/heartbeat");
  // The clock gains 7 seconds per reading, so the 20 seconds are over at the third reading after a
  // heartbeat (21 s). Three heartbeats for nine accepted candidates fit one reading for each:
  // after the third, sixth and ninth.
  ASSERT_EQ(hbs.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(*hbs[0].body)["current_activity"],
            "Rotating old backups (task 42)");
}

// Four former storages, of which only one leads to a report: `empty` lists nothing, `unknown` has
// a kind that is not supported, `reachable` has one good and one outside candidate, and `allFail`
// has only an outside one.
TEST_F(ClosingWorkTest, FormerStorages) {
  Task task = folderTask("dated");
  task.TaskID = 5;
  TempDir former;
  const std::string old = former.WriteFile("old.dump", "o");
  protocol::Target empty;
  empty.DestinationID = 8;
  empty.Destination = task.Destination;
  protocol::Target unknown = empty;
  unknown.DestinationID = 9;
  unknown.Destination.Kind = "tape";
  // This names the same file as `reachable` does. If the unsupported storage were worked on as a
  // folder, the file would be gone early and a second report would appear.
  unknown.RotationDelete = {{1, old}};
  protocol::Target reachable = empty;
  reachable.DestinationID = 10;
  reachable.Destination.UNCPath = former.path();
  reachable.RotationDelete = {{301, old}, {302, former.Sub(join("..", "x"))}};
  protocol::Target allFail = reachable;
  allFail.DestinationID = 11;
  allFail.RotationDelete = {{303, "/elsewhere/x"}};
  task.CleanupTargets = {empty, unknown, reachable, allFail};

  rotateFormerStorages(env(), task);
  EXPECT_FALSE(PathExists(old));
  EXPECT_TRUE(log_.Contains("Task 5: 1 old copies deleted in former storage 10"));
  auto rs = reports();
  ASSERT_EQ(rs.size(), 1u);
  // 302 leaves the former storage through ".." and is missing here: a refused candidate does not
  // hold back the report for the one that was deleted.
  EXPECT_EQ(rs[0]["deleted_run_ids"], nlohmann::json::array({301}));
  // A former storage takes no part in the current runs, so its report names none; null and empty
  // are both accepted.
  EXPECT_TRUE(rs[0]["run_ids"].is_null() || rs[0]["run_ids"].empty());
}

}  // namespace
}  // namespace cvagent::tasks
