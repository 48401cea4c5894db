// An mssql task through the real task queue into a local folder storage, with the scripted
// SQL Server: the engine's folder names and the report the server receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "sqlserver/backup.h"
#include "support/fake_sql.h"
#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tasks/queue.h"

namespace cvagent::sqlserver {
namespace {

using namespace protocol;
using test::FakeSqlClient;

// Hands one task naming two databases to the queue, then checks both the server's reports and the
// files on disk. The backup hand-off folder and the final store are separate folders under one
// temporary directory.
TEST(MssqlQueue, TaskRunsThroughTheQueueAndIsReported) {
  test::TempDir work;
  // This setting is global to the process, so the old value is kept and put back once the queue
  // has returned; otherwise later tests would inherit a path under this test's temporary folder.
  const std::string saved = mssqlBackupDirSetting;
  mssqlBackupDirSetting = paths::Join(work.path(), "handoff");
  const std::string store = paths::Join(work.path(), "store");
  std::filesystem::create_directories(FsPath(store));

  FakeSqlClient fake;
  fake.Answer(
      "SELECT CAST(SERVERPROPERTY('ProductVersion')",
      {FakeSqlClient::Row({"", "", "", ""}, {std::string("15.0.2000.5"), std::string("Standard"),
                                             int64_t{2}, std::monostate{}})});
  fake.Answer("SELECT is_encrypted", {FakeSqlClient::Row({""}, {false})});
  fake.On("BACKUP DATABASE ").writeParam = 1;
  MSSQLBackupOptions options;
  options.client = &fake;

  tasks::QueueDeps deps;
  deps.engines.SetStart("mssql", MSSQLBackupEngine(options));
  // Nothing is pending, so the queue's only work is the task passed to it directly.
  deps.intake.takePending = [] { return std::vector<Task>{}; };
  deps.intake.markInProgress = [](const std::vector<Task>&, bool) {};
  deps.intake.currentLimit = [] { return 2; };

  Task task;
  task.TaskID = 21;
  task.TaskType = "mssql";
  task.RunIDs = {{"r", 210}};
  // The second name holds a colon, which must not reach the folder name: "a:b" is expected under
  // "a_b", while "Sales" stays as it is.
  task.DatabaseNames = {"Sales", "a:b"};
  task.Destination.Kind = "local";
  task.Destination.UNCPath = store;
  Source src;
  src.Host = "db01";
  src.Port = 1433;
  src.AuthMode = "sql";
  task.Source = src;

  Config config;
  auto transport = std::make_shared<test::FakeTransport>();
  APIClient client("https://srv", "key", transport);
  test::RecordingLog log;
  tasks::runTaskQueue(deps, config, test::ClientEnv(client, log), {task}, 2);
  mssqlBackupDirSetting = saved;

  auto reports = transport->SentTo(kReportPath);
  ASSERT_GE(reports.size(), 1u);
  // Results are gathered by database name across all reports, so the test doesn't depend on how
  // they are split up; a later result for the same database replaces an earlier one.
  std::map<std::string, nlohmann::json> byDb;
  for (auto& r : reports) {
    auto j = nlohmann::json::parse(*r.body);
    for (auto& item : j["results"]) byDb[item["database_name"]] = item;
  }
  // Must hold before the loop, because looking up a missing name with [] would insert an empty
  // entry.
  ASSERT_EQ(byDb.size(), 2u);
  for (const char* db : {"Sales", "a:b"}) {
    const auto& item = byDb[db];
    EXPECT_EQ(item["status"], "success") << item.dump();
    EXPECT_FALSE(item.contains("exit_code")) << item.dump();
    const std::string folder = std::string(db) == "Sales" ? "Sales" : "a_b";
    // Only the parent folder is compared, which leaves the file name free.
    EXPECT_EQ(paths::Dir(item["file_path"].get<std::string>()), paths::Join(store, folder));
    EXPECT_TRUE(PathExists(item["file_path"].get<std::string>()));
  }
}

}  // namespace
}  // namespace cvagent::sqlserver
