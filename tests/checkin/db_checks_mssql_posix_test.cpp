// The agent's real database workers send SQL Server orders to the ODBC checks: a closed port
// on 127.0.0.1 comes back as the coded connection failure with FreeTDS's own text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "checkin/db_checks.h"
#include "support/fake_transport.h"
#include "support/peers.h"
#include "support/recording_log.h"
#include "support/test_env.h"

namespace cvagent::checkin {
namespace {

using namespace protocol;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the agent's own worker set over a fake transport and a recording log, then calls the two
// SQL Server hooks directly with the same connection details. The server check hands its report
// back to the caller, so the result is read from the return value. The target check returns
// nothing to the test, so its outcome is read from the request it posted and from the log line
// with the order's ID.
TEST(RealDatabaseWorkersMssql, ChecksReachTheOdbcClient) {
  Config config;
  auto transport = std::make_shared<test::FakeTransport>();
  APIClient client("https://srv", "key", transport);
  test::RecordingLog log;
  DatabaseWorkers w =
      RealDatabaseWorkers(config, test::ClientEnv(client, log), restore::DefaultRestoreDeps());
  // An empty hook would throw when called, so the test stops here if either one is unset.
  ASSERT_TRUE(w.mssqlServerCheck);
  ASSERT_TRUE(w.mssqlTargetCheck);

  ServerCheck order;
  order.ServerID = 5;
  order.Host = "127.0.0.1";
  // The port is looked up at run time, since a fixed number could belong to a server running on
  // the test machine.
  order.Port = test::FreeLocalPort();
  order.DBType = "mssql";
  order.AuthMode = "sql";
  order.Login = "sa";
  order.Password = "pw";
  SourceServerReport r = w.mssqlServerCheck(order);
  EXPECT_EQ(r.ServerID, 5);
  EXPECT_FALSE(r.OK);
  EXPECT_THAT(r.Error.value_or(""), StartsWith("i18n:{\"k\":\"srv.mssql_connect_failed\""));
  EXPECT_THAT(r.Error.value_or(""), HasSubstr("Unable to connect"));

  RestoreTargetCheck target;
  // Assigning through the Source base copies just the part both order types share, so the target
  // check meets the same closed port.
  static_cast<Source&>(target) = order;
  target.CheckID = 6;
  target.TargetDatabaseName = "Copy";
  w.mssqlTargetCheck(target);
  auto sent = transport->SentTo(kRestoreTargetCheckReportPath);
  // Stops the test on a wrong count, because sent[0] is read next.
  ASSERT_EQ(sent.size(), 1u);
  auto j = nlohmann::json::parse(*sent[0].body);
  EXPECT_EQ(j["check_id"], 6);
  EXPECT_EQ(j["ok"], false);
  EXPECT_TRUE(log.Contains("[target check #6] FAILED: i18n:"));
}

}  // namespace
}  // namespace cvagent::checkin
