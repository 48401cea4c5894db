// psql queries and the PostgreSQL checks against a real PostgreSQL 15 server.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/gotext.h"
#include "postgres/pg_test_server.h"
#include "postgres/sourcecheck.h"
#include "support/fake_transport.h"
#include "support/peers.h"
#include "support/proc_scan.h"
#include "support/recording_log.h"
#include "support/test_env.h"

namespace cvagent::postgres {
namespace {

using namespace protocol;
using namespace std::chrono_literals;
using test::FakeTransport;
using test::PgTestServer;

// Puts a runtime in force for one test.
// The real psql against a real server.
class PgServerTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so every test of the fixture shares one server and whatever
  // state earlier tests left in it. Start reports through skip_ or error_, and release() hands
  // ownership to the raw static pointer that TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    server_ = PgTestServer::Start(&skip_, &error_).release();
    // The cluster holds databases named a,b, it's, back\slash and say "hi".
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A non-empty skip_ is looked at first, so a skip wins over an error. Either one ends SetUp
  // early and gtest then leaves out the test body, which is why the tests use server_ without
  // checking it. Each test gets its own transport, so recorded requests don't carry over.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(error_.empty()) << error_;
    transport_ = std::make_shared<FakeTransport>();
    client_ = std::make_shared<APIClient>("https://srv", "key", transport_);
  }

  Source source(const PgServer& s) const {
    Source src;
    src.Host = s.host;
    src.Port = s.port;
    src.Login = s.login;
    src.Password = s.password;
    src.DBType = "postgres";
    return src;
  }

  // Parses the one report sent through the current transport_. A test that runs several checks
  // must replace transport_ and client_ before each further one, or the count here becomes 2. With
  // nothing sent it returns a null JSON value instead of indexing an empty list.
  nlohmann::json targetReport() {
    auto s = transport_->SentTo(kRestoreTargetCheckReportPath);
    EXPECT_EQ(s.size(), 1u);
    return s.empty() ? nlohmann::json() : nlohmann::json::parse(*s[0].body);
  }

  static PgTestServer* server_;
  static std::string skip_, error_;
  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<APIClient> client_;
  test::RecordingLog log_;
};
PgTestServer* PgServerTest::server_ = nullptr;
std::string PgServerTest::skip_;
std::string PgServerTest::error_;

TEST_F(PgServerTest, SourceCheckListsDatabasesWithSizes) {
  SourceServerReport r = InvokeSourceServerCheck(
      PgTestServer::Psql(), test::ClientEnv(*client_, log_), 9, source(server_->Super()));
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_EQ(r.ServerID, 9);
  // Just the major version is compared, so any 15.x server passes.
  EXPECT_EQ(r.PgVersion.value_or("").substr(0, 3), "15.");
  std::map<std::string, int64_t> sizes;
  // A missing size becomes -1, which then fails the size comparison below.
  for (const auto& d : r.Databases) sizes[d.Name] = d.SizeBytes.value_or(-1);
  // "a,b" holds the same comma that separates name from size in psql's output. The other odd names
  // hold characters that are special inside quotes.
  for (const char* name : {"a,b", "it's", R"(back\slash)", R"(say "hi")", "postgres"}) {
    // Has to stop the test here, because sizes[name] on the next line would insert a missing name
    // with size 0.
    ASSERT_TRUE(sizes.count(name)) << name;
    EXPECT_GT(sizes[name], 1000) << name;
  }
  EXPECT_FALSE(sizes.count("template0"));

  // A wrong password: psql's own authentication message, no version, no databases.
  PgServer wrong = server_->Super();
  // Changes a copy, so the login kept by the shared server stays as it was.
  wrong.password = "not-the-password";
  r = InvokeSourceServerCheck(PgTestServer::Psql(), test::ClientEnv(*client_, log_), 9,
                              source(wrong));
  EXPECT_FALSE(r.OK);
  EXPECT_NE(r.Error.value_or("").find("password authentication failed"), std::string::npos)
      << r.Error.value_or("");
  EXPECT_FALSE(r.PgVersion);
  EXPECT_TRUE(r.Databases.empty());
}

TEST_F(PgServerTest, TargetCheckReportsWhetherTheNameIsTaken) {
  Source src = source(server_->Role());
  InvokeRestoreTargetCheck(PgTestServer::Psql(), test::ClientEnv(*client_, log_), 31, src,
                           std::string("it's"));
  // The whole JSON object is compared, so an extra key fails as much as a missing one.
  EXPECT_EQ(targetReport(), nlohmann::json({{"check_id", 31}, {"ok", true}, {"db_exists", true}}));
  // log_ is kept for the whole test while the transport is replaced. The check number in each line
  // tells the runs apart.
  EXPECT_TRUE(log_.Contains(fmt::format("[target check #31] Checking restore target: 127.0.0.1:{}",
                                        server_->port)));
  EXPECT_TRUE(log_.Contains("[target check #31] OK"));
  EXPECT_TRUE(log_.Contains("[target check #31] target database \"it's\" exists: true"));

  transport_ = std::make_shared<FakeTransport>();
  client_ = std::make_shared<APIClient>("https://srv", "key", transport_);
  InvokeRestoreTargetCheck(PgTestServer::Psql(), test::ClientEnv(*client_, log_), 32, src,
                           std::string("free_one"));
  EXPECT_EQ(targetReport(), nlohmann::json({{"check_id", 32}, {"ok", true}, {"db_exists", false}}));

  // No name: reachable only, db_exists left out.
  transport_ = std::make_shared<FakeTransport>();
  client_ = std::make_shared<APIClient>("https://srv", "key", transport_);
  InvokeRestoreTargetCheck(PgTestServer::Psql(), test::ClientEnv(*client_, log_), 33, src,
                           std::nullopt);
  EXPECT_EQ(targetReport(), nlohmann::json({{"check_id", 33}, {"ok", true}}));

  // Unreachable: psql's message, logged and reported.
  transport_ = std::make_shared<FakeTransport>();
  client_ = std::make_shared<APIClient>("https://srv", "key", transport_);
  // Host and port stay valid, so the connection is made and the failure comes from the login.
  src.Password = "wrong";
  InvokeRestoreTargetCheck(PgTestServer::Psql(), test::ClientEnv(*client_, log_), 34, src,
                           std::string("x"));
  nlohmann::json j = targetReport();
  EXPECT_EQ(j["ok"], false);
  EXPECT_FALSE(j.contains("db_exists"));
  EXPECT_NE(j["error"].get<std::string>().find("password authentication failed"),
            std::string::npos);
  EXPECT_TRUE(log_.Contains("[target check #34] FAILED: "));
}

// A name that ends a plain '...' literal when standard_conforming_strings is off must stay
// inside the literal in both modes.
TEST_F(PgServerTest, NamesCannotInjectSqlInEitherStringMode) {
  // With the setting off, a backslash escapes the next character. Doubling only the quotes gives
  // 'x\''; CREATE TABLE injected(); --': there \' is a quote inside the literal, the second quote
  // closes it, CREATE TABLE runs, and -- hides the last quote. With the setting on, the backslash
  // is an ordinary character and '' is a quote, so all of it stays one literal.
  const std::string evil = R"(x\'; CREATE TABLE injected(); --)";
  // Off comes first and on last, so the shared server is left with the setting on.
  for (bool on : {false, true}) {
    ASSERT_EQ(server_->SetStandardConformingStrings(on), "");
    std::string mode;
    // Reads the mode back, since the checks below prove nothing about a mode that did not take
    // effect.
    server_->Sql("SHOW standard_conforming_strings", "postgres", &mode);
    ASSERT_EQ(TrimSpace(mode), on ? "on" : "off");

    std::string tables;
    if (!on) {
      // The plain literal with only quotes doubled runs the injected statement in this mode,
      // so the check below can tell.
      std::string plain = "'";
      for (char c : evil) plain += c == '\'' ? std::string("''") : std::string(1, c);
      plain += "'";
      (void)runPsqlQuery(PgTestServer::Psql(), server_->Super(),
                         "SELECT 1 FROM pg_database WHERE datname = " + plain, "x",
                         test::QuietEnv());
      server_->Sql("SELECT count(*) FROM pg_class WHERE relname = 'injected'", "postgres",
                   &tables);
      ASSERT_EQ(TrimSpace(tables), "1");
      // The table must be gone again, or the count of 0 expected below would fail because of this
      // deliberate injection.
      ASSERT_EQ(server_->Sql("DROP TABLE injected"), "");
    }
    PsqlResult r = runPsqlQuery(PgTestServer::Psql(), server_->Super(), pgDatabaseExistsSQL(evil),
                                "x", test::QuietEnv());
    // An empty output alone would also fit a query that failed. Exit code 0 shows that it ran and
    // matched no row.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(TrimSpace(r.out), "");
    server_->Sql("SELECT count(*) FROM pg_class WHERE relname = 'injected'", "postgres", &tables);
    EXPECT_EQ(TrimSpace(tables), "0") << "injected SQL ran with standard_conforming_strings="
                                      << on;

    // Names with a backslash or a quote are still found.
    for (const char* name : {R"(back\slash)", "it's"}) {
      r = runPsqlQuery(PgTestServer::Psql(), server_->Super(), pgDatabaseExistsSQL(name), "x",
                       test::QuietEnv());
      EXPECT_EQ(TrimSpace(r.out), "1") << name << " on=" << on << " " << r.err;
    }
  }
}

TEST_F(PgServerTest, PasswordNeverOnTheCommandLine) {
  // A server that accepts the connection and never answers keeps psql running long enough
  // to read its command line and environment.
  test::SilentServer silent;
  PgServer s{"127.0.0.1", silent.port(), "postgres", "Cmdline-Marker-93e1"};
  // The query's limit cut to 3 s: psql stays up long enough to be looked at, no longer.
  test::CappedRunner capped(RealProcessRunner(), 3s);
  std::atomic<bool> found{false};
  std::string cmdline, environ;
  std::thread watcher([&] {
    if (auto seen = test::WatchForProcess({"psql", std::to_string(silent.port())}, 3s)) {
      cmdline = seen->cmdline;
      environ = seen->environ;
      found = true;
    }
  });
  PsqlResult r = runPsqlQuery(PgTestServer::Psql(), s, "SELECT 1;", "x", test::QuietEnv(capped));
  watcher.join();
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.err, "psql query timed out after 10m0s (server not responding)");
  ASSERT_TRUE(found) << "psql was not seen running";
  EXPECT_EQ(cmdline.find("Cmdline-Marker-93e1"), std::string::npos);
  EXPECT_NE(environ.find("PGPASSWORD=Cmdline-Marker-93e1"), std::string::npos);
}

// The connect timeout the query sets is one psql honours: against a server that takes the
// connection and never answers, psql gives up by itself with its own text. The timeout is
// cut to libpq's shortest, 2 s, and the query's limit to a minute, which it never reaches.
TEST_F(PgServerTest, ServerThatNeverAnswersFailsAtTheConnectTimeout) {
  class ShortConnectTimeout : public ProcessRunner {
   public:
    ProcessResult Run(const ProcessSpec& spec) override {
      ProcessSpec s = spec;
      bool set = false;
      for (auto& [k, v] : s.env) {
        if (k == "PGCONNECT_TIMEOUT") {
          v = "2";
          set = true;
        }
      }
      if (!set) ADD_FAILURE() << "no connect timeout given to psql";
      s.timeout = 60s;
      return RealProcessRunner().Run(s);
    }
  } runner;
  test::SilentServer silent;
  PgServer s{"127.0.0.1", silent.port(), "postgres", "pw"};
  PsqlResult r = runPsqlQuery(PgTestServer::Psql(), s, "SELECT 1;", "x", test::QuietEnv(runner));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("timeout expired"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace cvagent::postgres
