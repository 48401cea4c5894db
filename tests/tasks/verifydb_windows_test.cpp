// The records folder on Windows: a link is refused, and the folder and the data folder above
// it are closed to everybody but SYSTEM and Administrators.

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>

#include "common/fs.h"
#include "common/paths.h"
#include "common/privatedir.h"
#include "common/settings.h"
#include "common/wide.h"
#include "support/temp_dir.h"
#include "support/test_links.h"
#include "tasks/verifydb.h"

namespace cvagent::tasks {
namespace {

namespace fs = std::filesystem;

VerifyDatabase sample() {
  VerifyDatabase d;
  d.kind = kVerifyMSSQL;
  d.restoreID = 4;
  d.database = "verify_4";
  d.server.Host = "db1";
  d.server.Port = 1433;
  d.server.Login = "sa";
  d.server.Password = "pw";
  return d;
}

// The folder's access list in SDDL form.
std::string daclOf(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(WinPath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return "unreadable";
  }
  LPWSTR text = nullptr;
  std::string out = "unconvertible";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    std::wstring w(text);
    out.assign(w.begin(), w.end());
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

class VerifyRecordsWindowsTest : public ::testing::Test {
 protected:
  void TearDown() override { tempDirSetting.clear(); }
  test::TempDir dir;
};

TEST_F(VerifyRecordsWindowsTest, TheRecordsFolderAndTheDataFolderArePrivate) {
  // Wine on a file system without extended attributes accepts an access list and keeps
  // none: there the lists cannot be seen.
  const std::string probe = dir.Sub("probe");
  fs::create_directories(FsPath(probe));
  ASSERT_TRUE(ProtectPrivateDir(probe).ok());
  if (daclOf(probe).rfind("D:P", 0) != 0) {
    GTEST_SKIP() << "this file system keeps no access lists (" << daclOf(probe) << ")";
  }
  // The default place, below the data folder.
  tempDirSetting.clear();
  ASSERT_TRUE(RecordVerifyDatabase(sample()).ok());
  for (const std::string& folder : {DataFolder(), verifyRecordsDir()}) {
    const std::string dacl = daclOf(folder);
    EXPECT_EQ(dacl.rfind("D:P", 0), 0u) << folder << ": " << dacl;
    EXPECT_NE(dacl.find(";;;SY)"), std::string::npos) << folder << ": " << dacl;
    EXPECT_NE(dacl.find(";;;BA)"), std::string::npos) << folder << ": " << dacl;
    EXPECT_EQ(dacl.find(";;;WD)"), std::string::npos) << folder << ": " << dacl;
    EXPECT_EQ(dacl.find(";;;BU)"), std::string::npos) << folder << ": " << dacl;
  }
  for (const VerifyRecord& r : ListVerifyDatabases()) ForgetVerifyDatabase(r.file);
}

TEST_F(VerifyRecordsWindowsTest, ALinkInPlaceOfTheRecordsFolderIsRefused) {
  tempDirSetting = dir.path();
  const std::string target = dir.Sub("elsewhere");
  fs::create_directories(FsPath(target));
  if (!test::MakeTestLink(target, verifyRecordsDir())) GTEST_SKIP() << "no links here";
  auto rec = RecordVerifyDatabase(sample());
  ASSERT_FALSE(rec.ok());
  EXPECT_NE(rec.error().Message().find("the records folder " + verifyRecordsDir() +
                                       " is a link: refused"),
            std::string::npos)
      << rec.error().Message();
  EXPECT_TRUE(fs::is_empty(FsPath(target)));
  EXPECT_TRUE(ListVerifyDatabases().empty());
  EXPECT_TRUE(test::RemoveTestLink(verifyRecordsDir()));
}

}  // namespace
}  // namespace cvagent::tasks
