// The guards that decide whether a path from the server may be written or deleted, and the
// stack's path rewriting.

#include <gtest/gtest.h>

#include <string>

#include "common/paths.h"
#include "tasks/storage.h"

namespace cvagent::tasks {
namespace {

using paths::Flavor;

// One verdict of the guard; the flavor is part of the case, so Windows rules are checked on Linux
// as well.
struct InsideCase {
  Flavor flavor;
  std::string root;
  std::string path;
  bool inside;
};

// Fixed verdicts for the path guard, including ones where it must accept, which generated inputs
// cannot judge.
TEST(GuardsTest, PathInsideRoot) {
  // An empty root or path is refused, and so is the root itself: only something below it may pass.
  // When a row is added, the path should differ from the root in the one point it tests, or
  // another rule may decide the verdict.
  const InsideCase cases[] = {
      {Flavor::kWindows, R"(\\srv\Backup)", R"(\\SRV\backup\db1\x.dump)", true},
      {Flavor::kWindows, R"(\\srv\Backup)", R"(\\srv\Backup)", false},
      {Flavor::kWindows, R"(D:\Backup)", R"(D:\Backup\..\Other\x.dump)", false},
      {Flavor::kWindows, "", R"(D:\Backup\x)", false},
      {Flavor::kWindows, R"(D:\Backup)", "", false},
      {Flavor::kWindows, R"(D:\backups)", R"(D:\other\old.dump)", false},
      {Flavor::kWindows, R"(D:\Backup)", R"(D:\Backup\db1\x.dump)", true},
      {Flavor::kWindows, R"(D:\Backup\)", R"(d:/backup/x)", true},
      {Flavor::kWindows, R"(D:\Backup)", R"(D:\Backupx\y)", false},
      {Flavor::kWindows, R"(D:\Backup)", R"(E:\Backup\x)", false},
      {Flavor::kWindows, R"(D:\Backup)", R"(\Backup\x)", false},
      {Flavor::kWindows, R"(D:\)", R"(D:\x)", true},
      {Flavor::kWindows, R"(D:\)", R"(D:\)", false},
      // Windows drops trailing dots and blanks: these all open the root itself.
      {Flavor::kWindows, R"(D:\Backup)", R"(D:\Backup\...)", false},
      {Flavor::kWindows, R"(D:\Backup)", "D:\\Backup\\ ", false},
      {Flavor::kWindows, R"(D:\Backup)", R"(D:\Backup\. .)", false},
      {Flavor::kWindows, R"(D:\Backup)", R"(D:\Backup\.. )", false},
      {Flavor::kWindows, R"(D:\Backup)", R"(D:\Backup\...\..\x)", true},  // ".." comes first
      {Flavor::kWindows, R"(D:\Backup)", R"(D:\Backup\x.\.)", false},
      {Flavor::kWindows, R"(D:\Backup.\)", R"(D:\Backup\x)", false},
      {Flavor::kWindows, R"(\\?\D:\Backup)", R"(\\?\D:\Backup\x)", false},
      {Flavor::kWindows, R"(::$DATA)", R"(::$DATA\x)", false},
      // The last element loses its trailing dots and stays inside; a folder with them is
      // not guessed at.
      {Flavor::kWindows, R"(D:\Backup)", R"(D:\Backup\x.dump.)", true},
      {Flavor::kWindows, R"(D:\Backup)", R"(D:\Backup\x \y)", false},
      {Flavor::kWindows, R"(D:\Backup.)", R"(D:\Backup\x)", true},
      // A stream name after a colon.
      {Flavor::kWindows, R"(D:\Backup)", R"(D:\Backup\x::$DATA)", false},
      {Flavor::kWindows, R"(D:\Backup)", R"(D:\Backup\..:$I30:$INDEX_ALLOCATION\x)", false},
      // Windows' ordinal upper-case fold, not a lower-casing that joins İ and ı.
      {Flavor::kWindows, "D:\\\xC4\xB0", "D:\\\xC4\xB1\\x", false},
      {Flavor::kWindows, "D:\\\xC4\xB0", "D:\\i\\x", false},
      {Flavor::kWindows, "D:\\I", "D:\\\xC4\xB1\\x", false},
      {Flavor::kWindows, "D:\\I", "D:\\i\\x", true},
      {Flavor::kWindows, "D:\\\xC3\x84rzte", "D:\\\xC3\xA4RZTE\\x", true},
      {Flavor::kWindows, "D:\\\xD0\x94", "D:\\\xD0\xB4\\x", true},
      // An over-long 'a' must not pass for 'A'.
      {Flavor::kWindows, "D:\\A", "D:\\\xC1\xA1\\x", false},
      {Flavor::kWindows, R"(..\b)", R"(..\b\..\..\x)", false},
      {Flavor::kPosix, "/backup", "/backup/db1/x.dump", true},
      {Flavor::kPosix, "/backup", "/Backup/x", false},
      {Flavor::kPosix, "/backup", "/backup", false},
      {Flavor::kPosix, "/backup", "/backup/../etc/passwd", false},
      {Flavor::kPosix, "/backup/", "/backup//x/./y", true},
      {Flavor::kPosix, "/backup", "backup/x", false},
      {Flavor::kPosix, "/backup", "/backupx", false},
      {Flavor::kPosix, "/backup", "/backup/...", true},
  };
  // Expectations rather than assertions, so one wrong verdict does not hide those after it.
  for (const auto& c : cases) {
    EXPECT_EQ(pathInsideRoot(c.root, c.path, c.flavor), c.inside)
        << (c.flavor == Flavor::kWindows ? "windows " : "posix ") << c.root << " | " << c.path;
  }
}

// This guard takes no flavor: backslashes and drive letters are refused on each platform, since
// the remote side may read them differently.
TEST(GuardsTest, RemotePathSafe) {
  // Dots matter only when an element is exactly "..": "a..b" and "..." are ordinary names here.
  for (const std::string ok : {"db1/2024/x.dump", "days/incoming/db1", "x", "a..b/c", "..."}) {
    EXPECT_TRUE(remotePathSafe(ok)) << ok;
  }
  // Any ".." element is refused, even in "a/../b", which would stay inside. A colon is refused
  // wherever it stands, as it could name a drive or another remote.
  for (const std::string bad : {"", "/db1/x.dump", "..\\x", "a/../b", "C:\\x", "s3:bucket/x",
                                "\\\\srv\\share\\x", "..", "a/..", "x:y", "C:x"}) {
    EXPECT_FALSE(remotePathSafe(bad)) << bad;
  }
}

TEST(GuardsTest, StackFinalPath) {
  // The match needs a separator after incoming and a start or separator before days, so
  // "days/incoming" and "mydays/incoming/x" stay as they are. Of two matches only the last is
  // changed.
  const std::pair<std::string, std::string> cases[] = {
      {"days/incoming/db1.dump", "days/1/db1.dump"},
      {"mydays/incoming/x", "mydays/incoming/x"},
      {R"(\\srv\b\days\incoming\db1.dump)", R"(\\srv\b\days\1\db1.dump)"},
      {"/srv/b/days/incoming/db1/toc.dat", "/srv/b/days/1/db1/toc.dat"},
      {"days/incoming", "days/incoming"},
      {"days/incoming/days/incoming/x", "days/incoming/days/1/x"},
      // The forward slash wins when both qualify.
      {R"(days\incoming\a/days/incoming/b)", R"(days\incoming\a/days/1/b)"},
      {"x/days/incomingx/y", "x/days/incomingx/y"},
  };
  // The text keeps its own kind of separator through the rewrite.
  for (const auto& [in, out] : cases) EXPECT_EQ(stackFinalPath(in), out) << in;
}

// Here a single name is judged, not a path, so both separators are refused on Windows.
TEST(GuardsTest, PathElementSafe) {
  for (const std::string ok : {"db1", "my db", "CONSOLE", "COM10", "a.b", "x..y"}) {
    // CONSOLE and COM10 merely begin like device names and must stay usable.
    EXPECT_TRUE(checkPathElementSafe(ok, Flavor::kWindows).ok()) << ok;
  }
  // A device name counts in any case and with any extension, so "nul.txt" is refused like "NUL".
  // The last entry ends in a superscript one, which Windows takes as a digit in COM names.
  for (const std::string bad : {"", ".", "..", "...", " ", "a/b", "a\\b", "c:x", "x\x01",
                                "db.", "db ", "NUL", "nul.txt", "Com1", "LPT9.log", "con .x",
                                "a*b", "a?b", "a|b", "a<b", "a\"b", "COM\xC2\xB9"}) {
    auto st = checkPathElementSafe(bad, Flavor::kWindows);
    // Has to stop the test on failure, because the next line reads an error that a good result
    // does not have.
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_NE(st.error().Message().find("is not a usable file or folder name"), std::string::npos);
  }
  // Elsewhere these are plain names.
  for (const std::string ok : {"db.", "NUL", "a*b"}) {
    // Trailing dots, device names and wildcards are special to Windows alone.
    EXPECT_TRUE(checkPathElementSafe(ok, Flavor::kPosix).ok()) << ok;
  }
  // A name made of dots and blanks is refused here too, though a blank between the dots would be
  // legal in a POSIX name.
  for (const std::string bad : {"..", "a/b", ". ."}) {
    EXPECT_FALSE(checkPathElementSafe(bad, Flavor::kPosix).ok()) << bad;
  }
}

// Two jobs must not write the same file, so paths that open one file need equal keys. The first
// half checks the keys, the second the claims built on them.
TEST(GuardsTest, ClaimKeysJoinWhatWindowsOpensAsOneFile) {
  // The two spellings differ in case, in separators and in a trailing dot, and still open one
  // file.
  EXPECT_EQ(claimKey(R"(D:\Out\X.dump)", Flavor::kWindows),
            claimKey(R"(d:/OUT/x.dump.)", Flavor::kWindows));
  EXPECT_EQ(claimKey("D:\\out\\\xC3\x84.dump", Flavor::kWindows),
            claimKey("D:\\out\\\xC3\xA4.dump", Flavor::kWindows));
  EXPECT_NE(claimKey(R"(D:\out\a.dump)", Flavor::kWindows),
            claimKey(R"(D:\out\b.dump)", Flavor::kWindows));
  // On POSIX the case of a letter makes a different file, while a doubled slash does not.
  EXPECT_NE(claimKey("/out/X.dump", Flavor::kPosix), claimKey("/out/x.dump", Flavor::kPosix));
  EXPECT_EQ(claimKey("/out//x.dump", Flavor::kPosix), claimKey("/out/x.dump", Flavor::kPosix));

  OutputClaims claims;
  // The claim lasts as long as the returned object, so the result has to be kept in a variable.
  auto first = claims.Take("/out/x.dump");
  ASSERT_TRUE(first.ok());
  // Spelled differently on purpose: comparing the raw texts would let this one through.
  auto second = claims.Take("/out/./x.dump");
  ASSERT_FALSE(second.ok());
  // The message names the path as the caller wrote it, not its key.
  EXPECT_EQ(second.error().Message(), "another job of this run already writes /out/./x.dump");
  { OutputClaims::Claim released = std::move(*first); }
  // The claim was moved into the block above and ended with it, so the path is free again.
  EXPECT_TRUE(claims.Take("/out/x.dump").ok());
}

}  // namespace
}  // namespace cvagent::tasks
