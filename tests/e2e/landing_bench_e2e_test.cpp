// On demand (bench/landing_check.sh): the whole agent with the landing check against the same
// agent built without it (cv_agent_unchecked), side by side in one run: 40 small PostgreSQL
// databases at a limit of 4, to a local folder, to SFTP (the storage's own hash) and to
// WebDAV (downloaded and hashed); then a large database to a local folder and encrypted to
// WebDAV. Disabled in the normal test run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/fs.h"
#include "postgres/pg_test_server.h"
#include "protocol/types.h"
#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/peer_destination.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;
using test::PgTestServer;
using Seconds = std::chrono::duration<double>;

// One agent (checked or not) with its own management server, running between rounds.
struct Side {
  explicit Side(bool checked) {
    EXPECT_TRUE(server.Start());
    if (!checked) {
      const std::string unchecked = CV_BINARY_DIR "/tests/cv_agent_unchecked";
      std::filesystem::copy_file(unchecked, FsPath(agent.exe()),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    agent.WriteConfig("SERVER_URL=" + server.BaseURL() + "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=1" +
                      "\nSERVER_CERT_FINGERPRINT=" + server.Fingerprint() +
                      "\nPGDUMP_PATH=" + PgTestServer::PgDump() + "\nSEVENZIP_PATH=7zz\n");
    running = agent.Start({}, std::chrono::hours(2));
  }

  // The time from the check-in that takes the task to the last of its reports.
  double run(const nlohmann::json& task, size_t units) {
    const auto enqueued = std::chrono::system_clock::now();
    server.Enqueue(
        "/api/agent/checkin",
        FakeAnswer(200, nlohmann::json({{"tasks", {task}}, {"max_concurrent_dumps", 4}}).dump()));
    auto since = [&](const std::string& path) { return server.RequestsSince(path, enqueued); };
    EXPECT_TRUE(WaitUntil([&] { return since("/api/agent/report").size() >= units; },
                          std::chrono::minutes(20)))
        << agent.LogText();
    const auto checkins = since("/api/agent/checkin");
    if (checkins.empty()) return 0;
    std::chrono::system_clock::time_point end{};
    for (auto& r : since("/api/agent/report")) {
      EXPECT_NE(r.body.find("\"status\":\"success\""), std::string::npos) << r.body;
      end = std::max(end, r.time);
      lastSize = nlohmann::json::parse(r.body)["results"][0].value("file_size_bytes", int64_t{0});
    }
    // Let the run end before the next round starts.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return Seconds(end - checkins.front().time).count();
  }

  int64_t lastSize = 0;  // of the last copy reported
  FakeServer server;
  AgentFolder agent;
  std::unique_ptr<AgentFolder::Running> running;  // last: stopped before the rest goes
};

TEST(LandingAgentBench, DISABLED_FortySmallDatabasesAtLimitFour) {
  std::string skip, error;
  auto pg = PgTestServer::Start(&skip, &error);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(pg) << error;
  const int reps = std::getenv("BENCH_REPEAT") ? std::atoi(std::getenv("BENCH_REPEAT")) : 3;
  ASSERT_EQ(pg->Sql("DROP DATABASE IF EXISTS lbench_tpl"), "");
  ASSERT_EQ(pg->Sql("CREATE DATABASE lbench_tpl"), "");
  ASSERT_EQ(pg->Sql("CREATE TABLE t AS SELECT g AS id, md5(g::text) AS v "
                    "FROM generate_series(1, 12000) g",
                    "lbench_tpl"),
            "");
  std::vector<std::string> dbs;  // what the next task backs up
  for (int i = 0; i < 40; ++i) {
    dbs.push_back("lbench_" + std::to_string(i));
    ASSERT_EQ(pg->Sql("DROP DATABASE IF EXISTS " + dbs.back()), "");
    ASSERT_EQ(pg->Sql("CREATE DATABASE " + dbs.back() + " TEMPLATE lbench_tpl"), "");
  }
  ::unsetenv("AWS_CA_BUNDLE");
  test::PeerStart sftp = test::StartSFTPPeer();
  test::PeerStart webdav = test::StartWebDAVPeer(false);
  Side checked(true), unchecked(false);
  test::TempDir scratch;

  int round = 0;
  auto task = [&](int id, const std::string& kind) {
    nlohmann::json runIDs = nlohmann::json::object();
    for (size_t i = 0; i < dbs.size(); ++i) runIDs[dbs[i]] = id * 100 + static_cast<int>(i);
    nlohmann::json dest;
    const std::string prefix = "r" + std::to_string(++round) + "/";
    if (kind == "local") {
      dest = {{"kind", "local"}, {"unc_path", scratch.Sub(prefix)}};
      std::filesystem::create_directories(FsPath(scratch.Sub(prefix)));
    } else {
      dest = protocol::ToJson(
          test::PeerDestination(kind, kind == "sftp" ? *sftp.peer : *webdav.peer, prefix));
    }
    return nlohmann::json{{"task_id", id},
                          {"task_type", "postgres"},
                          {"run_ids", runIDs},
                          {"database_names", dbs},
                          {"dump_format", "custom"},
                          {"destination", dest},
                          {"source",
                           {{"host", "127.0.0.1"},
                            {"port", pg->port},
                            {"login", pg->Super().login},
                            {"password", pg->SuperPassword()},
                            {"db_type", "postgres"}}}};
  };
  // Warm-up: each agent's once-per-process work is paid before the timing.
  checked.run(task(1, "local"), dbs.size());
  unchecked.run(task(1, "local"), dbs.size());
  std::printf("40 databases of about 1 MB, limit 4; best of %d runs each\n", reps);
  for (const std::string kind : {"local", "sftp", "webdav"}) {
    if ((kind == "sftp" && !sftp.peer) || (kind == "webdav" && !webdav.peer)) {
      std::printf("%-8s skipped: %s%s\n", kind.c_str(),
                  (kind == "sftp" ? sftp : webdav).skipReason.c_str(),
                  (kind == "sftp" ? sftp : webdav).error.c_str());
      continue;
    }
    double with = 1e9, without = 1e9;
    for (int r = 0; r < reps; ++r) {
      // Alternating order: neither side always gets the warm caches.
      for (const bool isChecked : {r % 2 == 0, r % 2 != 0}) {
        Side& side = isChecked ? checked : unchecked;
        const double t = side.run(task(2 + r, kind), dbs.size());
        (isChecked ? with : without) = std::min(isChecked ? with : without, t);
      }
    }
    std::printf("%-8s without %7.2f s  with %7.2f s  added %6.2f s  ratio %.3f\n", kind.c_str(),
                without, with, with - without, with / without);
    std::fflush(stdout);
  }
  for (auto& db : dbs) (void)pg->Sql("DROP DATABASE " + db);
  (void)pg->Sql("DROP DATABASE lbench_tpl");

  // One large database (BENCH_ROWS rows; 3000000 give about 300 MiB of dump): plain to a
  // local folder, and encrypted to WebDAV.
  const int rows = std::getenv("BENCH_ROWS") ? std::atoi(std::getenv("BENCH_ROWS")) : 3000000;
  ASSERT_EQ(pg->Sql("DROP DATABASE IF EXISTS lbench_big"), "");
  ASSERT_EQ(pg->Sql("CREATE DATABASE lbench_big"), "");
  ASSERT_EQ(pg->Sql("CREATE TABLE t AS SELECT g AS id, md5(g::text) || md5((g * 7)::text) AS v "
                    "FROM generate_series(1, " +
                        std::to_string(rows) + ") g",
                    "lbench_big"),
            "");
  dbs = {"lbench_big"};
  for (const std::string kind : {"local", "webdav"}) {
    if (kind == "webdav" && !webdav.peer) continue;
    double with = 1e9, without = 1e9;
    for (int r = 0; r < reps; ++r) {
      for (const bool isChecked : {r % 2 == 0, r % 2 != 0}) {
        Side& side = isChecked ? checked : unchecked;
        nlohmann::json t = task(20 + r, kind);
        if (kind == "webdav") {
          t["encryption_enabled"] = true;
          t["encryption_password"] = "bench-secret";
        }
        const double took = side.run(t, 1);
        (isChecked ? with : without) = std::min(isChecked ? with : without, took);
      }
    }
    std::printf(
        "big database, %-16s without %7.2f s  with %7.2f s  added %6.2f s  ratio %.3f  (copy of "
        "%lld MiB)\n",
        kind == "local" ? "local folder" : "WebDAV encrypted", without, with, with - without,
        with / without, static_cast<long long>(checked.lastSize >> 20));
    std::fflush(stdout);
  }
  (void)pg->Sql("DROP DATABASE lbench_big");
}

}  // namespace
}  // namespace cvagent::e2e
