// The real agent answers a source-server check and a restore-target check and runs two
// restores (one into a new database, one automatic verification) against a real PostgreSQL.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/gotext.h"
#include "postgres/pg_test_server.h"
#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;
using test::PgTestServer;

// One check-in answer carries all four jobs. The test waits for their reports, then checks the
// report bodies, the restored rows, the log, and that the role's password has not leaked.
TEST(PgRestoreE2E, ChecksAndRestoresAgainstARealServer) {
  std::string skip, error;
  auto pg = PgTestServer::Start(&skip, &error);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(pg) << error;
  ASSERT_EQ(pg->Sql("CREATE DATABASE shop"), "");
  // The 40 rows are counted again in the restored copy at the end.
  ASSERT_EQ(pg->Sql("CREATE TABLE t AS SELECT g AS id FROM generate_series(1, 40) g", "shop"), "");
  test::TempDir storage;
  ProcessSpec dump;
  dump.program = PgTestServer::PgDump();
  // The dump is made without --create. Its name in the storage folder has to match
  // source_file_path in the restore jobs.
  dump.args = {"-h",
               "127.0.0.1",
               "-p",
               std::to_string(pg->port),
               "-U",
               pg->Super().login,
               "-Fc",
               "-f",
               storage.Sub("shop.backup"),
               "shop"};
  dump.env = {{"PGPASSWORD", pg->SuperPassword()}};
  ASSERT_TRUE(RunProcess(dump).ok());

  // The agent gets the login from Role(), while the test itself dumps with the one from Super().
  // This object is the base of both checks and the target of both restores.
  const nlohmann::json server = {{"host", "127.0.0.1"},
                                 {"port", pg->port},
                                 {"login", pg->Role().login},
                                 {"password", pg->RolePassword()},
                                 {"db_type", "postgres"}};
  nlohmann::json check = server;
  check["server_id"] = 1;
  nlohmann::json target = server;
  target["check_id"] = 2;
  target["target_database_name"] = "shop";
  // The source path is relative to the storage folder given as the destination. Both jobs read the
  // same dump and differ in id, database name and the verify flag.
  auto restore = [&](int id, const std::string& db, bool verify) {
    return nlohmann::json{{"restore_id", id},
                          {"task_type", "postgres"},
                          {"source_file_path", "shop.backup"},
                          {"destination", {{"kind", "local"}, {"unc_path", storage.path()}}},
                          {"target_database_name", db},
                          {"is_auto_verify", verify},
                          {"target_source", server}};
  };
  // Braces around a single object make a one-element array here, so server_checks and
  // target_checks are sent as lists like restore_jobs.
  const nlohmann::json answer = {
      {"server_checks", {check}},
      {"target_checks", {target}},
      {"restore_jobs", {restore(3, "shop_copy", false), restore(4, "verify_3f9a", true)}},
      {"max_concurrent_dumps", 2}};

  FakeServer fake;
  ASSERT_TRUE(fake.Start());
  fake.Enqueue("/api/agent/checkin", FakeAnswer(200, answer.dump()));
  AgentFolder agent;
  // With 60 seconds between check-ins, the jobs are meant to be picked up by the first one, within
  // the wait below.
  agent.WriteConfig("SERVER_URL=" + fake.BaseURL() +
                    "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=60\nSERVER_CERT_FINGERPRINT=" +
                    fake.Fingerprint() + "\nPSQL_PATH=" + PgTestServer::Psql() +
                    "\nPGRESTORE_PATH=" + PgTestServer::PgRestore() + "\nSEVENZIP_PATH=7zz\n");
  auto run = agent.Start();
  // The counts are exact, so a report sent twice before the others have arrived makes the wait run
  // out and fail, with the agent's log as the message.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return fake.BodiesTo("/api/agent/source_server_report").size() == 1 &&
               fake.BodiesTo("/api/agent/restore_target_check_report").size() == 1 &&
               fake.BodiesTo("/api/agent/restore_report").size() == 2;
      },
      std::chrono::seconds(60)))
      << agent.LogText();
  // The verification database is dropped after its report has gone out.
  EXPECT_TRUE(WaitUntil([&] { return !pg->DatabaseExists("verify_3f9a"); }));
  // The agent is stopped before its output is taken, which is searched for the password below.
  ProcessResult out = run->Stop();

  nlohmann::json src = fake.BodiesTo("/api/agent/source_server_report")[0];
  EXPECT_EQ(src["ok"], true) << src;
  bool listed = false;
  // The server may hold other databases as well, so the list only has to contain "shop".
  for (const auto& d : src["databases"]) listed = listed || d["name"] == "shop";
  EXPECT_TRUE(listed) << src;
  EXPECT_EQ(fake.BodiesTo("/api/agent/restore_target_check_report")[0],
            nlohmann::json({{"check_id", 2}, {"ok", true}, {"db_exists", true}}));
  // The two restores may finish in either order, so their reports are looked up by restore_id and
  // not by position.
  std::map<int64_t, nlohmann::json> restores;
  for (auto& b : fake.BodiesTo("/api/agent/restore_report")) {
    restores[b["restore_id"].get<int64_t>()] = b;
  }
  // Comparing the whole object also rules out extra fields, such as an error text beside the
  // success status.
  EXPECT_EQ(restores[3], nlohmann::json({{"restore_id", 3}, {"status", "success"}}));
  EXPECT_EQ(restores[4], nlohmann::json({{"restore_id", 4}, {"status", "success"}}));
  std::string rows;
  // A success report alone does not prove that data arrived, so the rows are counted in the new
  // database.
  EXPECT_EQ(pg->Sql("SELECT count(*) FROM t", "shop_copy", &rows), "");
  EXPECT_EQ(TrimSpace(rows), "40");

  const std::string log = agent.LogText();
  EXPECT_NE(log.find("[target check #2] target database \"shop\" exists: true"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[restore #4] auto-verify cleanup: dropping test database \"verify_3f9a\""),
            std::string::npos);
  // The password must appear neither in the log nor on either output stream. The loop after this
  // one looks for it in the request bodies.
  for (const std::string& where : {log, out.out, out.err}) {
    EXPECT_EQ(where.find(pg->RolePassword()), std::string::npos);
  }
  for (const auto& r : fake.Requests()) {
    if (r.path == "/api/agent/checkin") continue;
    EXPECT_EQ(r.body.find(pg->RolePassword()), std::string::npos) << r.path;
  }
}

}  // namespace
}  // namespace cvagent::e2e
