#include "restore/restore.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace cvagent::restore {
namespace {

using namespace protocol;
using test::FakeTransport;

TEST(RestoreTargetDescriptionTest, Forms) {
  RestoreJob pg;
  pg.TaskType = "postgres";
  pg.TargetDatabaseName = "db1";
  pg.TargetSource = RestoreTargetSource{};
  pg.TargetSource->Host = "h";
  pg.TargetSource->Port = 5432;
  EXPECT_EQ(restoreTargetDescription(pg), "db1@h:5432");
  pg.TargetSource.reset();
  EXPECT_EQ(restoreTargetDescription(pg), "unknown target");
  pg.TargetPath = "/restore/here";
  EXPECT_EQ(restoreTargetDescription(pg), "/restore/here");
  RestoreJob other = pg;
  other.TaskType = "";
  other.TargetSource = RestoreTargetSource{};
  EXPECT_EQ(restoreTargetDescription(other), "/restore/here");
}

TEST(RestoreDispatchTest, SqlServerOrdersAreAnsweredPlainlyAndStagingIsRemoved) {
  auto transport = std::make_shared<FakeTransport>();
  APIClient client("https://srv", "key", transport);
  test::RecordingLog log;
  test::TempDir dir;
  RestoreDeps deps;
  std::string staging;
  deps.stagingRoot = [&]() -> Result<std::string> {
    staging = dir.Sub("stage");
    std::filesystem::create_directories(staging + "/inner");
    return staging;
  };
  RestoreJob job;
  job.RestoreID = 61;
  job.TaskType = "mssql";
  job.SourceFilePath = "db.bak";
  ExecuteRestore(Config{}, log, client, job, deps);
  auto sent = transport->SentTo(kRestoreReportPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(*sent[0].body),
            nlohmann::json({{"restore_id", 61},
                            {"status", "failed"},
                            {"error_message", mssqlRestoreUnavailableText()}}));
  EXPECT_TRUE(log.Contains("[restore #61] FAILED: " + mssqlRestoreUnavailableText()));
  EXPECT_FALSE(std::filesystem::exists(staging));

  // A staging folder that cannot be made ends the restore before anything else.
  deps.stagingRoot = []() -> Result<std::string> { return Error("mkdir cvtemp: read-only"); };
  job.RestoreID = 62;
  job.TaskType = "files";
  job.TargetPath = "/x";
  ExecuteRestore(Config{}, log, client, job, deps);
  sent = transport->SentTo(kRestoreReportPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(*sent[1].body)["error_message"],
            "failed to create staging directory: mkdir cvtemp: read-only");
}

}  // namespace
}  // namespace cvagent::restore
