#include "checkin/db_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "checkin/checks.h"
#include "checkin/inprogress.h"
#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/test_env.h"

namespace cvagent::checkin {
namespace {

using namespace protocol;
using test::FakeTransport;

class DbChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = std::make_shared<FakeTransport>();
    client_ = std::make_shared<APIClient>("https://srv", "key", transport_);
    // Records the type of each order it receives, so a test can tell which orders were routed
    // here. The database named "a,b" must stay one entry in the report; a list joined and split on
    // commas would turn the two names into three.
    workers_.pgServerCheck = [this](const ServerCheck& o) {
      pgCalls_.push_back(o.DBType);
      SourceServerReport r;
      r.ServerID = o.ServerID;
      r.OK = true;
      r.PgVersion = "15.4";
      r.Databases = {{"a,b", 8192}, {"postgres", 7000}};
      return r;
    };
    // Sends nothing, so a request on the target report path during a test comes from
    // runTargetCheck itself.
    workers_.pgTargetCheck = [this](const RestoreTargetCheck& o) { pgCalls_.push_back(o.DBType); };
  }

  // Collects the bodies sent to one path since the test began, in sending order. The list grows
  // across steps, which is why later assertions look at back() or at the new total.
  std::vector<nlohmann::json> sent(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& r : transport_->SentTo(path)) out.push_back(nlohmann::json::parse(*r.body));
    return out;
  }

  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<APIClient> client_;
  test::RecordingLog log_;
  // SetUp leaves the SQL Server hooks empty, and the refusal cases depend on that.
  DatabaseWorkers workers_;
  std::vector<std::string> pgCalls_;
};

TEST_F(DbChecksTest, ServerCheckGoesByDatabaseType) {
  // The type is compared exactly and with case: an empty, unknown or upper-case type still reaches
  // the PostgreSQL hook.
  for (const char* type : {"postgres", "", "oracle", "MSSQL"}) {
    ServerCheck o;
    o.ServerID = 3;
    o.Host = "db1";
    o.Port = 5432;
    o.DBType = type;
    runServerCheck(o, test::ClientEnv(*client_, log_), workers_);
  }
  EXPECT_EQ(pgCalls_, (std::vector<std::string>{"postgres", "", "oracle", "MSSQL"}));
  auto reports = sent(kSourceServerReportPath);
  ASSERT_EQ(reports.size(), 4u);
  // Comparing the whole object also proves that a successful report has no "error" key, not even a
  // null one.
  EXPECT_EQ(reports[0], nlohmann::json::parse(R"({"server_id":3,"ok":true,"pg_version":"15.4",
      "databases":[{"name":"a,b","size_bytes":8192},{"name":"postgres","size_bytes":7000}]})"));
  EXPECT_TRUE(log_.Contains("Checking source server: db1:5432"));
  EXPECT_TRUE(log_.Contains("  -> OK, 2 database(s)"));

  // SQL Server is not checked by this build: a plain answer, an empty database list.
  ServerCheck ms;
  ms.ServerID = 4;
  ms.Host = "sql1";
  ms.Port = 1433;
  ms.DBType = "mssql";
  runServerCheck(ms, test::ClientEnv(*client_, log_), workers_);
  // Still four calls, so the SQL Server order did not fall through to the PostgreSQL hook.
  EXPECT_EQ(pgCalls_.size(), 4u);
  reports = sent(kSourceServerReportPath);
  EXPECT_EQ(reports.back(), nlohmann::json({{"server_id", 4},
                                            {"ok", false},
                                            {"error", mssqlCheckUnavailableText()},
                                            {"databases", nlohmann::json::array()}}));
  EXPECT_TRUE(log_.Contains("  -> FAILED: " + mssqlCheckUnavailableText()));

  // Once filled, the SQL Server hook answers instead.
  workers_.mssqlServerCheck = [](const ServerCheck& o) {
    SourceServerReport r;
    r.ServerID = o.ServerID;
    r.OK = true;
    return r;
  };
  // The hooks are passed in on each call, so the same order takes the new route without further
  // setup.
  runServerCheck(ms, test::ClientEnv(*client_, log_), workers_);
  EXPECT_EQ(sent(kSourceServerReportPath).back(),
            nlohmann::json({{"server_id", 4}, {"ok", true}, {"databases", nlohmann::json::array()}}));
}

TEST_F(DbChecksTest, ServerReportThatCannotBeSentIsLogged) {
  // Makes the send fail while the check itself succeeds. Both facts must show in the log: the send
  // error and the OK line with the database count.
  transport_->Script(kSourceServerReportPath, Error("connection refused"));
  ServerCheck o;
  o.ServerID = 5;
  o.DBType = "postgres";
  runServerCheck(o, test::ClientEnv(*client_, log_), workers_);
  EXPECT_TRUE(log_.Contains("  failed to send source server report: "));
  EXPECT_TRUE(log_.Contains("connection refused"));
  EXPECT_TRUE(log_.Contains("  -> OK, 2 database(s)"));
}

TEST_F(DbChecksTest, TargetCheckGoesByDatabaseType) {
  RestoreTargetCheck pg;
  pg.CheckID = 7;
  pg.DBType = "postgres";
  runTargetCheck(pg, test::ClientEnv(*client_, log_), workers_);
  EXPECT_EQ(pgCalls_, std::vector<std::string>{"postgres"});
  // With a hook present the runner adds no report of its own; otherwise the server would receive
  // two for one order.
  EXPECT_TRUE(sent(kRestoreTargetCheckReportPath).empty());

  RestoreTargetCheck ms = pg;
  ms.CheckID = 8;
  ms.DBType = "mssql";
  runTargetCheck(ms, test::ClientEnv(*client_, log_), workers_);
  EXPECT_EQ(pgCalls_.size(), 1u);
  auto reports = sent(kRestoreTargetCheckReportPath);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], nlohmann::json({{"check_id", 8},
                                        {"ok", false},
                                        {"error", mssqlCheckUnavailableText()}}));
  EXPECT_TRUE(log_.Contains("[target check #8] FAILED: " + mssqlCheckUnavailableText()));
}

TEST_F(DbChecksTest, InstalledWorkersRunInTheBackgroundByKey) {
  // Holds the first run open until the test raises it. Without this the first run could finish
  // before the second order arrives, and the second would then run too.
  Event release;
  std::atomic<int> runs{0};
  workers_.pgServerCheck = [&](const ServerCheck& o) {
    ++runs;
    release.Wait();
    SourceServerReport r;
    r.ServerID = o.ServerID;
    r.OK = true;
    return r;
  };
  CheckWorkers cw;
  InstallDatabaseChecks(cw, test::ClientEnv(*client_, log_), workers_);
  ASSERT_TRUE(cw.serverCheck && cw.targetCheck);
  ServerCheck o;
  o.ServerID = 11;
  o.DBType = "postgres";
  runInBackground(log_, "sv:11", [&] { cw.serverCheck(o); });
  // Same key while the first run is still blocked: this order is dropped, not queued, so the count
  // at the end stays at 1.
  runInBackground(log_, "sv:11", [&] { cw.serverCheck(o); });
  ASSERT_TRUE(log_.WaitFor("Checking source server"));
  EXPECT_TRUE(checkRunning("sv:11"));
  release.Raise();
  ASSERT_TRUE(log_.WaitFor("  -> OK, 0 database(s)"));
  // The key is freed some time after the result line is logged, so it is polled for about 5 s at
  // most (500 × 10 ms). The wait also matters for lifetime, since the background run uses this
  // test's locals by reference.
  for (int i = 0; i < 500 && checkRunning("sv:11"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(checkRunning("sv:11"));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace cvagent::checkin
