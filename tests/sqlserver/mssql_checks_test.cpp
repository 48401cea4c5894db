// The SQL Server source-server and restore-target checks against the scripted client.
#include "sqlserver/mssql_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_sql.h"
#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/test_env.h"

namespace cvagent::sqlserver {
namespace {

using namespace protocol;
using test::FakeSqlClient;
using ::testing::HasSubstr;

using test::kProps;
// The beginning of the listing statement is enough to script and find it; the whole text is
// compared once, in the first test below.
const char* kList = "SELECT d.name, (SELECT SUM(CAST(mf.size AS bigint))";
using test::kCount;

// The four columns have empty names, so only their position tells them apart: version, edition, an
// integer and the instance name.
SqlRows props(const std::string& version,
              const std::string& edition = "Standard Edition (64-bit)") {
  return {
      FakeSqlClient::Row({"", "", "", ""}, {version, edition, int64_t{2}, std::string("INST")})};
}

Source server() {
  Source s;
  s.Host = "db01";
  s.Port = 1433;
  s.Login = "sa";
  s.Password = "pw";
  s.DBType = "mssql";
  s.Instance = "INST";
  s.AuthMode = "sql";
  return s;
}

class MssqlChecks : public ::testing::Test {
 protected:
  FakeSqlClient fake;
  CheckOptions opts{&fake, kCheckLimit};
  // Declared before client, which takes it while the members are initialized in this order. A test
  // that puts a new transport here also needs a new client, because this one was built with the
  // first transport.
  std::shared_ptr<test::FakeTransport> transport = std::make_shared<test::FakeTransport>();
  APIClient client{"https://srv", "key", transport};
  test::RecordingLog log;

  // Expects exactly one report on the current transport. EXPECT_EQ does not end the test, so an
  // empty list yields a null JSON value instead of indexing past the end.
  nlohmann::json targetReport() {
    auto sent = transport->SentTo(kRestoreTargetCheckReportPath);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? nlohmann::json() : nlohmann::json::parse(*sent[0].body);
  }
};

TEST_F(MssqlChecks, SourceServerListsOnlineDatabasesWithSizes) {
  fake.Answer(kProps, props("15.0.2000.5"));
  // Sizes come in three shapes: an integer, NULL for an unknown size, which must stay without a
  // value, and a number sent as text.
  fake.Answer(
      kList, {FakeSqlClient::Row({"name", ""}, {std::string("master"), int64_t{8192}}),
              FakeSqlClient::Row({"name", ""}, {std::string("Sales"), std::monostate{}}),
              FakeSqlClient::Row({"name", ""}, {std::string("Big"), std::string("123456789012")})});
  SourceServerReport r = InvokeMSSQLServerCheck(test::QuietEnv(), 4, server(), opts);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.ServerID, 4);
  EXPECT_EQ(r.PgVersion, "SQL Server 2019 (15.0.2000.5) Standard Edition (64-bit)");
  ASSERT_EQ(r.Databases.size(), 3u);
  EXPECT_EQ(r.Databases[0].SizeBytes, 8192);
  EXPECT_FALSE(r.Databases[1].SizeBytes.has_value());
  EXPECT_EQ(r.Databases[2].SizeBytes, 123456789012);
  EXPECT_EQ(fake.LastSpec()->instance, "INST");
  EXPECT_EQ(fake.OpenPools(), 0);
  auto list = fake.Find(kList);
  ASSERT_TRUE(list);
  // Files are counted in pages of 8192 bytes. Without the bigint cast the product would overflow
  // an int from 262144 pages (2 GB) on. The filter leaves out tempdb (database_id 2), databases
  // that are not online (state 0 is online) and snapshots, which have a source_database_id.
  EXPECT_EQ(list->statement,
            "SELECT d.name, (SELECT SUM(CAST(mf.size AS bigint)) * 8192 FROM sys.master_files mf\n"
            "\t\tWHERE mf.database_id = d.database_id) FROM sys.databases d\n"
            "\t\tWHERE d.database_id <> 2 AND d.state = 0 AND d.source_database_id IS NULL ORDER "
            "BY d.name");
}

TEST_F(MssqlChecks, SourceServerFailures) {
  // Old server: refused before any database is listed.
  fake.Answer(kProps, props("12.0.6024.0"));
  SourceServerReport old = InvokeMSSQLServerCheck(test::QuietEnv(), 1, server(), opts);
  EXPECT_FALSE(old.OK);
  EXPECT_THAT(*old.Error, HasSubstr("srv.mssql_version_unsupported"));
  // No product name is shown for version 12, so the number stands in both places, unlike "SQL
  // Server 2019 (15.0.2000.5)" above.
  EXPECT_THAT(*old.Error, HasSubstr("SQL Server 12.0.6024.0 (12.0.6024.0)"));
  EXPECT_FALSE(fake.Find(kList));

  fake.Answer(kProps, props("16.0.1000.6"));
  // The connection works here and only the listing fails, yet the report uses the same
  // connect_failed key with the server's text inside.
  fake.Fail(kList, FakeSqlClient::ServerError({{229, "SELECT permission denied"}}));
  SourceServerReport list = InvokeMSSQLServerCheck(test::QuietEnv(), 1, server(), opts);
  EXPECT_EQ(*list.Error,
            "i18n:{\"k\":\"srv.mssql_connect_failed\",\"p\":{\"error\":\"SELECT permission "
            "denied\"}}");

  // The listing is still scripted to fail, so seeing the login text shows that the ping comes
  // first and ends the check.
  fake.pingError = FakeSqlClient::ServerError({{18456, "Login failed for user 'sa'."}});
  SourceServerReport login = InvokeMSSQLServerCheck(test::QuietEnv(), 1, server(), opts);
  EXPECT_FALSE(login.OK);
  EXPECT_THAT(*login.Error, HasSubstr("Login failed for user 'sa'."));
  EXPECT_EQ(fake.OpenPools(), 0);
}

TEST_F(MssqlChecks, TargetCheckReportsExistence) {
  fake.Answer(kProps, props("16.0.1000.6"));
  fake.Answer(kCount, {FakeSqlClient::Row({""}, {int64_t{1}})});
  // The bracket and the quote in the name must reach the count query unchanged as a parameter,
  // with no quoting applied.
  InvokeMSSQLTargetCheck(test::ClientEnv(client, log), 9, server(), std::string("x]'y"), opts);
  nlohmann::json j = targetReport();
  EXPECT_EQ(j["check_id"], 9);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["db_exists"], true);
  EXPECT_FALSE(j.contains("error") && !j["error"].is_null());
  EXPECT_EQ(fake.Find(kCount)->params, std::vector<std::string>{"x]'y"});
  EXPECT_TRUE(log.Contains("[target check #9] OK"));
  EXPECT_EQ(fake.OpenPools(), 0);
}

TEST_F(MssqlChecks, TargetCheckWithoutNameOrWithBrokenPropsStillOk) {
  // Neither query decides the verdict: a server that accepts the connection is reported as ok even
  // when both of them fail.
  fake.Fail(kProps, FakeSqlClient::ServerError({{208, "Invalid object"}}));
  fake.Fail(kCount, FakeSqlClient::ServerError({{208, "Invalid object"}}));
  InvokeMSSQLTargetCheck(test::ClientEnv(client, log), 3, server(), std::nullopt, opts);
  nlohmann::json j = targetReport();
  EXPECT_EQ(j["ok"], true);
  EXPECT_FALSE(j.contains("db_exists") && !j["db_exists"].is_null());
  EXPECT_FALSE(fake.Find(kCount));

  // targetReport() expects a single report, so the second run gets its own transport and a client
  // built on it.
  transport = std::make_shared<test::FakeTransport>();
  APIClient c2{"https://srv", "key", transport};
  InvokeMSSQLTargetCheck(test::ClientEnv(c2, log), 3, server(), std::string("Copy"), opts);
  nlohmann::json k = targetReport();
  EXPECT_EQ(k["ok"], true);
  // A failed count means unknown, which is reported as a missing or null db_exists and not as
  // false.
  EXPECT_FALSE(k.contains("db_exists") && !k["db_exists"].is_null());
}

TEST_F(MssqlChecks, TargetCheckFailures) {
  fake.Answer(kProps, props("11.0.7001.0"));
  InvokeMSSQLTargetCheck(test::ClientEnv(client, log), 5, server(), std::string("Copy"), opts);
  nlohmann::json j = targetReport();
  EXPECT_EQ(j["ok"], false);
  EXPECT_THAT(j["error"].get<std::string>(), HasSubstr("srv.mssql_version_unsupported"));
  // A version refusal reaches the report but writes no log line with this check's tag, while the
  // failed open below does.
  EXPECT_FALSE(log.Contains("[target check #5]"));

  transport = std::make_shared<test::FakeTransport>();
  APIClient c2{"https://srv", "key", transport};
  // The pool cannot be opened at all, so this text wins over the old version still scripted in
  // kProps.
  fake.openError = Error("the SQL Server password contains a NUL character");
  InvokeMSSQLTargetCheck(test::ClientEnv(c2, log), 6, server(), std::string("Copy"), opts);
  nlohmann::json k = targetReport();
  EXPECT_EQ(k["ok"], false);
  EXPECT_EQ(k["error"],
            "i18n:{\"k\":\"srv.mssql_connect_failed\",\"p\":{\"error\":\"the SQL Server password "
            "contains a NUL character\"}}");
  EXPECT_TRUE(log.Contains("[target check #6] FAILED: i18n:"));
}

}  // namespace
}  // namespace cvagent::sqlserver
