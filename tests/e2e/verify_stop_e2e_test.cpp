// The real agent killed (kill -9) or stopped (SIGTERM, SIGINT) while an automatic
// verification restore runs pg_restore against a real PostgreSQL: nothing stays behind for
// good, and the same order sent again works.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/settings.h"
#include "postgres/pg_test_server.h"
#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "tasks/verifydb.h"

namespace cvagent::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;
using test::PgTestServer;

// Returns the bare names of the folders in dir, or of everything else when folders is false. A
// missing dir gives an empty list, so "nothing left behind" also holds where the folder was never
// created.
std::vector<std::string> entriesOf(const std::string& dir, bool folders) {
  std::vector<std::string> out;
  std::error_code ec;
  // Constructor and increment both report through ec. An error ends the loop and keeps the names
  // gathered so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory() == folders) out.push_back(it->path().filename().string());
  }
  return out;
}

class VerifyStopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip, error;
    pg_ = PgTestServer::Start(&skip, &error);
    // Checked before pg_, because a machine that cannot run the server is a reason to skip and not
    // a failure. Skipping in SetUp also keeps the test body from running with a null pg_.
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(pg_) << error;
    // The source database is made only when the server does not hold it yet, as a second CREATE
    // DATABASE would fail. Sql returns an empty string on success.
    if (!pg_->DatabaseExists("shop_v")) {
      ASSERT_EQ(pg_->Sql("CREATE DATABASE shop_v"), "");
      ASSERT_EQ(
          pg_->Sql("CREATE TABLE t AS SELECT g AS id FROM generate_series(1, 40) g", "shop_v"), "");
    }
    ProcessSpec dump;
    dump.program = PgTestServer::PgDump();
    dump.args = {"-h",
                 "127.0.0.1",
                 "-p",
                 std::to_string(pg_->port),
                 "-U",
                 pg_->Super().login,
                 "-Fc",
                 "-f",
                 storage_.Sub("shop.backup"),
                 "shop_v"};
    // The password goes through the environment, which keeps it off the pg_dump command line. The
    // dump uses the custom format (-Fc), since pg_restore does not read plain SQL dumps.
    dump.env = {{"PGPASSWORD", pg_->SuperPassword()}};
    ASSERT_TRUE(RunProcess(dump).ok());
    // pg_restore that never gets anywhere: the verification database exists meanwhile.
    slowRestore_ = tools_.WriteFile(
        "pg_restore", "#!/bin/sh\ntouch '" + tools_.Sub("running") + "'\nexec sleep 300\n");
    // Without the execute bit the agent could not launch the script. Its exec replaces the shell
    // with sleep under the same pid, so ending that one process leaves no orphaned sleep behind.
    fs::permissions(slowRestore_, fs::perms(0755));
    ASSERT_TRUE(fake_.Start()) << fake_.Error();
  }

  // Builds a check-in answer with one automatic verification restore of the dump made in SetUp.
  // The file path is relative to the storage. The restore logs in with Role(), while the dump was
  // taken with Super(). The same id and database name give an identical order, which is how a test
  // sends it again.
  nlohmann::json order(int id, const std::string& db) const {
    const nlohmann::json server = {{"host", "127.0.0.1"},
                                   {"port", pg_->port},
                                   {"login", pg_->Role().login},
                                   {"password", pg_->RolePassword()},
                                   {"db_type", "postgres"}};
    return {{"restore_jobs",
             {{{"restore_id", id},
               {"task_type", "postgres"},
               {"source_file_path", "shop.backup"},
               {"destination", {{"kind", "local"}, {"unc_path", storage_.path()}}},
               {"target_database_name", db},
               {"is_auto_verify", true},
               {"target_source", server}}}}};
  }
  // Replaces the agent's configuration, so it must run before the start it is meant for. It needs
  // the fake server running for its URL and fingerprint.
  void configure(const std::string& pgRestore) {
    agent_.WriteConfig(
        "SERVER_URL=" + fake_.BaseURL() +
        "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=1\nSERVER_CERT_FINGERPRINT=" + fake_.Fingerprint() +
        "\nPSQL_PATH=" + PgTestServer::Psql() + "\nPGRESTORE_PATH=" + pgRestore + "\n");
  }
  // Starts the agent with the slow pg_restore and waits until it runs.
  std::unique_ptr<AgentFolder::Running> startUntilRestoring(int id, const std::string& db) {
    fake_.Enqueue("/api/agent/checkin", FakeAnswer(200, order(id, db).dump()));
    configure(slowRestore_);
    auto run = agent_.Start();
    // The marker file is touched by the script itself, so its presence proves that pg_restore was
    // launched. This is EXPECT because ASSERT cannot be used in a function that returns a value;
    // after a timeout the caller still gets the run. The marker is not removed, so a second call
    // in one test would not wait.
    EXPECT_TRUE(WaitUntil([&] { return PathExists(tools_.Sub("running")); }, 60s))
        << agent_.LogText();
    return run;
  }
  std::string records() const { return agent_.dataDir() + "/CorvaneAgent/cvverify"; }
  std::string temp() const { return agent_.dataDir() + "/CorvaneAgent/cvtemp"; }
  // Counts only names that begin with "verify-", so other files in the folder do not disturb the
  // checks.
  std::vector<std::string> recordFiles() const {
    std::vector<std::string> out;
    for (const auto& n : entriesOf(records(), false)) {
      if (n.rfind("verify-", 0) == 0) out.push_back(n);
    }
    return out;
  }

  // Members are destroyed in reverse order: the agent folder and the fake server go first and
  // PostgreSQL last.
  std::unique_ptr<PgTestServer> pg_;
  test::TempDir storage_, tools_;
  std::string slowRestore_;
  FakeServer fake_;
  AgentFolder agent_;
};

TEST_F(VerifyStopE2E, KilledDuringPgRestoreTheNextStartDropsTheDatabase) {
  auto run = startUntilRestoring(21, "verify_killed");
  EXPECT_TRUE(pg_->DatabaseExists("verify_killed"));
  EXPECT_EQ(recordFiles().size(), 1u);
  const int pid = agent_.Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(run->WaitForExit(30s));
  run->Stop();
  // What a crash leaves: the database, its record and the staging folder.
  EXPECT_TRUE(pg_->DatabaseExists("verify_killed"));
  EXPECT_EQ(recordFiles().size(), 1u);
  EXPECT_EQ(entriesOf(temp(), true).size(), 1u);

  // The next start drops it; the same order sent again then verifies as usual.
  fake_.Enqueue("/api/agent/checkin", FakeAnswer(200, order(21, "verify_killed").dump()));
  configure(PgTestServer::PgRestore());
  auto again = agent_.Start();
  ASSERT_TRUE(WaitUntil([&] { return !fake_.BodiesTo("/api/agent/restore_report").empty(); }, 60s))
      << agent_.LogText();
  EXPECT_TRUE(WaitUntil([&] { return !pg_->DatabaseExists("verify_killed"); }));
  EXPECT_TRUE(WaitUntil([&] { return recordFiles().empty(); }));
  again->Stop();
  EXPECT_EQ(fake_.BodiesTo("/api/agent/restore_report")[0],
            nlohmann::json({{"restore_id", 21}, {"status", "success"}}));
  const std::string log = agent_.LogText();
  const size_t dropping =
      log.find(fmt::format("[restore #21] verification database \"verify_killed\" on "
                           "127.0.0.1:{} was left by an earlier run: dropping it",
                           pg_->port));
  const size_t dropped = log.find("[restore #21] verification database \"verify_killed\" dropped");
  // The clean-up runs beside the loop: the re-sent order may start before it is done.
  const size_t restarted = log.find("[restore #21] starting: ");
  EXPECT_NE(dropping, std::string::npos) << log;
  EXPECT_NE(dropped, std::string::npos) << log;
  EXPECT_NE(restarted, std::string::npos) << log;
  EXPECT_NE(log.find("Cleaned up 1 temporary director(ies) left by a previous run"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(pg_->RolePassword()), std::string::npos);
}

TEST_F(VerifyStopE2E, SigtermDuringPgRestoreCleansUpAndEndsWithStatusZero) {
  auto run = startUntilRestoring(22, "verify_term");
  EXPECT_TRUE(pg_->DatabaseExists("verify_term"));
  ASSERT_EQ(recordFiles().size(), 1u);
  // The record is sealed whole: neither the database, the login nor the password shows.
  const std::string record = test::ReadFileText(records() + "/" + recordFiles()[0]);
  EXPECT_EQ(record.find("verify_term"), std::string::npos) << record;
  EXPECT_EQ(record.find(pg_->Role().login), std::string::npos) << record;
  EXPECT_EQ(record.find(pg_->RolePassword()), std::string::npos) << record;

  const int pid = agent_.Pid();
  ASSERT_GT(pid, 0);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // The agent's own end, seen by its parent: a scan of /proc can miss a live process.
  EXPECT_TRUE(run->WaitForExit(30s)) << agent_.LogText();
  const auto took = std::chrono::steady_clock::now() - sent;
  ProcessResult r = run->Stop();
  EXPECT_LT(took, 30s);
  EXPECT_EQ(r.exitCode, 0) << (r.error ? r.error->Message() : "") << "\n" << agent_.LogText();
  EXPECT_FALSE(pg_->DatabaseExists("verify_term"));
  EXPECT_TRUE(recordFiles().empty());
  EXPECT_TRUE(entriesOf(temp(), true).empty());
  // Not a failure of the copy: the server is not told, and orders it again.
  EXPECT_TRUE(fake_.BodiesTo("/api/agent/restore_report").empty());
  const std::string log = agent_.LogText();
  EXPECT_NE(log.find("Service stop signal received, shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("[restore #22] stopped with the agent (pg_restore failed: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[restore #22] auto-verify cleanup: dropping test database \"verify_term\""),
            std::string::npos)
      << log;
}

TEST_F(VerifyStopE2E, SigintStopsAnIdleAgentAtOnce) {
  configure(PgTestServer::PgRestore());
  auto run = agent_.Start();
  ASSERT_TRUE(WaitUntil([&] { return fake_.BodiesTo("/api/agent/checkin").size() >= 1; }, 30s));
  const int pid = agent_.Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  // Seen by the parent: an exited agent that is not yet reaped is gone from a /proc scan, and
  // stopping the run then would count as our own kill.
  EXPECT_TRUE(run->WaitForExit(10s)) << agent_.LogText();
  ProcessResult r = run->Stop();
  EXPECT_EQ(r.exitCode, 0) << agent_.LogText();
  EXPECT_NE(agent_.LogText().find("Service stop signal received, shutting down"),
            std::string::npos);
}

TEST_F(VerifyStopE2E, ALeftoverOnAHungServerDoesNotHoldTheFirstCheckin) {
  // A server that takes the connection and never says a word.
  const int hung = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(hung, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(hung, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(hung, 16), 0);
  ASSERT_EQ(::getsockname(hung, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The record an earlier run of this agent left, sealed with the agent's own key.
  tempDirSetting = agent_.dataDir() + "/CorvaneAgent";
  tasks::VerifyDatabase v;
  v.kind = tasks::kVerifyPostgres;
  v.restoreID = 31;
  v.database = "verify_hung";
  v.server.Host = "127.0.0.1";
  v.server.Port = ntohs(addr.sin_port);
  v.server.Login = "cv";
  v.server.Password = "pw";
  v.identity = "16384";
  auto rec = tasks::RecordVerifyDatabase(v);
  tempDirSetting.clear();
  ASSERT_TRUE(rec.ok()) << rec.error().Message();

  configure(PgTestServer::PgRestore());
  auto run = agent_.Start();
  ASSERT_TRUE(WaitUntil([&] { return !fake_.BodiesTo("/api/agent/checkin").empty(); }, 60s))
      << agent_.LogText();
  // psql gives up at its connect timeout; the record stays for the next start.
  const std::string warning =
      "[restore #31] WARNING: verification database \"verify_hung\" could not be dropped (will "
      "be retried at the next agent start): ";
  EXPECT_TRUE(WaitUntil([&] { return agent_.LogText().find(warning) != std::string::npos; }, 90s))
      << agent_.LogText();
  run->Stop();
  ::close(hung);
  EXPECT_TRUE(PathExists(*rec));
  // Checked in while psql still waited for the hung server, not after it gave up.
  const std::string log = agent_.LogText();
  const size_t checkedIn = log.find("Checkin OK");
  ASSERT_NE(checkedIn, std::string::npos) << log;
  EXPECT_LT(checkedIn, log.find(warning)) << log;
  EXPECT_NE(log.find("timeout expired"), std::string::npos) << log;
}

}  // namespace
}  // namespace cvagent::e2e
