// The SQL Server hand-off folder on Linux under the shipped systemd unit's settings (data
// folder 0700, umask 0077), with SQL Server played by a real process of another account
// that has only SQL Server's group: it must reach the hand-off folder and nothing else of
// the agent's, and what it plants there (links, FIFOs, folders) must never be followed.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/cleanup.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "sqlserver/backup.h"
#include "sqlserver/handoff.h"
#include "sqlserver/mssql_restore.h"
#include "support/fake_sql.h"
#include "support/fake_tool.h"
#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tasks/tempdir.h"

namespace cvagent::sqlserver {
namespace {
namespace under_the_unit {

namespace fs = std::filesystem;
using namespace protocol;
using test::FakeSqlClient;
using ::testing::HasSubstr;

const char* kBackup = "BACKUP DATABASE ";
const char* kVerify = "RESTORE VERIFYONLY FROM DISK = @p1 WITH CHECKSUM";
const char* kFileList = "RESTORE FILELISTONLY FROM DISK = @p1";
const char* kRestore = "RESTORE DATABASE ";
const char* kSecret = "root only";

// What SQL Server says when its account cannot reach a file.
Error accessDenied(const std::string& path) {
  return FakeSqlClient::ServerError(
      {{3201,
        "Cannot open backup device '" + path + "'. Operating system error 5(Access is denied.)."}});
}

struct Stat {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Stat& o) const { return mode == o.mode && uid == o.uid && gid == o.gid; }
};
Stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

// Runs `fn` in a child process as `nobody` with `gid` as its only group, as SQL Server's
// account would be; the child's exit status (0: all went as expected). Only system calls
// run in the child: the parent has other threads.
template <typename Fn>
int asSqlServer(uid_t uid, gid_t gid, Fn fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(120);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 121;
}

int writeNew(const char* path, const char* content) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0640);
  if (fd < 0) return 1;
  const ssize_t n = ::write(fd, content, ::strlen(content));
  ::close(fd);
  return n < 0 ? 1 : 0;
}

int readsAs(const char* path, const char* expected) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 1;
  char buf[256] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n >= 0 && ::strcmp(buf, expected) == 0 ? 0 : 2;
}

// 0 when none of `paths` can be opened or looked up; else 10 + the index of the first that can.
int reachesNone(const std::vector<const char*>& paths) {
  for (size_t i = 0; i < paths.size(); ++i) {
    struct stat st;
    const int fd = ::open(paths[i], O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      return 10 + static_cast<int>(i);
    }
    if (errno != EACCES && ::stat(paths[i], &st) == 0) return 10 + static_cast<int>(i);
  }
  return 0;
}

// A setting of the shipped systemd unit, as an octal mode.
mode_t unitMode(const std::string& key) {
  auto unit = ReadWholeFile(paths::Join(CV_SOURCE_DIR, "packaging/linux/cvagent.service"));
  EXPECT_TRUE(unit.ok());
  const std::string text = unit.ok() ? *unit : "";
  const size_t at = text.find("\n" + key + "=");
  EXPECT_NE(at, std::string::npos) << key;
  if (at == std::string::npos) return 0;
  return static_cast<mode_t>(std::stoul(text.substr(at + key.size() + 2), nullptr, 8));
}

class HandoffUnderTheUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test gives files to another account";
    const passwd* nobody = ::getpwnam("nobody");
    const group* grp = ::getgrnam("daemon");
    if (nobody == nullptr || grp == nullptr) GTEST_SKIP() << "no account nobody or group daemon";
    uid = nobody->pw_uid;
    gid = grp->gr_gid;
    stateMode = unitMode("StateDirectoryMode");
    savedUmask = ::umask(unitMode("UMask"));
    // The system's /var/lib, and the data folder as the unit's StateDirectoryMode makes it.
    ::chmod(work.path().c_str(), 0755);
    programData = work.Sub("lib");
    fs::create_directories(FsPath(programData));
    ::chmod(programData.c_str(), 0755);
    env = std::make_unique<test::ScopedEnv>("ProgramData", programData);
    dataFolder = DataFolder();
    fs::create_directory(FsPath(dataFolder));
    ::chmod(dataFolder.c_str(), stateMode);
    saved = {tempDirSetting, mssqlBackupDirSetting, mssqlGroupSetting};
    tempDirSetting.clear();
    mssqlBackupDirSetting.clear();
    mssqlGroupSetting = "daemon";
    // The agent's own private state, which SQL Server's group must never reach.
    for (const char* sub : {"pending-reports", "cvverify", "cvtemp"}) {
      fs::create_directory(FsPath(paths::Join(dataFolder, sub)));
      ::chmod(paths::Join(dataFolder, sub).c_str(), 0700);
    }
    privateFiles = {paths::Join(dataFolder, "pending-reports", "r.json"),
                    paths::Join(dataFolder, "cvverify", "verify-1-ab.json")};
    for (const auto& f : privateFiles) test::TempDir::WriteFileAt(f, "{}");
    secret = work.WriteFile("secret", kSecret);
    ::chmod(secret.c_str(), 0600);
  }
  void TearDown() override {
    if (::geteuid() != 0 || savedUmask == mode_t(-1)) return;
    ::umask(savedUmask);
    tempDirSetting = saved[0];
    mssqlBackupDirSetting = saved[1];
    mssqlGroupSetting = saved[2];
  }

  // Everything of the agent's that SQL Server's account must not reach while `extra` (a
  // staging folder, say) exists.
  std::vector<std::string> forbidden(std::vector<std::string> extra = {}) {
    std::vector<std::string> out = {dataFolder, paths::Join(dataFolder, "cvtemp"),
                                    paths::Join(programData, "cvmssql"), secret};
    out.insert(out.end(), privateFiles.begin(), privateFiles.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
  static std::vector<const char*> cstrs(const std::vector<std::string>& v) {
    std::vector<const char*> out;
    for (const auto& s : v) out.push_back(s.c_str());
    return out;
  }

  protocol::AgentReportItem backup(FakeSqlClient& fake, const std::string& root) {
    Config config;
    test::TempDir tools;
    config.SevenZipPath = test::MakeFakeTool(tools.path(), "7z", "* => exit 0\n");
    Task task;
    task.TaskID = 3;
    task.TaskType = "mssql";
    Source src;
    src.Host = "db01";
    src.Login = "backup";
    src.Password = "pw";
    src.AuthMode = "sql";
    task.Source = src;
    test::RecordingLog log;
    APIClient client{"https://srv", "key", std::make_shared<test::FakeTransport>()};
    tasks::EngineContext ctx{config, Env{SystemClock(), RealProcessRunner(), log, &client},
                             nullptr};
    MSSQLBackupOptions options;
    options.client = &fake;
    fake.Answer(
        test::kProps,
        {FakeSqlClient::Row({"", "", "", ""}, {std::string("16.0.1000.6"), std::string("Standard"),
                                               int64_t{3}, std::monostate{}})});
    fake.Answer("SELECT is_encrypted", {FakeSqlClient::Row({"is_encrypted"}, {false})});
    auto job = StartMSSQLBackup(tasks::taskQueueItem{0, task, "Sales", root, false}, ctx, options);
    EXPECT_TRUE(job.ok());
    if (!job) return {};
    lastOutput = (*job)->FinalPath();
    return CompleteMSSQLBackup(**job, ctx);
  }

  test::TempDir work;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t savedUmask = mode_t(-1);
  mode_t stateMode = 0;
  std::unique_ptr<test::ScopedEnv> env;
  std::string programData, dataFolder, secret, lastOutput;
  std::vector<std::string> saved, privateFiles;
};

TEST_F(HandoffUnderTheUnit, SqlServerReachesTheHandoffFolderAndNothingElse) {
  // Backup: SQL Server's account writes the copy and reads it back for VERIFYONLY.
  FakeSqlClient fake;
  std::string backupProbe;
  fake.On(kBackup).action = [&](const SqlParams& p) -> std::optional<Error> {
    const std::string path = p.at(0);
    const auto off = forbidden();
    const auto no = cstrs(off);
    const int rc = asSqlServer(uid, gid, [&] {
      if (writeNew(path.c_str(), "sql server's copy") != 0) return 1;
      return reachesNone(no);
    });
    if (rc == 1) return accessDenied(path);
    if (rc != 0) backupProbe = "SQL Server's account reached " + off.at(rc - 10);
    return std::nullopt;
  };
  fake.On(kVerify).action = [&](const SqlParams& p) -> std::optional<Error> {
    const std::string path = p.at(0);
    if (asSqlServer(uid, gid, [&] { return readsAs(path.c_str(), "sql server's copy"); }) != 0) {
      return accessDenied(path);
    }
    return std::nullopt;
  };
  const std::string store = work.Sub("store");
  auto item = backup(fake, store);
  ASSERT_EQ(item.Status, "success") << item.ErrorMessage.value_or("");
  EXPECT_EQ(backupProbe, "");
  EXPECT_EQ(ReadWholeFile(lastOutput).value(), "sql server's copy");
  // The hand-off folder is outside the private data folder; the one above it only lets the
  // group pass, and the copy did not stay.
  const std::string root = paths::Join(programData, "cvmssql");
  const std::string inst = paths::Join(root, "MSSQLSERVER");
  EXPECT_EQ(statOf(root), (Stat{0710, 0, gid}));
  EXPECT_EQ(statOf(inst), (Stat{0770, 0, gid}));
  EXPECT_EQ(statOf(dataFolder).mode, stateMode);
  EXPECT_TRUE(fs::is_empty(FsPath(inst)));

  // Restore: the downloaded copy comes from a private staging folder and is handed over.
  auto staging = tasks::StagingRoot();
  ASSERT_TRUE(staging.ok()) << staging.error().Message();
  std::string restoreProbe;
  FakeSqlClient::Rule& fileList = fake.On(kFileList);
  fileList.rows = {
      FakeSqlClient::Row({"LogicalName", "PhysicalName", "Type"},
                         {std::string("Sales"), std::string("/d/s.mdf"), std::string("D")})};
  fileList.action = [&](const SqlParams& p) -> std::optional<Error> {
    const std::string path = p.at(0);
    const auto off = forbidden({*staging});
    const auto no = cstrs(off);
    const int rc = asSqlServer(uid, gid, [&] {
      if (readsAs(path.c_str(), "stored copy") != 0) return 1;
      // It may read the copy, not change it.
      if (::open(path.c_str(), O_WRONLY) >= 0) return 2;
      return reachesNone(no);
    });
    if (rc == 1) return accessDenied(path);
    if (rc == 2) restoreProbe = "SQL Server's account may change the copy";
    if (rc >= 10) restoreProbe = "SQL Server's account reached " + off.at(rc - 10);
    return std::nullopt;
  };
  fake.Answer("SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath')",
              {FakeSqlClient::Row({"", ""}, {std::string("/var/opt/mssql/data"),
                                             std::string("/var/opt/mssql/data")})});
  fake.Answer(test::kCount, {FakeSqlClient::Row({""}, {int64_t{0}})});
  std::string restoredFrom;
  fake.On(kRestore).action = [&](const SqlParams& p) -> std::optional<Error> {
    restoredFrom = p.at(0);
    return std::nullopt;
  };
  RestoreJob job;
  job.RestoreID = 4;
  job.TaskType = "mssql";
  job.SourceFilePath = "sales/x.bak";
  job.TargetDatabaseName = "Copy";
  RestoreTargetSource t;
  t.Host = "db01";
  t.Login = "sa";
  t.Password = "pw";
  t.AuthMode = "sql";
  job.TargetSource = t;
  MSSQLRestoreDeps deps;
  deps.client = &fake;
  std::vector<std::string> failures;
  int successes = 0;
  deps.fail = [&](const std::string& m) { failures.push_back(m); };
  deps.succeed = [&] { ++successes; };
  deps.copyFrom = [](const std::string&, const std::string& local, const Env&,
                     const Destination&) -> Status {
    test::TempDir::WriteFileAt(local, "stored copy");
    return {};
  };
  test::RecordingLog log;
  APIClient client{"https://srv", "key", std::make_shared<test::FakeTransport>()};
  Config config;
  executeMSSQLRestore(test::ClientEnv(client, log), *staging, config, job, deps);
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(restoreProbe, "");
  EXPECT_TRUE(fake.Find(kFileList).has_value());
  EXPECT_EQ(paths::Dir(restoredFrom), inst);
  EXPECT_TRUE(fs::is_empty(FsPath(inst)));
}

TEST_F(HandoffUnderTheUnit, WhatSqlServerPutsInPlaceOfACopyIsNeverFollowed) {
  auto dir = mssqlBackupDir("");
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  const Stat secretBefore = statOf(secret);
  const std::string link = dir->PathOf("Sales_00000000000000aa.bak");
  const std::string fifo = dir->PathOf("Sales_00000000000000bb.bak");
  const std::string folder = dir->PathOf("Sales_00000000000000cc.bak");
  ASSERT_EQ(asSqlServer(uid, gid,
                        [&] {
                          return ::symlink(secret.c_str(), link.c_str()) == 0 &&
                                         ::mkfifo(fifo.c_str(), 0660) == 0 &&
                                         ::mkdir(folder.c_str(), 0770) == 0
                                     ? 0
                                     : 1;
                        }),
            0);
  const std::string out = work.Sub("taken.bak");
  for (const std::string name :
       {"Sales_00000000000000aa.bak", "Sales_00000000000000bb.bak", "Sales_00000000000000cc.bak"}) {
    SCOPED_TRACE(name);
    // Neither opened up to the group (chown and chmod would follow a link) nor taken as a
    // copy (the storage would get the secret).
    Status handed = handToSQLServer(*dir, name);
    EXPECT_FALSE(handed.ok());
    Status taken = takeFromSQLServer(*dir, name, out);
    ASSERT_FALSE(taken.ok());
    EXPECT_FALSE(PathExists(out));
    // A restore copy never lands on (or through) what is already at its name.
    const std::string own = work.WriteFile("downloaded", "restore copy");
    EXPECT_FALSE(moveIntoHandoff(own, *dir, name).ok());
    EXPECT_TRUE(PathExists(own));
  }
  EXPECT_THAT(handToSQLServer(*dir, "Sales_00000000000000aa.bak").error().Message(),
              HasSubstr("symbolic link"));
  EXPECT_THAT(takeFromSQLServer(*dir, "Sales_00000000000000aa.bak", out).error().Message(),
              HasSubstr("is not a plain file"));
  EXPECT_EQ(statOf(secret), secretBefore);
  EXPECT_EQ(ReadWholeFile(secret).value(), kSecret);

  // The whole job: a link written in place of the backup fails it and leaves the storage
  // without the secret.
  FakeSqlClient fake;
  fake.On(kBackup).action = [&](const SqlParams& p) -> std::optional<Error> {
    const std::string path = p.at(0);
    (void)asSqlServer(uid, gid, [&] { return ::symlink(secret.c_str(), path.c_str()); });
    return std::nullopt;
  };
  auto item = backup(fake, work.Sub("store"));
  EXPECT_EQ(item.Status, "failed");
  EXPECT_THAT(item.ErrorMessage.value_or(""), HasSubstr("is not a plain file"));
  EXPECT_FALSE(PathExists(lastOutput));
  EXPECT_EQ(ReadWholeFile(secret).value(), kSecret);
}

TEST_F(HandoffUnderTheUnit, CopiesMoveAcrossFileSystems) {
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(work.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  auto dir = mssqlBackupDir("");
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  const std::string other = "/dev/shm/cvagent-handoff-" + std::to_string(::getpid());
  fs::create_directory(FsPath(other));
  Cleanup drop([&] { (void)RemoveTree(other); });
  // In: copied into a new file that only then is opened up to the group.
  const std::string downloaded = paths::Join(other, "downloaded");
  test::TempDir::WriteFileAt(downloaded, "stored copy");
  ASSERT_TRUE(moveIntoHandoff(downloaded, *dir, "restore_00000000000000aa.bak").ok());
  EXPECT_FALSE(PathExists(downloaded));
  ASSERT_TRUE(handToSQLServer(*dir, "restore_00000000000000aa.bak").ok());
  EXPECT_EQ(statOf(dir->PathOf("restore_00000000000000aa.bak")), (Stat{0640, 0, gid}));
  // Out: SQL Server's file, which the agent may not even be able to read as its owner wrote it.
  const std::string written = dir->PathOf("Sales_00000000000000bb.bak");
  ASSERT_EQ(asSqlServer(uid, gid, [&] { return writeNew(written.c_str(), "backup"); }), 0);
  const std::string out = paths::Join(other, "Sales.bak");
  ASSERT_TRUE(takeFromSQLServer(*dir, "Sales_00000000000000bb.bak", out).ok());
  EXPECT_EQ(ReadWholeFile(out).value(), "backup");
  EXPECT_FALSE(PathExists(written));
}

TEST_F(HandoffUnderTheUnit, PlantedOrForeignHandoffFoldersAreRefused) {
  // TEMP_DIR as open as /tmp: another account can put anything at cvmssql.
  tempDirSetting = work.Sub("tmp");
  fs::create_directory(FsPath(tempDirSetting));
  ::chmod(tempDirSetting.c_str(), 01777);
  const std::string root = paths::Join(tempDirSetting, "cvmssql");
  const std::string victim = work.Sub("victim");
  fs::create_directory(FsPath(victim));
  ::chmod(victim.c_str(), 0755);
  test::TempDir::WriteFileAt(paths::Join(victim, "Sales_0123456789abcdef.bak"), "keep");
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"cvmssql a link by another account",
       [&] {
         ASSERT_EQ(asSqlServer(uid, gid, [&] { return ::symlink(victim.c_str(), root.c_str()); }),
                   0);
       },
       "symbolic link"},
      {"cvmssql a folder of another account",
       [&] {
         ASSERT_EQ(asSqlServer(uid, gid, [&] { return ::mkdir(root.c_str(), 0777); }), 0);
         ::symlink(victim.c_str(), paths::Join(root, "MSSQLSERVER").c_str());
       },
       "belongs to another account"},
      {"the instance folder a link",
       [&] {
         ::mkdir(root.c_str(), 0710);
         ::symlink(victim.c_str(), paths::Join(root, "MSSQLSERVER").c_str());
       },
       "symbolic link"},
      {"the instance folder of another account",
       [&] {
         ::mkdir(root.c_str(), 0777);
         ::mkdir(paths::Join(root, "MSSQLSERVER").c_str(), 0777);
         ::chown(paths::Join(root, "MSSQLSERVER").c_str(), uid, gid);
         ::chmod(root.c_str(), 0700);
       },
       "belongs to another account"},
  };
  const Stat victimBefore = statOf(victim);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (fs::is_symlink(FsPath(root))) {
      ::unlink(root.c_str());
    } else {
      (void)RemoveTree(root);
    }
    c.plant();
    auto dir = mssqlBackupDir("");
    ASSERT_FALSE(dir.ok());
    EXPECT_THAT(dir.error().Message(), HasSubstr(c.message));
    test::RecordingLog log;
    CleanupHandoffLeftovers(log);
    EXPECT_EQ(statOf(victim), victimBefore);
    EXPECT_TRUE(PathExists(paths::Join(victim, "Sales_0123456789abcdef.bak")));
    EXPECT_FALSE(PathExists(paths::Join(victim, "MSSQLSERVER")));
  }
}

TEST_F(HandoffUnderTheUnit, StartUpRemovesOnlyTheAgentsOwnLeftovers) {
  auto dir = mssqlBackupDir("");
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  const std::string victim = work.WriteFile("victim.bak", "keep");
  const std::string ownBackup = dir->PathOf("Sales_0123456789abcdef.bak");
  const std::string ownRestore = dir->PathOf("restore_fedcba9876543210.bak");
  const std::vector<std::string> kept = {dir->PathOf("notes.txt"),
                                         dir->PathOf("Sales_0123.bak"),
                                         dir->PathOf("Sales_0123456789ABCDEF.bak"),
                                         dir->PathOf("Sales_0123456789abcdef.bak.7z"),
                                         dir->PathOf("Link_00000000000000aa.bak"),
                                         dir->PathOf("Dir_00000000000000bb.bak")};
  // SQL Server's account wrote the crashed backup's copy and planted the rest.
  ASSERT_EQ(asSqlServer(uid, gid,
                        [&] {
                          int bad = writeNew(ownBackup.c_str(), "copy");
                          for (size_t i = 0; i < 4; ++i) bad |= writeNew(kept[i].c_str(), "x");
                          bad |= ::symlink(victim.c_str(), kept[4].c_str()) != 0;
                          bad |= ::mkdir(kept[5].c_str(), 0770) != 0;
                          return bad;
                        }),
            0);
  test::TempDir::WriteFileAt(ownRestore, "copy");
  test::TempDir::WriteFileAt(paths::Join(kept[5], "inner_00000000000000cc.bak"), "x");

  // A live agent's copy in another instance's folder stays while it holds the folder.
  mssqlGroupSetting.clear();
  auto busy = mssqlBackupDir("NAMED");
  ASSERT_TRUE(busy.ok()) << busy.error().Message();
  const std::string live = busy->PathOf("Orders_0123456789abcdef.bak");
  test::TempDir::WriteFileAt(live, "live");
  auto held = lockHandoffShared(*busy);
  ASSERT_TRUE(held.ok() && *held);

  test::RecordingLog log;
  CleanupHandoffLeftovers(log);
  EXPECT_FALSE(PathExists(ownBackup));
  EXPECT_FALSE(PathExists(ownRestore));
  for (const auto& k : kept) EXPECT_TRUE(PathExists(k)) << k;
  EXPECT_TRUE(PathExists(paths::Join(kept[5], "inner_00000000000000cc.bak")));
  EXPECT_EQ(ReadWholeFile(victim).value(), "keep");
  EXPECT_TRUE(PathExists(live));
  EXPECT_TRUE(
      log.Contains("Another agent is using the SQL Server hand-off folder " + busy->Path()));
  EXPECT_TRUE(log.Contains("Removed the SQL Server hand-off copy " + ownBackup));

  // Once that agent has let go, the next start takes its copy for a leftover.
  held->reset();
  CleanupHandoffLeftovers(log);
  EXPECT_FALSE(PathExists(live));
}

}  // namespace under_the_unit
}  // namespace
}  // namespace cvagent::sqlserver
