// The link-aware tree helpers against real files and real symbolic links.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/fs_tree_detail.h"
#include "common/paths.h"
#include "support/swap_hook.h"
#include "support/temp_dir.h"

namespace cvagent {
namespace {

using test::TempDir;
using ::testing::HasSubstr;

std::string join(const std::string& a, const std::string& b) { return a + "/" + b; }

// The link stores the target text as given, so it may dangle or be relative. symlink refuses a
// name already in use, so each caller needs a free one. A failed assert here marks the test as
// failed but returns only from this helper; the caller carries on.
void makeLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

using test::OutsideFolder;
using test::SwapHook;

TEST(FsTreeTest, AFolderSwappedMidDeleteIsNeverFollowed) {
  enum Swap { kDirLink, kFileLink, kOtherFolder };
  struct Case {
    std::string swapped;  // below the tree's top; "" for the top itself
    Swap by;
  };
  // One case for each depth with a folder link, from the top down to the deepest folder, then a/b
  // again with a file link and with a real folder. The last one matters because a check for links
  // alone would not notice it.
  const std::vector<Case> cases = {
      {"", kDirLink},      {"a", kDirLink},    {"a/b", kDirLink},
      {"a/b/c", kDirLink}, {"a/b", kFileLink}, {"a/b", kOtherFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("swapped: " + c.swapped + " by " + std::to_string(c.by));
    OutsideFolder out;
    TempDir t;
    const std::string top = t.Sub("tree");
    t.WriteFile("tree/a/b/c/f.txt", "f");
    t.WriteFile("tree/a/b/g.txt", "g");
    t.WriteFile("tree/y/h.txt", "h");
    t.WriteFile("tree/z.txt", "z");
    // A folder that was never part of the tree, moved in at the last moment.
    const std::string stranger = t.WriteFile("stranger/own.txt", "own");
    // An empty name must not go through join, which would give the top a trailing separator. "a/b"
    // gives top + "/a/b".
    const std::string victim = c.swapped.empty() ? top : join(top, c.swapped);
    // The hook has to be in place before RemoveTree starts. The swap renames the listed folder
    // away, so its name stays in the tree while another object answers to it. An assert in the
    // lambda ends only the lambda.
    SwapHook hook(victim, [&] {
      ASSERT_EQ(::rename(victim.c_str(), t.Sub("moved-away").c_str()), 0);
      if (c.by == kOtherFolder) {
        ASSERT_EQ(::rename(t.Sub("stranger").c_str(), victim.c_str()), 0);
      } else {
        makeLink(c.by == kFileLink ? out.dir.Sub("keep.txt") : out.dir.path(), victim);
      }
    });

    Status st = RemoveTree(top);
    // Without this check a hook that never ran would leave a plain delete, and the rest would say
    // nothing about swaps.
    ASSERT_TRUE(hook.fired());
    out.ExpectIntact();
    ASSERT_FALSE(st) << "the swapped folder is left, and the delete says so";
    EXPECT_THAT(st.error().Message(), HasSubstr("remove " + victim + ": "));
    if (c.by == kOtherFolder) {
      EXPECT_EQ(test::ReadFileText(join(victim, "own.txt")), "own");
    }
    // With the top itself swapped, y and z.txt have left along with it to moved-away, so their
    // absence would prove nothing about the walk.
    if (!c.swapped.empty()) {
      // The walk went on past the failure.
      EXPECT_FALSE(PathExists(t.Sub("tree/y")));
      EXPECT_FALSE(PathExists(t.Sub("tree/z.txt")));
    }
    // The swapped-in entry is inside the tree now: a second run removes it (a link as a link).
    EXPECT_TRUE(RemoveTree(top));
    EXPECT_FALSE(PathExists(top));
    EXPECT_FALSE(StatEntry(victim).ok());
    out.ExpectIntact();
  }
}

TEST(FsTreeTest, LinksInTheTreeAreRemovedAsLinks) {
  OutsideFolder out;
  TempDir t;
  const std::string top = t.Sub("tree");
  t.WriteFile("tree/a/f.txt", "f");
  makeLink(out.dir.path(), t.Sub("tree/dirlink"));
  makeLink(out.dir.Sub("sub"), t.Sub("tree/a/dirlink2"));
  makeLink(out.dir.Sub("keep.txt"), t.Sub("tree/a/filelink"));
  // The target does not exist, so a delete that looked at the target instead of the link would
  // take this entry for a missing one and leave the folder non-empty.
  makeLink("/nowhere/at/all", t.Sub("tree/dangling"));
  // Following this link leads back into tree/a, so a walk that did so would go round in circles.
  makeLink(".", t.Sub("tree/a/self"));
  ASSERT_TRUE(RemoveTree(top));
  EXPECT_FALSE(StatEntry(top).ok());
  out.ExpectIntact();

  // The top path itself a link, with and without a trailing separator: the link goes.
  for (const std::string& spelled : {t.Sub("top-link"), t.Sub("top-link") + "/"}) {
    // Each round needs a fresh link, since the round before has removed it. The spelling with "/"
    // is the harder one: the kernel resolves a link followed by a separator to the folder it
    // points to.
    makeLink(out.dir.path(), t.Sub("top-link"));
    ASSERT_TRUE(RemoveTree(spelled)) << spelled;
    EXPECT_FALSE(StatEntry(t.Sub("top-link")).ok()) << spelled;
    out.ExpectIntact();
  }
  makeLink(out.dir.Sub("keep.txt"), t.Sub("file-link"));
  ASSERT_TRUE(RemoveTree(t.Sub("file-link")));
  EXPECT_FALSE(StatEntry(t.Sub("file-link")).ok());
  out.ExpectIntact();

  // A path that is not there counts as deleted, even when its parent folders are missing too.
  EXPECT_TRUE(RemoveTree(t.Sub("never-there")));
  EXPECT_TRUE(RemoveTree(t.Sub("never/there/either")));
  // Both spellings lead to the temp folder if cleaned as text, so accepting them would delete a
  // folder the last element does not name. The check after the loop shows it is still there.
  for (const std::string& odd : {t.path() + "/x/..", t.path() + "/."}) {
    Status st = RemoveTree(odd);
    ASSERT_FALSE(st) << odd;
    EXPECT_THAT(st.error().Message(), HasSubstr("refusing"));
  }
  EXPECT_TRUE(PathExists(t.path()));
}

// Deeper than any path the system takes as text: only a walk by handle reaches the bottom.
TEST(FsTreeTest, TreesDeeperThanThePathLimitAreRemoved) {
  OutsideFolder out;
  TempDir t;
  // The name has 47 characters, so each level adds 48 with its separator. From a 20-character temp
  // path and a PATH_MAX of 4096, the loop stops after 171 levels, the first length not below 8192.
  const std::string name = "folder-" + std::string(40, 'd');
  int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  size_t length = t.path().size();
  int levels = 0;
  for (; length < 2 * PATH_MAX; ++levels, length += name.size() + 1) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
    // The next folder is opened relative to the current one before that one is closed. Only short
    // names reach the kernel, and one descriptor is carried from level to level.
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  // The link sits in the deepest folder, so only a walk that gets to the bottom can be tempted by
  // it.
  ASSERT_EQ(::symlinkat(out.dir.path().c_str(), fd, "escape"), 0);
  ::close(fd);

  int seen = 0;
  bool sawBottom = false;
  ASSERT_TRUE(WalkTree(t.Sub(name), [&](const TreeEntry& e) {
    seen += e.isDir ? 1 : 0;
    sawBottom = sawBottom || paths::Base(e.path) == "bottom.txt";
    EXPECT_NE(paths::Base(e.path), "keep.txt") << "the walk followed the link";
    return true;
  }));
  // The folder the walk starts from is not reported, hence one less than the levels made. The link
  // to a folder must not count as a folder either, or the sum would be one too high.
  EXPECT_EQ(seen, levels - 1);
  EXPECT_TRUE(sawBottom);

  ASSERT_TRUE(RemoveTree(t.Sub(name)));
  EXPECT_FALSE(PathExists(t.Sub(name)));
  out.ExpectIntact();
}

TEST(FsTreeTest, CheckNoLinkBelowReadsTheRawPath) {
  TempDir t;
  // outside/inner is where "lnk" leads; "lnk/../secret.txt" is outside/secret.txt to the
  // kernel, and store/secret.txt to a lexical clean.
  t.WriteFile("outside/secret.txt", "secret");
  t.WriteFile("outside/inner/keep.txt", "keep");
  t.WriteFile("store/real/x", "x");
  t.WriteFile("store/secret.txt", "mine");
  makeLink(t.Sub("outside/inner"), t.Sub("store/lnk"));
  makeLink(t.Sub("outside/secret.txt"), t.Sub("store/real/flink"));
  makeLink(t.Sub("store"), t.Sub("store-link"));
  const std::string root = t.Sub("store");

  enum Want { kOk, kLink, kDots, kOutside };
  struct Case {
    std::string root;
    std::string path;
    Want want;
    std::string link = {};  // the element named as the link
  };
  // The text is judged before the disk: "lnk/../secret.txt" is refused for its dots, not for the
  // link. Where links count, the first one on the way is named, even if nothing exists below it.
  // root + "x/real" shares the root's characters but not its last element, so it lies outside.
  const std::vector<Case> cases = {
      {root, root + "/real/x", kOk},
      {root, root + "/real/missing/y", kOk},
      {root, root + "/real/x/below", kOk},  // under a file: cannot exist
      {root, root, kOk},
      {root + "/", root + "/real/x", kOk},
      {t.Sub("store-link"), t.Sub("store-link/real/x"), kOk},  // the root may be a link
      {root, root + "/lnk", kLink, root + "/lnk"},
      {root, root + "/lnk/keep.txt", kLink, root + "/lnk"},
      {root, root + "/lnk/missing/deeper", kLink, root + "/lnk"},
      {root, root + "/real/flink", kLink, root + "/real/flink"},
      {root, root + "/lnk/../secret.txt", kDots},
      {root, root + "/real/../secret.txt", kDots},
      {root, root + "/real/..", kDots},
      {root, root + "/./real/x", kDots},
      {root, root + "//real/x", kDots},
      {root, root + "/real/", kDots},
      {root, root + "/.", kDots},
      {root, t.Sub("outside/secret.txt"), kOutside},
      {root, t.Sub("store-link/real/x"), kOutside},
      {root, t.path(), kOutside},
      {root, root + "x/real", kOutside},
      {root, "store/real/x", kOutside},  // relative against an absolute root
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status st = CheckNoLinkBelow(c.root, c.path);
    // PathCrossesLink answers true for every refusal, not just for links: "real/.." and a path
    // outside the root count as crossing too.
    EXPECT_EQ(PathCrossesLink(c.root, c.path), !st.ok());
    if (c.want == kOk) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    // From here on a refusal is expected. The full message is compared, so a path refused for the
    // wrong reason fails the test.
    ASSERT_FALSE(st);
    const std::string& msg = st.error().Message();
    switch (c.want) {
      case kLink:
        EXPECT_EQ(msg, c.link + " is a symbolic link or junction; refusing to follow it");
        break;
      case kDots:
        EXPECT_EQ(msg, c.path + " holds an empty, \".\" or \"..\" element; refusing to use it");
        break;
      default:
        EXPECT_EQ(msg, c.path + " is not inside " + c.root);
    }
  }
  EXPECT_EQ(test::ReadFileText(t.Sub("outside/secret.txt")), "secret");
}

}  // namespace
}  // namespace cvagent
