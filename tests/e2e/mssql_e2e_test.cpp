// The real agent with SQL Server work from the fake management server: a source-server check
// and a backup task whose server does not answer (a closed port on 127.0.0.1). Both come
// back with the coded connection failure carrying FreeTDS's text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;

// One check-in answer carries both a server check and a backup task built on the same source, so
// the two paths meet the same failure and are compared against the same coded error.
TEST(MssqlE2E, CheckAndBackupOfAnUnreachableServerAreReported) {
  test::TempDir storage;
  // Nothing in this test listens on the port, so there is no SQL Server to reach.
  const int port = test::FreeLocalPort();
  const nlohmann::json source = {{"host", "127.0.0.1"}, {"port", port},
                                 {"login", "sa"},       {"password", "pw-marker-7Qz"},
                                 {"db_type", "mssql"},  {"auth_mode", "sql"}};
  // The check is a copy of the source with a server_id added; the task below embeds the source
  // itself, which stays without that id.
  nlohmann::json check = source;
  check["server_id"] = 4;
  const nlohmann::json answer = {
      {"server_checks", {check}},
      {"tasks",
       {{{"task_id", 31},
         {"task_type", "mssql"},
         {"run_ids", {{"r", 310}}},
         {"database_names", {"Sales"}},
         {"destination", {{"kind", "local"}, {"unc_path", storage.path()}}},
         {"source", source}}}}};
  FakeServer server;
  ASSERT_TRUE(server.Start());
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, answer.dump()));
  AgentFolder agent;
  agent.WriteConfig("SERVER_URL=" + server.BaseURL() +
                    "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=60\nSERVER_CERT_FINGERPRINT=" +
                    server.Fingerprint() + "\n");
  auto run = agent.Start();
  // The check must report exactly once, while the task may send further reports after the first.
  // Only the first body of each kind is read below.
  ASSERT_TRUE(WaitUntil([&] {
    return server.BodiesTo("/api/agent/source_server_report").size() == 1 &&
           server.BodiesTo("/api/agent/report").size() >= 1;
  })) << agent.LogText();
  run->Stop();

  auto check_ = server.BodiesTo("/api/agent/source_server_report")[0];
  EXPECT_EQ(check_["server_id"], 4);
  EXPECT_EQ(check_["ok"], false);
  EXPECT_EQ(check_["databases"], nlohmann::json::array());
  const std::string err = check_["error"];
  // rfind with start 0 can match only at the beginning, so 0 means the text starts with this
  // prefix and npos means it does not. The driver's own text follows as the error parameter.
  EXPECT_EQ(err.rfind("i18n:{\"k\":\"srv.mssql_connect_failed\",\"p\":{\"error\":\"", 0), 0u)
      << err;
  EXPECT_NE(err.find("Unable to connect"), std::string::npos) << err;

  auto report = server.BodiesTo("/api/agent/report")[0];
  EXPECT_EQ(report["task_id"], 31);
  ASSERT_EQ(report["results"].size(), 1u);
  const auto& item = report["results"][0];
  EXPECT_EQ(item["database_name"], "Sales");
  EXPECT_EQ(item["status"], "failed");
  // The key itself must be absent: contains would also be true for a null or zero exit code.
  EXPECT_FALSE(item.contains("exit_code")) << item.dump();
  EXPECT_EQ(
      item["error_message"].get<std::string>().rfind("i18n:{\"k\":\"srv.mssql_connect_failed\"", 0),
      0u)
      << item.dump();
  const std::string log = agent.LogText();
  EXPECT_EQ(log.find("pw-marker-7Qz"), std::string::npos);
  EXPECT_EQ(log.find("cannot run SQL Server"), std::string::npos);
}

}  // namespace
}  // namespace cvagent::e2e
