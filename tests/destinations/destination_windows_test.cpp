#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "common/fs.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "common/wide.h"
#include "destinations/destination.h"
#include "destinations/rclone_common.h"
#include "destinations/shareprobe.h"
#include "destinations/wnet.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/test_links.h"

namespace cvagent::destinations {
namespace {

TEST(WNetWindowsTest, ErrorTextIsTheSystemsMessage) {
  std::string text = wnetErrorText(5);
  ASSERT_EQ(text.rfind("System error 5: ", 0), 0u) << text;
  std::string message = text.substr(16);
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message, TrimSpace(message)) << "the message keeps white space at its ends";
  EXPECT_NE(message, "Windows error 5");
}

TEST(ConnectDestinationWindowsTest, UsableFolderNeedsNoConnection) {
  test::TempDir dir;
  protocol::Destination d;
  d.Kind = "smb";
  d.UNCPath = dir.path();
  ConnectResult r = ConnectDestination(test::QuietEnv(), d);
  EXPECT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.path, dir.path());

  d.Kind = "local";
  r = ConnectDestination(test::QuietEnv(), d);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.path, dir.path());
}

// A NUL would cut the path short in the system call; the connection is refused with
// "invalid parameter" before Windows is asked.
TEST(ConnectDestinationWindowsTest, PathWithNulIsRefused) {
  test::TempDir dir;
  protocol::Destination d;
  d.Kind = "smb";
  d.UNCPath = dir.path() + std::string(1, '\0') + "x";
  d.Password = "TopSecret42";
  ConnectResult r = ConnectDestination(test::QuietEnv(), d);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.value_or(""), wnetErrorText(87));
}

// Wine serves \\host\share from <prefix>/dosdevices/unc/host/share; a folder made there
// stands in for a share. Empty when not under Wine.
std::string wineShareFolder(const std::string& host, const std::string& share) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return "";
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr || *prefix != '/') return "";
  std::string dir = std::string("Z:") + prefix + "/dosdevices/unc";
  for (char& c : dir) {
    if (c == '/') c = '\\';
  }
  for (const std::string& part : {std::string(), "\\" + host, "\\" + host + "\\" + share}) {
    CreateDirectoryW(Widen(dir + part).c_str(), nullptr);
  }
  dir += "\\" + host + "\\" + share;
  return GetFileAttributesW(Widen(dir).c_str()) != INVALID_FILE_ATTRIBUTES ? dir : "";
}

// The C runtime's stat refuses a share root without its trailing backslash; the probe must
// accept the root in both forms, or every connect to a share root would end in a forced
// disconnect.
TEST(ShareProbeWindowsTest, ShareRootIsUsableWithAndWithoutTrailingBackslash) {
  const std::string folder = wineShareFolder("cvprobehost", "backups");
  if (folder.empty()) GTEST_SKIP() << "needs Wine's stand-in for a share";
  for (const char* root : {"\\\\cvprobehost\\backups", "\\\\cvprobehost\\backups\\"}) {
    SCOPED_TRACE(root);
    EXPECT_TRUE(ProbeFolderWritable(root));
  }
  EXPECT_FALSE(ProbeFolderWritable("\\\\cvprobehost\\missing"));
  EXPECT_TRUE(TestDestinationWritable("\\\\cvprobehost\\backups", NullLog()));
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(Widen(folder + "\\*").c_str(), &found);
  int entries = 0;
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") ++entries;
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  EXPECT_EQ(entries, 0) << "probe and test files are removed";
}

// File servers hold paths past 260 characters: copies to and from them, and the rclone
// configuration file when the temporary folder itself lies that deep.
std::string longFolder(const std::string& base) {
  std::string p = base;
  for (int i = 0; p.size() < 300; ++i) {
    p = paths::Join(p, std::string(45, 'x') + std::to_string(i));
  }
  return p;
}

// The file's content, or the reason it could not be read.
std::string textOf(const std::string& path) {
  Result<std::string> r = ReadWholeFile(path);
  return r ? *r : "<" + r.error().Message() + ">";
}

TEST(LongPathDestinationWindowsTest, CopiesAFolderTreeBetweenLongPaths) {
  test::TempDir tmp;
  const std::string source = longFolder(tmp.Sub("src"));
  const std::string target = longFolder(tmp.Sub("dst"));
  ASSERT_TRUE(CreateDirs(paths::Join(source, "inner")));
  ASSERT_TRUE(WritePrivateFile(paths::Join(source, "a.bak"), "first"));
  ASSERT_TRUE(WritePrivateFile(paths::Join(source, "inner\\b.bak"), "second"));

  Status st = copyDirWithError(source, target);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(textOf(paths::Join(target, "a.bak")), "first");
  EXPECT_EQ(textOf(paths::Join(target, "inner\\b.bak")), "second");

  const std::string single = paths::Join(target, "again\\a.bak");
  st = copyFileWithError(paths::Join(source, "a.bak"), single);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(textOf(single), "first");
}

// A stored path that names the storage folder in other letter case is still inside it, as
// Windows opens it, so a link on its way is refused as in any other spelling.
TEST(LocalStorageWindowsTest, OtherLetterCaseOfTheFolderStillRefusesALink) {
  test::TempDir dir, outside;
  outside.WriteFile("secret.7z", "secret");
  dir.WriteFile("Łódź\\keep", "");
  const std::string store = dir.Sub("Łódź");
  const std::string link = paths::Join(store, "lnk");
  if (!test::MakeTestLink(outside.path(), link)) {
    GTEST_SKIP() << "this system does not let the test make a symbolic link it can see";
  }
  protocol::Destination d;
  d.Kind = "local";
  d.UNCPath = store;
  const Env env = test::QuietEnv();
  for (const std::string folder : {"Łódź", "ŁÓDŹ"}) {
    const std::string stored = paths::Join(dir.Sub(folder), "lnk\\secret.7z");
    Status st = RcloneCopyFrom(stored, dir.Sub("out"), env, d);
    ASSERT_FALSE(st) << folder;
    EXPECT_NE(st.error().Message().find("a symbolic link or junction on the way"),
              std::string::npos)
        << st.error().Message();
  }
  EXPECT_TRUE(test::RemoveTestLink(link));
}

}  // namespace
}  // namespace cvagent::destinations
