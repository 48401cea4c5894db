/*
 * Runs the real agent against a fake server and checks the check-in cycle from outside, through
 * the requests the server records, the agent's log and console, and its /proc entries. Each test
 * prepares the server's answers and an agent folder with a config, starts the agent, polls with
 * WaitUntil until the awaited request or log line appears, and then judges what was gathered.
 * Answers have to be set before the agent can ask for them, and the folder outlives a single run,
 * which lets one test restart the agent on the same queue. A short interval of one second keeps
 * tests that need several cycles quick.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

using namespace std::chrono_literals;
using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;
namespace fs = std::filesystem;

// Pins the certificate with the colon-separated fingerprint, while other tests pass the plain
// form, so both spellings are covered. `extra` is appended last and has to bring its own newline
// for each setting.
std::string config(const FakeServer& server, const std::string& extra = "") {
  return "SERVER_URL=" + server.BaseURL() + "\nAPI_KEY=e2e-secret-key\nCHECKIN_INTERVAL_SEC=1\n" +
         "SERVER_CERT_FINGERPRINT=" + server.FingerprintColons() + "\n" + extra;
}

// Filters out the other endpoints, since reports reach the same server. The tests index the result
// by cycle, so it keeps the order of Requests().
std::vector<testing::RecordedRequest> checkins(const FakeServer& server) {
  std::vector<testing::RecordedRequest> out;
  for (auto& r : server.Requests()) {
    if (r.path == "/api/agent/checkin") out.push_back(r);
  }
  return out;
}


TEST(CheckinE2E, BodyHeadersAndLoadOnTheSecondCheckin) {
  FakeServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  AgentFolder agent;
  agent.WriteConfig(config(server, "PGDUMP_PATH=/usr/bin/pg_dump\n"));
  auto run = agent.Start();
  // Two check-ins are needed because the CPU load must be missing from the first body and present
  // in the second.
  ASSERT_TRUE(WaitUntil([&] { return checkins(server).size() >= 2; }));
  auto out = run->Stop();

  auto all = checkins(server);
  const auto& first = all[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.Header("X-API-Key"), "e2e-secret-key");
  EXPECT_EQ(first.Header("Content-Type"), "application/json; charset=utf-8");
  auto body = nlohmann::json::parse(first.body);
  // The keys arrive in the record's order.
  std::vector<std::string> keys;
  // nlohmann::json sorts object keys by name, so the order on the wire can only be seen through
  // ordered_json, which keeps it as parsed.
  const auto ordered = nlohmann::ordered_json::parse(first.body);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pg_dump_version", "os_version", "checkin_interval_sec",
                                            "agent_version", "cpu_cores", "memory_total_mb",
                                            "memory_available_mb", "features",
                                            "in_progress_run_ids", "in_progress_restore_ids"}));
  EXPECT_EQ(body["agent_version"], "1.5.4");
  EXPECT_EQ(body["checkin_interval_sec"], 1);
  EXPECT_GE(body["cpu_cores"].get<int>(), 1);
  EXPECT_NE(body["os_version"].get<std::string>().find("(kernel "), std::string::npos);
  // rfind with position 0 tests for a prefix: it returns 0 only if the text starts with "15.". The
  // test therefore needs a pg_dump of major version 15 at the configured path.
  EXPECT_EQ(body["pg_dump_version"].get<std::string>().rfind("15.", 0), 0u);
  EXPECT_EQ(body["features"],
            nlohmann::json({"stack_after_success", "in_progress_report", "mssql"}));
  // The lists must be sent even when empty. A missing key would read as null here, which is not
  // equal to an empty array.
  EXPECT_EQ(body["in_progress_run_ids"], nlohmann::json::array());
  EXPECT_EQ(body["in_progress_restore_ids"], nlohmann::json::array());
  EXPECT_FALSE(body.contains("cpu_usage_percent"));
  EXPECT_GT(body["memory_total_mb"].get<int64_t>(), 0);
  auto second = nlohmann::json::parse(all[1].body);
  ASSERT_TRUE(second.contains("cpu_usage_percent"));
  EXPECT_GE(second["cpu_usage_percent"].get<int>(), 0);
  EXPECT_LE(second["cpu_usage_percent"].get<int>(), 100);
  const std::string log = agent.LogText();
  EXPECT_NE(log.find("Checkin OK - tasks: 0, storage checks: 0, size checks: 0, source checks: 0, "
                     "effective concurrency limit: 1"),
            std::string::npos)
      << log;
  // The key was sent in a header of every check-in above, so this shows that sending it leaves no
  // trace in the log.
  EXPECT_EQ(log.find("e2e-secret-key"), std::string::npos);
  // One connection carries every check-in.
  EXPECT_EQ(server.Connections(), 1);
}

// Reads one number from /proc/<pid>/status, or gives -1 if the file or the key is missing. A line
// such as "VmRSS:     5120 kB" gives 5120, because stol skips the leading blanks and stops before
// the unit.
long statusKiB(int pid, const std::string& key) {
  auto text = ReadWholeFile(FsPath("/proc/" + std::to_string(pid) + "/status"));
  if (!text) return -1;
  auto at = text->find(key + ":");
  return at == std::string::npos ? -1 : std::stol(text->substr(at + key.size() + 1));
}

// Returns the user plus system CPU time the process has used since it started, in clock ticks, or
// -1 if its stat file cannot be read. The last closing parenthesis is searched for because the
// command name may itself contain blanks and parentheses.
long cpuTicks(int pid) {
  auto text = ReadWholeFile(FsPath("/proc/" + std::to_string(pid) + "/stat"));
  if (!text) return -1;
  // Fields after the command name, which is in parentheses: utime and stime are 14 and 15.
  std::istringstream in(text->substr(text->rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // i is the field number as /proc counts it. Skipping ") " leaves field 3, the state letter, as
  // the first one read, so only fields 14 and 15 are converted to numbers.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return ticks;
}

TEST(CheckinE2E, IdleAgentAfterAPinnedCheckinIsSmallAndQuiet) {
  FakeServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  AgentFolder agent;
  // With an interval of an hour no second check-in can fall into the measured three seconds.
  agent.WriteConfig("SERVER_URL=" + server.BaseURL() +
                    "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=3600\nSERVER_CERT_FINGERPRINT=" +
                    server.Fingerprint() + "\n");
  auto run = agent.Start();
  ASSERT_TRUE(WaitUntil([&] { return agent.LogText().find("Checkin OK") != std::string::npos; }));
  const int pid = agent.Pid();
  ASSERT_GT(pid, 0);
  // Lets the work that follows the first check-in settle, so that it is not counted as idle time.
  std::this_thread::sleep_for(500ms);
  const long before = cpuTicks(pid);
  std::this_thread::sleep_for(3s);
  const long after = cpuTicks(pid);
  // Has to be read before Stop(), because the /proc entry goes away with the process.
  const long rss = statusKiB(pid, "VmRSS");
  run->Stop();
  ASSERT_GE(before, 0);
  // Under 1 % of one core over 3 s is under 30 ms of CPU.
  EXPECT_LT((after - before) * 1000 / sysconf(_SC_CLK_TCK), 30);
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 10 * 1024) << "resident KiB";
}

TEST(CheckinE2E, WrongPinSendsNothing) {
  FakeServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  AgentFolder agent;
  // 64 hex digits have the shape of a SHA-256 fingerprint, so the agent takes the setting and
  // fails on the comparison, not on its format.
  const std::string wrong(64, 'a');
  agent.WriteConfig("SERVER_URL=" + server.BaseURL() +
                    "\nAPI_KEY=e2e-secret-key\nCHECKIN_INTERVAL_SEC=1\nSERVER_CERT_FINGERPRINT=" +
                    wrong + "\n");
  auto run = agent.Start();
  ASSERT_TRUE(WaitUntil([&] {
    return agent.LogText().find("possible man-in-the-middle") != std::string::npos;
  }));
  run->Stop();
  // The pin is checked before any HTTP request goes out, so neither the API key nor the body
  // reaches a server with another certificate.
  EXPECT_EQ(server.RequestCount(), 0u);
  const std::string log = agent.LogText();
  EXPECT_NE(log.find("Cycle error: request failed: Post \"" + server.BaseURL() +
                     "/api/agent/checkin\": "),
            std::string::npos)
      << log;
  // The message has to carry both fingerprints, the configured one and the one the server showed,
  // so that an operator can compare them.
  EXPECT_NE(log.find("certificate fingerprint mismatch (expected " + wrong + ", got " +
                     server.Fingerprint() +
                     ") - possible man-in-the-middle, refusing to connect"),
            std::string::npos)
      << log;
}

TEST(CheckinE2E, ServerAwayThenBackWithoutRestart) {
  int port;
  {
    // The second option is the port. Starting on 0 yields a free one, and the end of this block
    // destroys the probe, so the agent first meets a port where nothing listens.
    FakeServer probe(FakeServer::Options{false, 0, false, false});
    ASSERT_TRUE(probe.Start());
    port = probe.Port();
  }
  AgentFolder agent;
  agent.WriteConfig("SERVER_URL=http://127.0.0.1:" + std::to_string(port) +
                    "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=1\n");
  auto run = agent.Start();
  ASSERT_TRUE(WaitUntil([&] {
    return agent.LogText().find("Cycle error: request failed: Post \"http://127.0.0.1:" +
                                std::to_string(port) + "/api/agent/checkin\": ") !=
           std::string::npos;
  }));
  // Takes the very port written in the agent's config. The agent keeps running throughout, so only
  // its own next cycle can find the server.
  FakeServer server(FakeServer::Options{false, port, false, false});
  ASSERT_TRUE(server.Start()) << server.Error();
  ASSERT_TRUE(WaitUntil([&] { return agent.LogText().find("Checkin OK") != std::string::npos; }));
  run->Stop();
}

TEST(CheckinE2E, RefusedAndUnreadableAnswersAreCycleErrors) {
  FakeServer server;
  ASSERT_TRUE(server.Start());
  // The queued answers are used up one per check-in, in this order, so the first three cycles fail
  // and the fourth is the first that can log "Checkin OK". In the last answer the literal is split
  // after \xfc because the following c is a hex digit and would be read as part of the escape.
  server.Enqueue("/api/agent/checkin", FakeAnswer(401, "bad key", "text/plain"));
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, "<html>oops</html>", "text/html"));
  // A broken quote next to a password: the parser's own message would quote it.
  server.Enqueue("/api/agent/checkin",
                 FakeAnswer(200, R"({"tasks":[{"encryption_password":"Secr3t-Pass, "x":1}]})"));
  // Text in a legacy code page is read with U+FFFD and the check-in goes on.
  server.Enqueue("/api/agent/checkin",
                 FakeAnswer(200, "{\"note\":\"B\xfc" "cher\",\"max_concurrent_dumps\":2}"));
  AgentFolder agent;
  agent.WriteConfig(config(server));
  auto run = agent.Start();
  ASSERT_TRUE(WaitUntil([&] { return agent.LogText().find("Checkin OK") != std::string::npos; }));
  run->Stop();
  const std::string log = agent.LogText();
  EXPECT_NE(log.find("Cycle error: server returned 401: bad key\n"), std::string::npos) << log;
  // The HTML answer already fails at its first character, "<". The logged text gives the kind of
  // error and the position but none of the answer's content.
  EXPECT_NE(log.find("Cycle error: parse response: syntax error while parsing value - invalid "
                     "literal at byte 1\n"),
            std::string::npos)
      << log;
  // The password string opens at byte 34 and is closed by the stray quote at byte 48, so the x at
  // byte 49 is the first character that does not fit.
  EXPECT_NE(log.find("Cycle error: parse response: syntax error while parsing object - invalid "
                     "literal at byte 49\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Secr3t"), std::string::npos) << log;
  // The limit of 2 stands after the undecodable byte in the answer, so seeing it here proves that
  // the rest of the object was read.
  EXPECT_NE(log.find("Checkin OK - tasks: 0, storage checks: 0, size checks: 0, source checks: 0, "
                     "effective concurrency limit: 2\n"),
            std::string::npos)
      << log;
}

TEST(CheckinE2E, LocalLogSwitch) {
  FakeServer server;
  ASSERT_TRUE(server.Start());
  // Two cycles with the file log off, then one that turns it on again. The switch must keep
  // working while the file is silent.
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, R"({"enable_local_log":false})"));
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, R"({"enable_local_log":false})"));
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, R"({"enable_local_log":true})"));
  AgentFolder agent;
  agent.WriteConfig(config(server));
  auto run = agent.Start();
  ASSERT_TRUE(WaitUntil([&] { return checkins(server).size() >= 4; }));
  auto out = run->Stop();
  const std::string log = agent.LogText();
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    // Resumes one character after the start of each match, so the search moves on and ends at
    // npos.
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; ++p) ++n;
    return n;
  };
  // The switch applies before the cycle's summary line: the two answers with false keep
  // their lines out of the file; the console always has them.
  EXPECT_GE(count(out.out, "Checkin OK"), 4u);
  // Compared with the console and not with a fixed number, because a further cycle may finish
  // before Stop(). With 4 lines on the console the file must hold 2.
  EXPECT_EQ(count(log, "Checkin OK"), count(out.out, "Checkin OK") - 2) << log;
  EXPECT_NE(log.find("Corvane agent started"), std::string::npos);
}

TEST(CheckinE2E, QueuedReportsSurviveARestartAndAreFlushed) {
  FakeServer server;
  ASSERT_TRUE(server.Start());
  AgentFolder agent;
  agent.WriteConfig(config(server));
  // Reports a previous run could not deliver.
  const std::string queue = agent.dataDir() + "/CorvaneAgent/pending-reports";
  test::TempDir::WriteFileAt(
      queue + "/00000000000000000001-000001.json",
      R"({"path":"/api/agent/report","body":{"task_id":3,"run_ids":{"db":41},"results":[],"deleted_run_ids":[]},"queued_at":")" +
          std::string("2099-01-01T00:00:00Z") + "\"}");
  test::TempDir::WriteFileAt(
      queue + "/00000000000000000002-000001.json",
      R"({"path":"/api/agent/restore_report","body":{"restore_id":9,"status":"success"},"queued_at":"2099-01-01T00:00:00Z"})");
  // Only this path is refused. The expected "2 left" shows that a flush stops at the first
  // failure: the restore report behind it stays queued although its endpoint would accept it.
  server.SetDefault("/api/agent/report", FakeAnswer(503, "maintenance"));

  auto run = agent.Start();
  ASSERT_TRUE(WaitUntil([&] {
    return agent.LogText().find("Queued reports: server still unavailable (server returned 503: "
                                "maintenance), 2 left") != std::string::npos;
  }));
  run->Stop();
  auto body = nlohmann::json::parse(checkins(server).front().body);
  // The ids come from the queued bodies, 41 from run_ids and 9 from restore_id, so the server
  // still sees this work as in progress while its report is undelivered. json({41}) is the array
  // [41].
  EXPECT_EQ(body["in_progress_run_ids"], nlohmann::json({41}));
  EXPECT_EQ(body["in_progress_restore_ids"], nlohmann::json({9}));

  // After a restart the ids are still listed, then the flush delivers and they are gone.
  server.ClearRequests();
  server.SetDefault("/api/agent/report", FakeAnswer(200, ""));
  auto again = agent.Start();
  ASSERT_TRUE(WaitUntil([&] { return checkins(server).size() >= 2; }));
  again->Stop();
  auto all = checkins(server);
  EXPECT_EQ(nlohmann::json::parse(all[0].body)["in_progress_run_ids"], nlohmann::json({41}));
  EXPECT_EQ(nlohmann::json::parse(all[1].body)["in_progress_run_ids"], nlohmann::json::array());
  EXPECT_EQ(nlohmann::json::parse(all[1].body)["in_progress_restore_ids"],
            nlohmann::json::array());
  EXPECT_NE(agent.LogText().find("Queued reports delivered: 2"), std::string::npos);
  // Delivered files are removed but the folder stays; is_empty would throw if it were gone.
  EXPECT_TRUE(fs::is_empty(FsPath(queue)));
  // Sent byte for byte as queued.
  bool sawReport = false;
  for (auto& r : server.Requests()) {
    if (r.path == "/api/agent/report") {
      sawReport = true;
      EXPECT_EQ(r.body,
                R"({"task_id":3,"run_ids":{"db":41},"results":[],"deleted_run_ids":[]})");
    }
  }
  // Without this the loop would also pass if no report had arrived at all.
  EXPECT_TRUE(sawReport);
}

// A server that keeps sending an answer the agent refuses still gets the queued reports;
// a dense answer of a few megabytes is read.
TEST(CheckinE2E, RefusedAnswerStillFlushesAndDenseAnswersAreRead) {
  FakeServer server;
  ASSERT_TRUE(server.Start());
  // 300001 empty objects in only 900014 bytes. The refusal is about the memory the parsed answer
  // would take, not its length: the longer answer further down is accepted.
  std::string refused = "{\"tasks\":[{}";
  for (int i = 0; i < 300000; ++i) refused += ",{}";
  refused += "]}";
  // Set as the default so that every cycle is refused, however many run before the report is
  // delivered.
  server.SetDefault("/api/agent/checkin", FakeAnswer(200, refused));
  AgentFolder agent;
  agent.WriteConfig(config(server));
  test::TempDir::WriteFileAt(
      agent.dataDir() + "/CorvaneAgent/pending-reports/00000000000000000001-000001.json",
      R"({"path":"/api/agent/report","body":{"task_id":3,"run_ids":{"db":41},"results":[],"deleted_run_ids":[]},"queued_at":"2099-01-01T00:00:00Z"})");
  auto run = agent.Start();
  // The flush runs beside the cycle, so the two lines may come in either order.
  const std::string refusal = fmt::format(
      "Cycle error: parse response: answer of {} bytes would take more than", refused.size());
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = agent.LogText();
    return text.find("Queued reports delivered: 1") != std::string::npos &&
           text.find(refusal) != std::string::npos;
  })) << agent.LogText();
  const std::string log = agent.LogText();
  // Proves that the report went out although no cycle had succeeded yet.
  EXPECT_EQ(log.find("Checkin OK"), std::string::npos);

  std::string dense = R"({"destination_tests":[)";
  for (int i = 1; i <= 10000; ++i) {
    if (i > 1) dense += ',';
    // Doubled braces are fmt's escape for literal ones. The backslashes are JSON escapes inside a
    // raw string, so the first entry's path is read as \\nas1\backup.
    dense += fmt::format(
        R"({{"destination_id":{},"kind":"nfs","unc_path":"\\\\nas{}\\backup","username":"backup","password":"secret"}})",
        i, i);
  }
  dense += "]}";
  // Keeps the answer longer than the refused one, so that acceptance cannot be explained by its
  // length.
  ASSERT_GT(dense.size(), 1000000u);
  // The dense answer is served once, and "{}" ends the refusals for all other cycles. A cycle may
  // log "Checkin OK" with 0 storage checks in between, so the wait looks for the count of 10000.
  server.SetDefault("/api/agent/checkin", FakeAnswer(200, "{}"));
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, dense));
  ASSERT_TRUE(WaitUntil([&] {
    return agent.LogText().find("Checkin OK - tasks: 0, storage checks: 10000,") !=
           std::string::npos;
  }));
  run->Stop();
}

}  // namespace
}  // namespace cvagent::e2e
