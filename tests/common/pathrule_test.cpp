// The one rule for paths inside a storage: lexical insideness as each system opens names,
// the elements a path from the server or a stored path may hold, and single names.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/pathrule.h"

namespace cvagent::pathrule {
namespace {

using paths::Flavor;

TEST(PathRuleTest, InsideRoot) {
  struct Case {
    Flavor flavor;
    std::string root;
    std::string path;
    bool inside;
  };
  const Case cases[] = {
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
      {Flavor::kWindows, R"(\\srv\Backup)", R"(\\srv\Backup\)", false},
      {Flavor::kWindows, R"(D:\Backup)", R"(D:\Backup\db\..\x.dump)", true},
      {Flavor::kWindows, R"(D:\Backup)", R"(D:/Backup/db/x.dump)", true},
      {Flavor::kWindows, R"(D:\Backup)", R"(E:\Backup\x.dump)", false},
      {Flavor::kWindows, R"(D:\Backup)", R"(x.dump)", false},
      {Flavor::kWindows, R"(D:\Backup)", R"(D:\Backup2\x.dump)", false},
      {Flavor::kWindows, R"(D:\Резерв)", R"(D:\РЕЗЕРВ\x.dump)", true},
      {Flavor::kWindows, "", R"(D:\x)", false},
      {Flavor::kWindows, R"(D:\x)", "", false},
      {Flavor::kPosix, "/srv/backup", "/srv/backup/db1/x.dump", true},
      {Flavor::kPosix, "/srv/backup", "/srv/backup", false},
      {Flavor::kPosix, "/srv/backup", "/srv/backup/../other/x", false},
      {Flavor::kPosix, "/srv/backup", "/srv/Backup/x", false},  // case matters here
      {Flavor::kPosix, "/srv/backup", "relative/x", false},
      {Flavor::kPosix, "/srv/backup", "/srv/backup/..x/y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InsideRoot(c.root, c.path, c.flavor), c.inside)
        << (c.flavor == Flavor::kWindows ? "windows " : "posix ") << c.root << " | " << c.path;
  }
}

// A path inside a remote storage, as the server sends it for a copy, a rotation delete or a
// purge; the same rule serves the relative paths the agent builds below a storage.
TEST(PathRuleTest, RemoteInside) {
  for (const std::string ok : {"db1/2024/x.dump", "x.dump", "x", "a..b/c", "days/incoming/db1",
                               "days/incoming/a b.7z", "w*/x", "db1\\x.dump", "x..y/.z"}) {
    EXPECT_TRUE(RemoteInside(ok)) << ok;
    EXPECT_TRUE(CheckRemoteInside(ok).ok()) << ok;
  }
  for (const std::string bad :
       {"", ".", "..", "...", "./x", "a/./b", "a/../b", "a/..", "..\\x", "a//b", "a//..//b", "a/",
        "/a", "/db1/x.dump", "\\x", "\\\\srv\\share\\x", "C:\\x", "C:x", "x:y", "s3:bucket/x",
        "a/. /b", "a/ /b"}) {
    EXPECT_FALSE(RemoteInside(bad)) << bad;
    auto st = CheckRemoteInside(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_NE(st.error().Message().find("is not a path inside the storage"), std::string::npos);
  }
}

// A local path from the server: judged on its text as written, then by where it lies, and
// handed to the opened storage as the path below it.
TEST(PathRuleTest, BelowRoot) {
  struct Case {
    std::string root;
    std::string path;
    std::optional<std::string> below;
  };
  const bool windows = paths::Native() == Flavor::kWindows;
  const std::vector<Case> cases =
      windows ? std::vector<Case>{
                    {R"(D:\B)", R"(D:\B\x.dump)", "x.dump"},
                    {R"(D:\B)", R"(d:\b\db\x)", R"(db\x)"},
                    {R"(D:\B\)", R"(D:\B/x)", "x"},
                    {R"(D:\B)", R"(D:\B\db\..\x)", std::nullopt},
                    {R"(D:\B)", R"(D:\B\\x)", std::nullopt},
                    {R"(D:\B)", R"(D:\B\x\)", std::nullopt},
                    {R"(D:\B)", R"(D:\B\...)", std::nullopt},
                    // Windows would open x.dump, which is not the name the server gave.
                    {R"(D:\B)", R"(D:\B\x.dump.)", std::nullopt},
                    {R"(D:\B)", R"(D:\B\a:b)", std::nullopt},
                    {R"(D:\B)", R"(D:\B)", std::nullopt},
                    {R"(D:\B)", R"(D:\Bx\y)", std::nullopt},
                    {R"(D:\B)", R"(E:\B\x)", std::nullopt},
                    {R"(D:\B)", "x", std::nullopt},
                }
              : std::vector<Case>{
                    {"/srv/b", "/srv/b/x.dump", "x.dump"},
                    {"/srv/b", "/srv/b/db/x", "db/x"},
                    {"/srv/b/", "/srv/b/x", "x"},
                    {"/srv/b", "/srv/b/...", "..."},
                    {"/srv/b", "/srv/b/a:b", "a:b"},
                    {"/srv/b", "/srv/b/x.", "x."},
                    // A kernel follows a link before it applies "..".
                    {"/srv/b", "/srv/b/db/../x", std::nullopt},
                    {"/srv/b", "/srv/b/./x", std::nullopt},
                    {"/srv/b", "/srv/b//x", std::nullopt},
                    {"/srv/b", "/srv/b/x/", std::nullopt},
                    {"/srv/b", "//srv/b/x", std::nullopt},
                    {"/srv/b", "/srv/B/x", std::nullopt},
                    {"/srv/b", "/srv/b", std::nullopt},
                    {"/srv/b", "/srv/bx/y", std::nullopt},
                    {"/srv/b", "/srv/b/../b/x", std::nullopt},
                    {"/srv/b", "srv/b/x", std::nullopt},
                    {"", "/x", std::nullopt},
                };
  for (const auto& c : cases) {
    EXPECT_EQ(BelowRoot(c.root, c.path), c.below) << c.root << " | " << c.path;
  }
}

// The steps below an opened folder, with the reason a path is refused.
TEST(PathRuleTest, RelativeElements) {
  const bool windows = paths::Native() == Flavor::kWindows;
  using Elems = std::vector<std::string>;
  EXPECT_EQ(*RelativeElements("a/b"), (Elems{"a", "b"}));
  EXPECT_EQ(*RelativeElements("a\\b"), windows ? (Elems{"a", "b"}) : (Elems{"a\\b"}));
  EXPECT_EQ(RelativeElements("x.").ok(), !windows);
  EXPECT_EQ(RelativeElements("a:b").ok(), !windows);
  const std::pair<std::string, std::string> refused[] = {
      {"", "it is empty"},
      {"/a", "it is absolute"},
      {"a//b", "it holds an empty, \".\" or \"..\" element"},
      {"a/./b", "it holds an empty, \".\" or \"..\" element"},
      {"a/..", "it holds an empty, \".\" or \"..\" element"},
      {"a/", "it holds an empty, \".\" or \"..\" element"},
  };
  for (const auto& [rel, why] : refused) {
    auto r = RelativeElements(rel);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error().Message(),
              "\"" + rel + "\" is not a path inside the folder: " + why);
  }
  if (windows) {
    for (const std::string rel : {"x.", "x ", "a/. ./b", "C:x", "a:b"}) {
      EXPECT_FALSE(RelativeElements(rel).ok()) << rel;
    }
  }
}

TEST(PathRuleTest, ElementName) {
  for (const std::string ok : {"db1", "my db", "CONSOLE", "COM10", "a.b", "x..y"}) {
    EXPECT_TRUE(CheckElementName(ok, Flavor::kWindows).ok()) << ok;
  }
  for (const std::string bad : {"", ".", "..", "...", " ", "a/b", "a\\b", "c:x", "x\x01",
                                "db.", "db ", "NUL", "nul.txt", "Com1", "LPT9.log", "con .x",
                                "a*b", "a?b", "a|b", "a<b", "a\"b", "COM\xC2\xB9"}) {
    auto st = CheckElementName(bad, Flavor::kWindows);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_NE(st.error().Message().find("is not a usable file or folder name"), std::string::npos);
  }
  // Elsewhere these are plain names.
  for (const std::string ok : {"db.", "NUL", "a*b"}) {
    EXPECT_TRUE(CheckElementName(ok, Flavor::kPosix).ok()) << ok;
  }
  for (const std::string bad : {"..", "a/b", ". ."}) {
    EXPECT_FALSE(CheckElementName(bad, Flavor::kPosix).ok()) << bad;
  }
}

}  // namespace
}  // namespace cvagent::pathrule
