/*
 * Runs the path functions on tables of text for both flavours, so Windows rules are also checked
 * on a POSIX host and the other way round. Each row names its flavour and hands it to the
 * function; only the last test relies on the platform's own. The paths need not exist, as the
 * cases compare nothing but text. Windows results are expected with backslashes even where the
 * input has slashes.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

namespace cvagent::paths {
namespace {

constexpr Flavor W = Flavor::kWindows;
constexpr Flavor P = Flavor::kPosix;

// Serves the Clean and VolumeName tables; the tables that need several inputs or results declare
// their own row type.
struct Case {
  Flavor f;
  std::string in;
  std::string want;
};

// Used only in failure messages, to tell which flavour a failing row belongs to.
const char* Name(Flavor f) { return f == W ? "windows" : "posix"; }

// Cleaning drops single dots and doubled separators, and lets each .. remove the element before
// it. With nothing left to remove, .. stays in a relative path and vanishes at a root:
// abc/def/../../.. gives .., but /abc/def/../../.. gives /. A Windows volume is not removed
// either, so \\host\share\foo followed by four .. and bar still gives \\host\share\bar.
TEST(PathsTest, Clean) {
  // A drive without a root stays relative to that drive. In c:abc\..\..\.\.\..\def the first ..
  // removes abc and the other two remain, which gives c:..\..\def. An empty rest is written as a
  // dot, so c: becomes c:. with the dot at its end.
  const Case cases[] = {
      {P, "", "."},
      {P, "abc/def/../ghi/../jkl", "abc/jkl"},
      {P, "abc/def/../../..", ".."},
      {P, "/abc/def/../../..", "/"},
      {P, "abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {P, "abc//./../def", "def"},
      {P, "///abc//", "/abc"},
      {P, "./", "."},
      {P, "../../", "../.."},
      {P, "a\\b/../c", "c"},  // a backslash is an ordinary character here
      {W, "", "."},
      {W, "C:\\a\\..\\..\\b", "C:\\b"},
      {W, "c:", "c:."},
      {W, "c:\\", "c:\\"},
      {W, "c:/a/./b//", "c:\\a\\b"},
      {W, "c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {W, "c:\\abc\\def\\..\\..", "c:\\"},
      {W, "c:..\\abc", "c:..\\abc"},
      {W, "/", "\\"},
      {W, "\\\\srv\\share\\..\\x", "\\\\srv\\share\\x"},
      {W, "//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {W, "\\\\host\\share\\foo\\..\\..\\..\\..\\bar", "\\\\host\\share\\bar"},
      {W, "\\\\a\\b", "\\\\a\\b"},
      {W, "//abc", "\\\\abc"},
      {W, "\\\\.\\C:\\a\\..\\..\\..\\..\\bar", "\\\\.\\C:\\bar"},
      {W, "\\\\?\\C:\\", "\\\\?\\C:\\"},
      // A relative path must not turn into a drive or device path.
      {W, "a/../c:", ".\\c:"},
      {W, "a/../../c:", "..\\c:"},
      {W, "a/../c:/a", ".\\c:\\a"},
      {W, ".\\c:", ".\\c:"},
      {W, "foo:bar", "foo:bar"},
      {W,
       "/a/../?"
       "?/a",
       "\\.\\??\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in, c.f), c.want) << Name(c.f) << " " << c.in;
}

TEST(PathsTest, VolumeName) {
  const Case cases[] = {
      {W, "c:/foo/bar", "c:"},
      {W, "c:", "c:"},
      {W, "", ""},
      {W, "\\foo", ""},
      {W, "\\\\host", "\\\\host"},
      {W, "//host/", "\\\\host\\"},
      {W, "//host/share/foo", "\\\\host\\share"},
      {W, "\\\\host\\share\\\\foo\\\\\\bar", "\\\\host\\share"},
      {W, "\\\\\\host\\share", "\\\\\\host"},
      {W, "\\\\.\\unc\\a\\b\\..\\c", "\\\\.\\unc\\a\\b"},
      {W, "\\\\?\\c:\\x", "\\\\?\\c:"},
      {P, "c:/foo", ""},
      {P, "//host/share", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VolumeName(c.in, c.f), c.want) << Name(c.f) << " " << c.in;
  }
}

TEST(PathsTest, IsAbs) {
  // A drive path needs both the letter and a root to be absolute: c:a\b depends on the current
  // folder of drive c, and \Windows on the current drive. A network path counts even when nothing
  // follows the share.
  const std::pair<std::string, bool> windows[] = {
      {"C:\\", true},
      {"c:/a/b", true},
      {"c:", false},
      {"c:a\\b", false},
      {"\\", false},
      {"/", false},
      {"\\Windows", false},
      {"c\\", false},
      {"\\\\host\\share", true},
      {"\\\\host\\share\\foo", true},
      {"//host/share/foo/bar", true},
      {"\\\\?\\a\\b\\c", true},
      {"\\??\\a\\b\\c", true},
      {"", false},
  };
  for (const auto& [p, want] : windows) EXPECT_EQ(IsAbs(p, W), want) << p;
  EXPECT_TRUE(IsAbs("/", P));
  EXPECT_TRUE(IsAbs("/a/b", P));
  EXPECT_FALSE(IsAbs("a/b", P));
  EXPECT_FALSE(IsAbs("", P));
  EXPECT_FALSE(IsAbs("C:\\x", P));
}

TEST(PathsTest, Join) {
  // Empty elements are skipped and the joined text is cleaned, so a/ and ../b give b. When all
  // elements are empty the result is empty too, not the dot that Clean gives for an empty path.
  struct JoinCase {
    Flavor f;
    std::vector<std::string_view> elems;
    std::string want;
  };
  // No separator is put after a bare drive: C: and x give C:x, since C:\x would name a file at the
  // root instead. In a:\b\c joined with x\..\y:\..\..\z, the three .. remove x, y: and c, which
  // leaves a:\b\z.
  const JoinCase cases[] = {
      {P, {"a", "b", "c"}, "a/b/c"},
      {P, {"", "", "a"}, "a"},
      {P, {"a", "", "b"}, "a/b"},
      {P, {"", ""}, ""},
      {P, {"/", "a"}, "/a"},
      {P, {"a/", "../b"}, "b"},
      {W, {"directory", "file"}, "directory\\file"},
      {W, {"C:\\Windows\\", "System32"}, "C:\\Windows\\System32"},
      {W, {"C:\\Windows\\", ""}, "C:\\Windows"},
      {W, {"C:", "x"}, "C:x"},
      {W, {"C:", "", "", "b"}, "C:b"},
      {W, {"C:", ""}, "C:."},
      {W, {"C:", "\\a"}, "C:\\a"},
      {W, {"C:.", "a"}, "C:a"},
      {W, {"C:a", "b", "d"}, "C:a\\b\\d"},
      {W, {"\\\\host\\share", "foo"}, "\\\\host\\share\\foo"},
      {W, {"//host/share", "foo/bar"}, "\\\\host\\share\\foo\\bar"},
      {W, {"\\", ""}, "\\"},
      {W, {"\\", "a", "b"}, "\\a\\b"},
      {W, {"\\", "\\\\a\\b", "c"}, "\\a\\b\\c"},  // no UNC path from non-UNC parts
      {W, {"\\\\a\\", "b", "c"}, "\\\\a\\b\\c"},
      {W, {"a:\\b\\c", "x\\..\\y:\\..\\..\\z"}, "a:\\b\\z"},
      {W, {"\\", "??\\a"}, "\\.\\??\\a"},
      {W, {}, ""},
  };
  for (const auto& c : cases) {
    // A bar follows each element, so that empty ones can be seen in the label.
    std::string label;
    for (auto e : c.elems) label += std::string(e) + "|";
    EXPECT_EQ(Join(c.elems, c.f), c.want) << Name(c.f) << " " << label;
  }
}

TEST(PathsTest, BaseDirExt) {
  // The three functions share a row because they treat the same input differently. Base ignores a
  // trailing separator and Dir does not, so a/b/ has the base b and the folder a/b. Ext looks at
  // the last element only, so a.dir/b has none.
  struct BdeCase {
    Flavor f;
    std::string in, base, dir, ext;
  };
  // A Windows path that is nothing but a volume has a backslash as its base, and Dir keeps the
  // volume whole.
  const BdeCase cases[] = {
      {P, "", ".", ".", ""},
      {P, "/", "/", "/", ""},
      {P, "/a/b.tar.gz", "b.tar.gz", "/a", ".gz"},
      {P, "a/b/", "b", "a/b", ""},
      {P, "a.dir/b", "b", "a.dir", ""},
      {P, "x", "x", ".", ""},
      {P, "a\\b.c", "a\\b.c", ".", ".c"},
      {W, "\\", "\\", "\\", ""},
      {W, "C:\\", "\\", "C:\\", ""},
      {W, "c:/", "\\", "c:\\", ""},
      {W, "c:", "\\", "c:.", ""},
      {W, "c:a\\b", "b", "c:a", ""},
      {W, "c:\\a\\b.txt", "b.txt", "c:\\a", ".txt"},
      {W, "c:/a/b", "b", "c:\\a", ""},
      {W, "a.dir\\b", "b", "a.dir", ""},
      {W, "\\\\host\\share", "\\", "\\\\host\\share", ""},
      {W, "\\\\host\\share\\", "\\", "\\\\host\\share\\", ""},
      {W, "\\\\host\\share\\a\\b", "b", "\\\\host\\share\\a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in, c.f), c.base) << Name(c.f) << " Base " << c.in;
    EXPECT_EQ(Dir(c.in, c.f), c.dir) << Name(c.f) << " Dir " << c.in;
    EXPECT_EQ(Ext(c.in, c.f), c.ext) << Name(c.f) << " Ext " << c.in;
  }
}

// The leading elements both paths share are dropped, each element left in the base becomes a ..,
// and the rest of the target follows. From a/b/c to a/c/d only a is shared, so the result is
// ../../c/d. Elements are compared whole: ab/cd and ab/cde share just ab.
TEST(PathsTest, Rel) {
  struct RelCase {
    Flavor f;
    std::string base, target;
    // No value means that text alone gives no answer: the volumes differ, only one side is
    // absolute, or the base climbs higher with .. than the target, through folders whose names are
    // unknown.
    std::optional<std::string> want;
  };
  const std::optional<std::string> none;
  // Windows rows ignore case, for Cyrillic letters and for host and share too. \\srv\a and \\srv\b
  // differ in the share, so they are separate volumes with no path between them.
  const RelCase cases[] = {
      {P, "a/b", "a/b", "."},
      {P, "a/b/.", "a/b", "."},
      {P, "./a/b", "a/b", "."},
      {P, "ab/cd", "ab/cde", "../cde"},
      {P, "ab/cd", "ab/c", "../c"},
      {P, "a/b", "a/b/c/d", "c/d"},
      {P, "a/b", "a/b/../c", "../c"},
      {P, "a/b/../c", "a/b", "../b"},
      {P, "a/b/c", "a/c/d", "../../c/d"},
      {P, "a/b/c/d/", "a/b/", "../.."},
      {P, "../../a/b", "../../a/b/c/d", "c/d"},
      {P, "/", "/a/b", "a/b"},
      {P, "/a/b", "/", "../.."},
      {P, ".", "..", ".."},
      {P, "/A", "/a", "../a"},  // case matters on POSIX
      {P, "..", ".", none},
      {P, "..", "a", none},
      {P, "../..", "..", none},
      {P, "a", "/a", none},
      {P, "/a", "a", none},
      {W, "C:a\\b\\c", "C:a/b/d", "..\\d"},
      {W, "C:\\", "D:\\", none},
      {W, "C:", "D:", none},
      {W, "C:\\", "x", none},
      {W, "C:\\Projects", "c:\\projects\\src", "src"},
      {W, "C:\\Projects", "c:\\projects", "."},
      {W, "C:\\Projects\\a\\..", "c:\\projects", "."},
      {W, "\\\\host\\share", "\\\\host\\share\\file.txt", "file.txt"},
      {W, "\\\\srv\\Backup", "\\\\srv\\backup\\db1", "db1"},
      {W, "\\\\srv\\backup\\db1\\old", "\\\\SRV\\Backup\\db2", "..\\..\\db2"},
      {W, "\\\\srv\\a", "\\\\srv\\b\\x", none},
      {W, "C:\\\xd0\x9f\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0",
       "c:\\\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0\\x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rel(c.base, c.target, c.f), c.want)
        << Name(c.f) << " " << c.base << " -> " << c.target;
  }
}

TEST(PathsTest, SeparatorsAndNative) {
  EXPECT_EQ(Separator(W), '\\');
  EXPECT_EQ(Separator(P), '/');
  EXPECT_TRUE(IsSeparator('/', W));
  EXPECT_TRUE(IsSeparator('\\', W));
  EXPECT_FALSE(IsSeparator('\\', P));
  // The shortcuts follow the platform the tests run on.
  std::string joined = Join("a", "b");
  EXPECT_EQ(joined, Native() == W ? "a\\b" : "a/b");
  // joined[1] is the character between a and b, so Join without a flavour has to use the native
  // separator.
  EXPECT_EQ(Separator(Native()), joined[1]);
}

}  // namespace
}  // namespace cvagent::paths
