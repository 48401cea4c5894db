// On-demand benchmark (bench/pg_bench.sh): the agent's PostgreSQL backups against the bare
// tools doing the same steps, side by side in one run. Disabled in the normal test run.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/fs.h"
#include "common/paths.h"
#include "postgres/pg_test_server.h"
#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;
using test::PgTestServer;
using Seconds = std::chrono::duration<double>;

// The bare tools and the agent's tasks encrypt with the same password.
const char* const kPassword = "bench-secret";

// Times the same backup twice, by calling the tools directly (bareBackup) and by handing the agent
// a task through the fake server (agentRun), and prints the two side by side with `line`. Both
// sides use one PostgreSQL server and one WebDAV peer. The agent is started by the first agentRun
// and kept for the following rounds, so SetUp has to write its configuration before that.
class PgBench : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip, error;
    pg = PgTestServer::Start(&skip, &error);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(pg) << error;
    webdav = test::StartWebDAVPeer(false);
    if (!webdav.skipReason.empty()) GTEST_SKIP() << webdav.skipReason;
    ASSERT_TRUE(webdav.peer) << webdav.error;
    ASSERT_TRUE(fake.Start());
    // With a check-in every second, a running agent picks up the next queued round quickly.
    agent.WriteConfig("SERVER_URL=" + fake.BaseURL() + "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=1" +
                      "\nSERVER_CERT_FINGERPRINT=" + fake.Fingerprint() +
                      "\nPGDUMP_PATH=" + PgTestServer::PgDump() +
                      "\nPGRESTORE_PATH=" + PgTestServer::PgRestore() + "\nSEVENZIP_PATH=7zz\n");
    ProcessSpec obscure;
    obscure.program = "rclone";
    // rclone expects passwords in its config file in its own obscured form, so the plain one is
    // converted first. The output ends in a line break, which TrimSpace removes below.
    obscure.args = {"obscure", webdav.peer->password};
    ProcessResult o = RunProcess(obscure);
    ASSERT_TRUE(o.ok()) << o.err;
    rcloneConfig = scratch.WriteFile(
        "rclone.conf", "[dav]\ntype = webdav\nurl = " + webdav.peer->url + "\nvendor = other\n" +
                           "user = " + webdav.peer->user + "\npass = " + TrimSpace(o.out) + "\n");
  }

  // Runs one tool and fails the test with its output if it does not succeed. The ASSERT ends this
  // helper alone; the caller carries on with its next step.
  void run(const std::string& program, std::vector<std::string> args,
           std::vector<std::pair<std::string, std::string>> env = {}) {
    ProcessSpec s;
    s.program = program;
    s.args = std::move(args);
    s.env = std::move(env);
    ProcessResult r = RunProcess(s);
    ASSERT_TRUE(r.ok()) << program << ": " << r.out << r.err;
  }

  // The agent's steps by hand: pg_dump, pg_restore --list, 7-Zip when encrypting, then the
  // copy to WebDAV (a local folder is written in place, as the agent does).
  void bareBackup(const std::string& db, const std::string& folder, bool encrypt, bool dav) {
    // From here on `out` follows the file that holds the backup: the dump at first, and the
    // archive when encrypting. The copy step then needs no cases of its own.
    const std::string dump = paths::Join(folder, db + ".backup");
    run(PgTestServer::PgDump(),
        {"-h", "127.0.0.1", "-p", std::to_string(pg->port), "-U", pg->Super().login, "-d", db,
         "-Fc", "--create", "-f", dump},
        {{"PGPASSWORD", pg->SuperPassword()}});
    run(PgTestServer::PgRestore(), {"--list", dump});
    std::string out = dump;
    if (encrypt) {
      out = dump + ".7z";
      // -mx0 stores without compressing, as pg_dump's custom format is compressed by default, and
      // -mhe=on encrypts the file names as well.
      run("7zz", {"a", "-t7z", "-mx0", "-y", std::string("-p") + kPassword, "-mhe=on", out, dump});
      (void)RemoveTree(dump);
    }
    if (dav) {
      // The bare copies go below "bare/" and the agent's below "agent/", so the two never
      // overwrite each other on the peer.
      run("rclone", {"--config=" + rcloneConfig, "copyto", out, "dav:bare/" + paths::Base(out)});
      (void)RemoveTree(out);
    }
  }

  // One check-in answer with `tasks` to the running agent; the time from the check-in that
  // takes it to the last of `units` reports. The agent keeps running between rounds, as the
  // service does, so its once-per-process work (the 7-Zip self-test) is paid in a warm-up.
  double agentRun(const nlohmann::json& tasks, size_t units, int limit) {
    if (!running) running = agent.Start({}, std::chrono::hours(2));
    // Taken before the answer is queued, so the check-in that fetches it falls after this moment.
    // The system clock is used because the recorded request times are on it.
    const auto enqueued = std::chrono::system_clock::now();
    fake.Enqueue(
        "/api/agent/checkin",
        FakeAnswer(200,
                   nlohmann::json({{"tasks", tasks}, {"max_concurrent_dumps", limit}}).dump()));
    auto since = [&](const std::string& path) { return fake.RequestsSince(path, enqueued); };
    // Counts requests to the report path since this round began, so reports from earlier rounds
    // don't end the wait early.
    const bool done = WaitUntil([&] { return since("/api/agent/report").size() >= units; },
                                std::chrono::minutes(20));
    EXPECT_TRUE(done) << agent.LogText();
    if (std::getenv("BENCH_LOG") != nullptr) std::printf("%s\n", agent.LogText().c_str());
    const auto checkins = since("/api/agent/checkin");
    // Without a check-in there is no starting time, and `front` must not be called on an empty
    // list.
    if (checkins.empty()) return 0;
    std::chrono::system_clock::time_point end{};
    for (auto& r : since("/api/agent/report")) {
      // A failed backup may be quicker than a good one, so each report counted in the timing has
      // to say success.
      EXPECT_NE(r.body.find("\"status\":\"success\""), std::string::npos) << r.body;
      end = std::max(end, r.time);
    }
    // Let the run end (rotation, in-progress marks) before the next round starts.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The time starts at the check-in, not at the queueing, so waiting for the agent's next turn
    // is not charged to it.
    return Seconds(end - checkins.front().time).count();
  }

  nlohmann::json task(int id, const std::vector<std::string>& dbs, const std::string& folder,
                      bool encrypt, bool dav) {
    nlohmann::json runIDs = nlohmann::json::object();
    // Run ids are the task id times 100 plus the position: task 2 with 40 databases uses 200 to
    // 239. Up to 100 databases per task, the ranges can't overlap.
    for (size_t i = 0; i < dbs.size(); ++i) runIDs[dbs[i]] = id * 100 + static_cast<int>(i);
    nlohmann::json t = {{"task_id", id},
                        {"task_type", "postgres"},
                        {"run_ids", runIDs},
                        {"database_names", dbs},
                        {"dump_format", "custom"},
                        {"source",
                         {{"host", "127.0.0.1"},
                          {"port", pg->port},
                          {"login", pg->Super().login},
                          {"password", pg->SuperPassword()},
                          {"db_type", "postgres"}}}};
    if (dav) {
      // With WebDAV, `folder` is not used; the copies land below "agent/", which the test empties
      // between runs.
      t["destination"] = {{"kind", "webdav"},
                          {"webdav_url", webdav.peer->url},
                          {"webdav_username", webdav.peer->user},
                          {"webdav_password", webdav.peer->password},
                          {"webdav_path_prefix", "agent/"}};
    } else {
      t["destination"] = {{"kind", "local"}, {"unc_path", folder}};
    }
    if (encrypt) {
      t["encryption_enabled"] = true;
      t["encryption_password"] = kPassword;
    }
    return t;
  }

  static void line(const std::string& what, double bare, double agentTime, size_t dbs) {
    // The goal allows 5 % over the bare time plus half a second per database. For one database and
    // 100 s bare that is 105.5 s; for 40 databases and 20 s it is 21 + 20 = 41 s.
    const double goal = 1.05 * bare + 0.5 * static_cast<double>(dbs);
    // The verdict is printed and not asserted, so a missed goal does not fail the test.
    std::printf("%-34s bare %8.2f s   agent %8.2f s   ratio %5.3f   goal <= %8.2f s  %s\n",
                what.c_str(), bare, agentTime, agentTime / bare, goal,
                agentTime <= goal ? "met" : "MISSED");
    std::fflush(stdout);
  }

  std::unique_ptr<PgTestServer> pg;
  test::PeerStart webdav;
  FakeServer fake;
  AgentFolder agent;
  test::TempDir scratch;
  // Path of the config file in `scratch` that defines the remote "dav" for the bare copies.
  std::string rcloneConfig;
  std::unique_ptr<AgentFolder::Running> running;  // last: stopped before the rest goes
};

// Compares one large database in four combinations (local folder or WebDAV, plain or encrypted),
// then 40 small ones run four at a time. GoogleTest leaves out DISABLED_ tests unless it is told
// to run them.
TEST_F(PgBench, DISABLED_BigDatabaseAndManySmallOnes) {
  // A value that is not a number becomes 0 with atoi, which would give an empty table here.
  const int rows = std::getenv("BENCH_ROWS") ? std::atoi(std::getenv("BENCH_ROWS")) : 3000000;
  const int reps = std::getenv("BENCH_REPEAT") ? std::atoi(std::getenv("BENCH_REPEAT")) : 2;
  // A run that was broken off may have left the database behind, so it is dropped before it is
  // created.
  ASSERT_EQ(pg->Sql("DROP DATABASE IF EXISTS bench_big"), "");
  ASSERT_EQ(pg->Sql("CREATE DATABASE bench_big"), "");
  // Two md5 values make a 64-character text per row that changes from row to row.
  ASSERT_EQ(pg->Sql("CREATE TABLE t AS SELECT g AS id, md5(g::text) || md5((g * 7)::text) AS v "
                    "FROM generate_series(1, " +
                        std::to_string(rows) + ") g",
                    "bench_big"),
            "");
  std::string size;
  ASSERT_EQ(pg->Sql("SELECT pg_size_pretty(pg_database_size('bench_big'))", "postgres", &size), "");
  std::printf("database bench_big: %s\n", TrimSpace(size).c_str());

  std::filesystem::create_directories(FsPath(scratch.Sub("warm-up")));
  // The first call starts the agent, and an encrypted task makes it pay for its 7-Zip self-test
  // here. The returned time is dropped on purpose.
  agentRun(nlohmann::json::array({task(9, {"postgres"}, scratch.Sub("warm-up"), true, false)}), 1,
           1);
  for (bool dav : {false, true}) {
    for (bool encrypt : {false, true}) {
      // With WebDAV the bare side needs its folder just to stage the file before the copy;
      // otherwise the folder is the destination itself.
      const std::string bareDir = scratch.Sub(dav ? "bare-staging" : "bare-store");
      const std::string agentDir = scratch.Sub("agent-store");
      // Runs one side once and returns its time. Folders are made before the clock starts and
      // emptied after it stops, so each run begins with empty storage and pays for neither.
      auto once = [&](bool agentSide) {
        std::filesystem::create_directories(FsPath(bareDir));
        std::filesystem::create_directories(FsPath(agentDir));
        double took = 0;
        if (agentSide) {
          took = agentRun(nlohmann::json::array({task(1, {"bench_big"}, agentDir, encrypt, dav)}),
                          1, 1);
        } else {
          const auto t0 = std::chrono::steady_clock::now();
          bareBackup("bench_big", bareDir, encrypt, dav);
          took = Seconds(std::chrono::steady_clock::now() - t0).count();
        }
        (void)RemoveTree(bareDir);
        (void)RemoveTree(agentDir);
        (void)RemoveTree(paths::Join(webdav.peer->dir, "bare"));
        (void)RemoveTree(paths::Join(webdav.peer->dir, "agent"));
        return took;
      };
      // Alternating order, best of each side: neither side always gets the warm caches.
      double bare = 1e9, agentTime = 1e9;
      for (int r = 0; r < reps; ++r) {
        const bool agentFirst = r % 2 == 1;
        // `first` is finished before `second` begins, so the two sides never compete for the
        // machine.
        const double first = once(agentFirst), second = once(!agentFirst);
        // With r = 0 the bare side goes first and `first` is its time; with r = 1 the agent goes
        // first and the bare time is in `second`.
        bare = std::min(bare, agentFirst ? second : first);
        agentTime = std::min(agentTime, agentFirst ? first : second);
      }
      line(TrimSpace(size) + (dav ? ", WebDAV" : ", local folder") +
               (encrypt ? ", encrypted" : ", plain"),
           bare, agentTime, 1);
    }
  }
  ASSERT_EQ(pg->Sql("DROP DATABASE bench_big"), "");

  // 40 databases of about 1 MB at a limit of 4, to a local folder.
  ASSERT_EQ(pg->Sql("DROP DATABASE IF EXISTS bench_small_tpl"), "");
  ASSERT_EQ(pg->Sql("CREATE DATABASE bench_small_tpl"), "");
  ASSERT_EQ(pg->Sql("CREATE TABLE t AS SELECT g AS id, md5(g::text) AS v "
                    "FROM generate_series(1, 12000) g",
                    "bench_small_tpl"),
            "");
  std::vector<std::string> small;
  for (int i = 0; i < 40; ++i) {
    small.push_back("bench_small_" + std::to_string(i));
    ASSERT_EQ(pg->Sql("DROP DATABASE IF EXISTS " + small.back()), "");
    // Copying a template saves filling 40 tables one by one. PostgreSQL refuses the copy while
    // another session is connected to the template.
    ASSERT_EQ(pg->Sql("CREATE DATABASE " + small.back() + " TEMPLATE bench_small_tpl"), "");
  }
  const std::string bareDir = scratch.Sub("bare-small");
  const std::string agentDir = scratch.Sub("agent-small");
  double bare = 1e9, agentTime = 1e9;
  // Each round runs one side, so there are twice as many: with 2 repeats, rounds 0 to 3 give both
  // sides two attempts.
  for (int r = 0; r < reps * 2; ++r) {
    std::filesystem::create_directories(FsPath(bareDir));
    std::filesystem::create_directories(FsPath(agentDir));
    // Bare on rounds 0 and 3 of each four, the agent on 1 and 2: alternating order.
    const bool agentSide = r % 4 == 1 || r % 4 == 2;
    if (agentSide) {
      agentTime = std::min(agentTime,
                           agentRun(nlohmann::json::array({task(2, small, agentDir, false, false)}),
                                    small.size(), 4));
    } else {
      std::atomic<size_t> next{0};
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<std::thread> workers;
      for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
          // `next++` hands each index to exactly one worker, whatever their pace. A worker stops
          // when it draws 40 or more, so a slow database does not hold up the others.
          for (size_t i; (i = next++) < small.size();) bareBackup(small[i], bareDir, false, false);
        });
      }
      // The clock is read after the last worker has ended, so the time covers the slowest one.
      for (auto& w : workers) w.join();
      bare = std::min(bare, Seconds(std::chrono::steady_clock::now() - t0).count());
    }
    (void)RemoveTree(bareDir);
    (void)RemoveTree(agentDir);
  }
  // The 40 databases add 20 s to the goal through the half second allowed for each.
  line("40 x 1 MB, local folder, limit 4", bare, agentTime, small.size());
  // Clean-up ignores errors, since the figures are already printed; leftovers are dropped at the
  // start of the next run.
  for (auto& db : small) (void)pg->Sql("DROP DATABASE " + db);
  (void)pg->Sql("DROP DATABASE bench_small_tpl");
}

}  // namespace
}  // namespace cvagent::e2e
