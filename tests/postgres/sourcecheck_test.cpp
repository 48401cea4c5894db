#include "postgres/sourcecheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/test_env.h"

namespace cvagent::postgres {
namespace {

using namespace protocol;
using namespace std::chrono_literals;
using test::FakeTransport;

class FnRunner : public ProcessRunner {
 public:
  explicit FnRunner(std::function<ProcessResult(const ProcessSpec&)> fn) : fn_(std::move(fn)) {}
  ProcessResult Run(const ProcessSpec& spec) override {
    {
      // The lock covers only the recording. Specs() can therefore be called while fn_ is still
      // blocked.
      std::lock_guard<std::mutex> g(mu_);
      specs_.push_back(spec);
    }
    return fn_(spec);
  }
  std::vector<ProcessSpec> Specs() {
    std::lock_guard<std::mutex> g(mu_);
    return specs_;
  }

 private:
  std::function<ProcessResult(const ProcessSpec&)> fn_;
  std::mutex mu_;
  std::vector<ProcessSpec> specs_;
};

// Puts a runtime in force for one test.
ProcessResult Exited(int code, std::string out, std::string err = "") {
  ProcessResult r;
  r.started = true;
  r.exitCode = code;
  r.out = std::move(out);
  r.err = std::move(err);
  // A non-zero code also sets error, as in "exit status 2"; code 0 leaves it unset.
  if (code != 0) r.error = Error(fmt::format("exit status {}", code));
  return r;
}

const PgServer kServer{"db.example", 5433, "backup", "Secret-Marker-1"};

TEST(PgQuotingTest, LiteralsAndIdentifiers) {
  // Literals double both backslashes and single quotes, so a\'b becomes E'a\\''b'. Identifiers
  // double only the double quote and leave a backslash alone.
  struct Case {
    std::string in, literal, ident;
  } cases[] = {
      {"plain", "E'plain'", "\"plain\""},
      {"it's", "E'it''s'", "\"it's\""},
      {R"(a\'b)", R"(E'a\\''b')", R"("a\'b")"},
      {R"(say "hi")", R"(E'say "hi"')", R"("say ""hi""")"},
      {"", "E''", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pgStringLiteral(c.in), c.literal) << c.in;
    EXPECT_EQ(pgIdentifier(c.in), c.ident) << c.in;
  }
}

TEST(PgDatabaseLinesTest, SplitsAtTheLastCommaFollowedByDigits) {
  auto dbs = parseDatabaseLines(
      "a,b,8192\npostgres,7500035\r\nno size here\nhuge,99999999999999999999\nsp ,12  \n\n");
  // Three of the six lines are dropped: the one without a comma, the one whose number is too large
  // for int64_t, and the blank one. "a,b,8192" splits at its last comma into "a,b" and 8192.
  ASSERT_EQ(dbs.size(), 3u);
  EXPECT_EQ(dbs[0], (SourceServerDatabaseInfo{"a,b", 8192}));
  EXPECT_EQ(dbs[1], (SourceServerDatabaseInfo{"postgres", 7500035}));
  // The space before the comma belongs to the name and is kept, while those after the digits are
  // ignored.
  EXPECT_EQ(dbs[2], (SourceServerDatabaseInfo{"sp ", 12}));
}

TEST(RunPsqlQueryTest, ArgumentsAndPasswordOnlyInTheEnvironment) {
  FnRunner runner([](const ProcessSpec&) { return Exited(0, "1\n"); });
  PsqlResult r = runPsqlQuery("psql", kServer, "SELECT 1;", "x", test::QuietEnv(runner));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "1\n");
  ASSERT_EQ(runner.Specs().size(), 1u);
  const ProcessSpec spec = runner.Specs()[0];
  EXPECT_EQ(spec.args, (std::vector<std::string>{"-h", "db.example", "-p", "5433", "-U", "backup",
                                                 "-d", "postgres", "--no-psqlrc", "-v",
                                                 "ON_ERROR_STOP=1", "-t", "-A", "-F,", "-c",
                                                 "SELECT 1;"}));
  EXPECT_EQ(spec.env, (std::vector<std::pair<std::string, std::string>>{
                          {"PGPASSWORD", "Secret-Marker-1"}, {"PGCONNECT_TIMEOUT", "15"}}));
  EXPECT_EQ(spec.timeout, kPsqlQueryLimit);
  EXPECT_EQ(spec.output, OutputMode::kSeparate);
}

TEST(RunPsqlQueryTest, EndsThatAreNotAnExitStatusAreFailures) {
  struct Case {
    const char* name;
    ProcessResult result;
    std::string err;
  };
  ProcessResult notStarted;
  notStarted.error = Error("exec psql: no such file or directory");
  ProcessResult killed;
  killed.started = true;
  killed.exitCode = -1;
  killed.err = "partial\n";
  killed.error = Error("signal: killed");
  // Started, but with neither an exit status nor an error, so the message falls back to "no exit
  // status".
  ProcessResult lost;
  lost.started = true;
  lost.exitCode = -1;
  // Keeps the partial error output of killed, yet the expected message has none of it: the timeout
  // text replaces it.
  ProcessResult timedOut = killed;
  timedOut.timedOut = true;
  ProcessResult failed = Exited(2, "", "psql: error: connection refused\n");
  Case cases[] = {
      {"not started", notStarted, "failed to start psql: exec psql: no such file or directory"},
      {"killed", killed, "partial\npsql ended without an exit status (signal: killed)"},
      {"lost", lost, "psql ended without an exit status (no exit status)"},
      {"timed out", timedOut, "psql query timed out after 10m0s (server not responding)"},
      {"exit 2", failed, "psql: error: connection refused\n"},
  };
  for (const auto& c : cases) {
    FnRunner runner([&](const ProcessSpec&) { return c.result; });
    PsqlResult r = runPsqlQuery("psql", kServer, "SELECT 1;", "x", test::QuietEnv(runner));
    // Holds for "not started" too, where the runner's result never had an exit code set.
    EXPECT_NE(r.exitCode, 0) << c.name;
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST(RunPsqlQueryTest, HeartbeatEveryTwentySecondsWhileWaiting) {
  FakeClock clock;
  // Keeps the runner, and so the query, pending until the test raises it.
  Event release;
  FnRunner runner([&](const ProcessSpec&) {
    release.Wait();
    return Exited(0, "15.4\n");
  });
  auto transport = std::make_shared<FakeTransport>();
  APIClient client("https://srv", "key", transport);
  std::thread t([&] {
    PsqlResult r = runPsqlQuery("psql", kServer, "SHOW server_version;",
                                "Checking source server: db.example:5433",
                                test::ClientEnv(client, NullLog(), clock, runner));
    EXPECT_EQ(r.out, "15.4\n");
  });
  // The clock may move only once the heartbeat is waiting on it, or the advance could pass before
  // the wait begins.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(19s);
  EXPECT_TRUE(transport->SentTo(kHeartbeatPath).empty());
  // 19 s plus 1 s reaches the first beat at 20 s; the next advance of 20 s brings the second at 40
  // s.
  clock.Advance(1s);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(20s);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Must come before join, since the query thread can't finish while the runner waits.
  release.Raise();
  t.join();
  auto beats = transport->SentTo(kHeartbeatPath);
  ASSERT_EQ(beats.size(), 2u);
  // The activity text passed to runPsqlQuery is what the heartbeat carries.
  EXPECT_EQ(nlohmann::json::parse(*beats[0].body)["current_activity"],
            "Checking source server: db.example:5433");
}

}  // namespace
}  // namespace cvagent::postgres
