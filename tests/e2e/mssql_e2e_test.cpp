// The real agent with SQL Server work from the fake management server, through the real
// unixODBC and FreeTDS driver: against a closed port, and against the stand-in SQL Server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "support/agent_folder.h"
#include "support/fake_mssql.h"
#include "support/fake_server.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;

// The check and the backup task arrive in a single check-in answer and both point at the same
// closed port, so each must fail on its own path: the check in a source server report, the task in
// a backup report. Both carry the same connect-failure key.
TEST(MssqlE2E, CheckAndBackupOfAnUnreachableServerAreReported) {
  test::TempDir storage;
  // A port nobody listens on makes the connection fail with the driver's own error.
  const int port = test::FreeLocalPort();
  // The password is an unusual marker so that finding it in the log can only mean the agent wrote
  // it there.
  const nlohmann::json source = {{"host", "127.0.0.1"}, {"port", port},
                                 {"login", "sa"},       {"password", "pw-marker-7Qz"},
                                 {"db_type", "mssql"},  {"auth_mode", "sql"}};
  // The check is the same connection data plus an id, which the report must hand back so the
  // server can match the two.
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
  // Wait for both reports, since nothing here fixes which of them comes first.
  ASSERT_TRUE(WaitUntil([&] {
    return server.BodiesTo("/api/agent/source_server_report").size() == 1 &&
           server.BodiesTo("/api/agent/report").size() >= 1;
  })) << agent.LogText();
  run->Stop();

  auto check_ = server.BodiesTo("/api/agent/source_server_report")[0];
  EXPECT_EQ(check_["server_id"], 4);
  EXPECT_EQ(check_["ok"], false);
  // It must be an empty array: a null or a left-out field compares unequal to it and fails here.
  EXPECT_EQ(check_["databases"], nlohmann::json::array());
  const std::string err = check_["error"];
  // rfind with position 0 looks only at the very start, so this is a "starts with" test. The head
  // runs up to the opening quote of the error parameter; the driver's own text follows it.
  EXPECT_EQ(err.rfind("i18n:{\"k\":\"srv.mssql_connect_failed\",\"p\":{\"error\":\"", 0), 0u)
      << err;
  // This wording comes from FreeTDS, which shows that the real driver was loaded and tried to
  // connect.
  EXPECT_NE(err.find("Unable to connect"), std::string::npos) << err;

  auto report = server.BodiesTo("/api/agent/report")[0];
  EXPECT_EQ(report["task_id"], 31);
  ASSERT_EQ(report["results"].size(), 1u);
  const auto& item = report["results"][0];
  EXPECT_EQ(item["database_name"], "Sales");
  EXPECT_EQ(item["status"], "failed");
  // The field has to be absent altogether; contains would also be true for an exit_code sent as
  // null.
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

namespace cvagent::e2e {
namespace {

using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;

// Statements are compared by their beginning, so a caller can leave out the options that follow.
// An empty list gives false.
bool anyStartsWith(const std::vector<std::string>& all, const std::string& head) {
  for (const auto& s : all) {
    if (s.rfind(head, 0) == 0) return true;
  }
  return false;
}

// The whole SQL Server path through the real driver: unixODBC and FreeTDS sign in over TLS
// to the stand-in server, which runs as another account with only the hand-off folder's
// group. It writes the backups and reads the copies handed back for restores, so every
// access right on the way is the real one.
TEST(MssqlE2E, BackupAndVerificationRestoresThroughTheRealDriver) {
  if (auto why = test::FakeMssql::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  // The space, semicolon and brace in the password have a purpose: a semicolon ends a value in an
  // ODBC connection string and a brace opens a quoted one, so sign-in works only if the agent
  // quotes the password properly.
  test::FakeMssql sql(
      {{"logins", {{"sa", "Sql pa55;{x"}}},
       {"databases", {{"Sales", {{"size", 300000}}}, {"Damaged", {{"corrupt", true}}}}}});
  ASSERT_EQ(sql.Start(), "");
  test::TempDir storage;
  // The space checks that the password reaches the archiver as one argument.
  const std::string encPassword = "enc pw-7Qz";
  nlohmann::json check = sql.Source();
  check["server_id"] = 4;
  nlohmann::json target = sql.Source();
  target["check_id"] = 8;
  target["target_database_name"] = "Sales";
  const nlohmann::json task = {{"task_id", 41},
                               {"task_type", "mssql"},
                               {"run_ids", {{"r", 410}}},
                               {"database_names", {"Sales", "Damaged"}},
                               {"destination", {{"kind", "local"}, {"unc_path", storage.path()}}},
                               {"encryption_enabled", true},
                               {"encryption_password", encPassword},
                               {"source", sql.Source()}};
  FakeServer server;
  ASSERT_TRUE(server.Start());
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, nlohmann::json({{"server_checks", {check}},
                                                                       {"target_checks", {target}},
                                                                       {"tasks", {task}}})
                                                           .dump()));
  AgentFolder agent;
  // SQL Server's account passes through the folders above the hand-off folder, as it would
  // through /var/lib.
  ::chmod(agent.dir().c_str(), 0755);
  ::mkdir(agent.dataDir().c_str(), 0755);
  agent.WriteConfig(
      "SERVER_URL=" + server.BaseURL() +
      "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=60\nSERVER_CERT_FINGERPRINT=" + server.Fingerprint() +
      "\nSEVENZIP_PATH=7zz\nMSSQL_GROUP=" + test::FakeMssql::kGroup + "\n");
  {
    // The agent's run lives only in this block. It is over before the hand-off folder is examined
    // and before a second run starts in the same agent folder.
    auto run = agent.Start();
    ASSERT_TRUE(WaitUntil(
        [&] {
          // Results are summed over the reports, because the two databases may come in one report
          // or in two.
          size_t results = 0;
          for (const auto& r : server.BodiesTo("/api/agent/report")) results += r["results"].size();
          return server.BodiesTo("/api/agent/source_server_report").size() == 1 &&
                 server.BodiesTo("/api/agent/restore_target_check_report").size() == 1 &&
                 results == 2;
        },
        std::chrono::seconds(90)))
        << agent.LogText() << sql.Log();
    run->Stop();
  }
  const nlohmann::json src = server.BodiesTo("/api/agent/source_server_report")[0];
  EXPECT_EQ(src["ok"], true) << src;
  // The version travels in a field named pg_version for SQL Server too.
  EXPECT_EQ(src["pg_version"], "SQL Server 2022 (16.0.4135.4) Developer Edition (64-bit)");
  std::vector<std::string> listed;
  for (const auto& d : src["databases"]) listed.push_back(d["name"]);
  // The order ignores case: by plain byte order Sales would come before master. The system
  // databases master, model and msdb are listed as well.
  EXPECT_EQ(listed, (std::vector<std::string>{"Damaged", "master", "model", "msdb", "Sales"}));

  ASSERT_EQ(server.BodiesTo("/api/agent/restore_target_check_report").size(), 1u);
  EXPECT_EQ(server.BodiesTo("/api/agent/restore_target_check_report")[0],
            nlohmann::json({{"check_id", 8}, {"ok", true}, {"db_exists", true}}));
  std::map<std::string, nlohmann::json> results;
  for (const auto& report : server.BodiesTo("/api/agent/report")) {
    EXPECT_EQ(report["task_id"], 41);
    for (const auto& r : report["results"]) results[r["database_name"]] = r;
  }
  for (const char* db : {"Sales", "Damaged"}) {
    SCOPED_TRACE(db);
    const nlohmann::json& r = results[db];
    // Damaged succeeds here too: its backup can be taken and stored, and the corruption shows only
    // when the verification restore below runs CHECKDB.
    ASSERT_EQ(r["status"], "success") << r << agent.LogText();
    const std::string path = r["file_path"];
    EXPECT_EQ(path.rfind(storage.Sub(db) + "/", 0), 0u) << path;
    // The suffix is 7 characters long. The size test comes first because size() - 7 would wrap
    // around on a shorter path and make substr throw.
    EXPECT_TRUE(path.size() > 7 && path.substr(path.size() - 7) == ".bak.7z") << path;
    // The stored archive opens with the task's password and holds what the server wrote.
    test::TempDir out;
    ProcessSpec x;
    x.program = "7zz";
    // -y answers prompts that would otherwise block the test, and -- ends the switches, so the
    // path cannot be read as one.
    x.args = {"x", "-y", "-p" + encPassword, "-o" + out.path(), "--", path};
    ProcessResult got = RunProcess(x);
    ASSERT_EQ(got.exitCode, 0) << got.out << got.err;
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(out.path())) {
      found = test::ReadFileText(e.path().string())
                  .rfind("CVFAKEMSSQL1\n{\"db\": \"" + std::string(db), 0) == 0;
    }
    EXPECT_TRUE(found);
  }
  const std::vector<std::string> statements = sql.Statements();
  // COPY_ONLY keeps the backup from disturbing the server's own differential chain, and CHECKSUM
  // stores the checksums that the VERIFYONLY statement below relies on.
  EXPECT_TRUE(anyStartsWith(statements,
                            "BACKUP DATABASE [Sales] TO DISK = @P1 WITH COPY_ONLY, "
                            "CHECKSUM, INIT, FORMAT, STATS = 5, COMPRESSION"));
  EXPECT_TRUE(anyStartsWith(statements, "RESTORE VERIFYONLY FROM DISK = @P1 WITH CHECKSUM"));
  // Nothing is left in the hand-off folder.
  const std::string handoff = agent.dataDir() + "/cvmssql/MSSQLSERVER";
  // The folder itself must remain; is_empty would throw on a missing path, hence the assertion
  // first.
  ASSERT_TRUE(std::filesystem::is_directory(handoff));
  EXPECT_TRUE(std::filesystem::is_empty(handoff));

  // Second run: two verification restores (one clean, one that CHECKDB finds damaged) and a
  // restore into a new database.
  auto restore = [&](int id, const std::string& db, const std::string& target, bool verify) {
    // The source path is the one reported by the first run, so these jobs depend on the results
    // collected above.
    return nlohmann::json{{"restore_id", id},
                          {"task_type", "mssql"},
                          {"source_file_path", results[db]["file_path"]},
                          {"destination", {{"kind", "local"}, {"unc_path", storage.path()}}},
                          {"decryption_password", encPassword},
                          {"target_database_name", target},
                          {"is_auto_verify", verify},
                          {"target_source", sql.Source()}};
  };
  // The third name ends in a bracket on purpose, to test how it is quoted in the statement and
  // used in file names.
  server.Enqueue("/api/agent/checkin",
                 FakeAnswer(200, nlohmann::json({{"restore_jobs",
                                                  {restore(5, "Sales", "cv_verify_5", true),
                                                   restore(6, "Damaged", "cv_verify_6", true),
                                                   restore(7, "Sales", "Sales Copy]", false)}}})
                                     .dump()));
  {
    auto run = agent.Start();
    ASSERT_TRUE(WaitUntil([&] { return server.BodiesTo("/api/agent/restore_report").size() == 3; },
                          std::chrono::seconds(90)))
        << agent.LogText() << sql.Log();
    // Verification databases go after their reports.
    EXPECT_TRUE(WaitUntil([&] {
      // Each matching statement adds 1. Two are needed, so the database that failed its check must
      // be dropped as well as the clean one.
      int drops = 0;
      for (const auto& s : sql.Statements())
        drops += s.find("DROP DATABASE [cv_verify_") != std::string::npos;
      return drops >= 2;
    })) << agent.LogText();
    run->Stop();
  }
  std::map<int64_t, nlohmann::json> restores;
  // Keyed by restore id, as the three jobs may finish in any order.
  for (auto& b : server.BodiesTo("/api/agent/restore_report")) restores[b["restore_id"]] = b;
  // The whole body is compared, so a success that also carried an error message would fail.
  EXPECT_EQ(restores[5], nlohmann::json({{"restore_id", 5}, {"status", "success"}}))
      << agent.LogText();
  EXPECT_EQ(restores[7], nlohmann::json({{"restore_id", 7}, {"status", "success"}}));
  EXPECT_EQ(restores[6]["status"], "failed");
  const std::string damaged = restores[6].value("error_message", "");
  EXPECT_EQ(damaged.rfind("the restored database failed its integrity check (DBCC CHECKDB): "
                          "Msg 8928: Object ID 901578250",
                          0),
            0u)
      << damaged;
  // The closing summary must be there along with the first error, so the message keeps more than
  // the first line of CHECKDB's output.
  EXPECT_NE(damaged.find("Msg 8989: CHECKDB found 0 allocation errors and 2 consistency errors "
                         "in database 'cv_verify_6'."),
            std::string::npos)
      << damaged;

  // The new database's files went where the server keeps its data, under the new name; the
  // verification databases' files are gone with them.
  const std::string data = sql.dataPath();
  EXPECT_TRUE(std::filesystem::exists(data + "/Sales Copy].mdf"));
  EXPECT_TRUE(std::filesystem::exists(data + "/Sales Copy]_log.ldf"));
  EXPECT_FALSE(std::filesystem::exists(data + "/cv_verify_5.mdf"));
  EXPECT_FALSE(std::filesystem::exists(data + "/cv_verify_6.mdf"));
  const std::vector<std::string> after = sql.Statements();
  EXPECT_TRUE(anyStartsWith(after, "RESTORE FILELISTONLY FROM DISK = @P1"));
  // Inside brackets a closing bracket is doubled: Sales Copy] becomes [Sales Copy]]]. Each MOVE
  // pairs a logical file name with its new path, one for the data file and one for the log, which
  // makes five parameters with the backup's path.
  EXPECT_TRUE(anyStartsWith(after,
                            "RESTORE DATABASE [Sales Copy]]] FROM DISK = @P1 WITH "
                            "REPLACE, RECOVERY, CHECKSUM, MOVE @P2 TO @P3, MOVE @P4 TO @P5"));
  EXPECT_TRUE(anyStartsWith(after, "DBCC CHECKDB ([cv_verify_5]) WITH NO_INFOMSGS, ALL_ERRORMSGS"));
  // The copies handed over for the restores must be gone too, including the one whose restore was
  // reported failed.
  EXPECT_TRUE(std::filesystem::is_empty(handoff));

  const std::string log = agent.LogText();
  EXPECT_NE(log.find("[restore #5] DBCC CHECKDB found no errors"), std::string::npos) << log;
  // Neither the SQL login's password nor the archive password may appear in the log or in the
  // report bodies.
  for (const std::string& secret : {std::string("Sql pa55;{x"), encPassword}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    for (const auto& r : server.Requests()) {
      if (r.path == "/api/agent/checkin") continue;
      EXPECT_EQ(r.body.find(secret), std::string::npos) << r.path;
    }
  }
}

}  // namespace
}  // namespace cvagent::e2e
