// The ODBC client against what runs here: FreeTDS's driver through unixODBC, a closed port,
// a listener that never answers, and a stand-in server that speaks just enough TDS to sign
// in and answer batches. No SQL Server is involved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "sqlserver/mssql.h"
#include "sqlserver/odbc.h"
#include "sqlserver/sqlclient.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace cvagent::sqlserver {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// What the stand-in server recorded: its logins and batches, in order.
std::vector<nlohmann::json> recorded(const test::Peer& server) {
  std::vector<nlohmann::json> out;
  std::ifstream in(server.dir + "/record.jsonl");
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}
// Whether the stand-in server has hung up on the `nth` connection that logged in.
bool hungUp(const test::Peer& server, size_t nth) {
  int conn = -1;
  size_t seen = 0;
  for (auto& r : recorded(server)) {
    if (r.contains("user") && ++seen == nth) conn = r.value("conn", -1);
    if (r.value("hung_up", false) && r.value("conn", 0) == conn) return true;
  }
  return false;
}
std::vector<nlohmann::json> logins(const test::Peer& server) {
  std::vector<nlohmann::json> out;
  for (auto& r : recorded(server)) {
    if (r.contains("user")) out.push_back(r);
  }
  return out;
}

TEST(OdbcReal, FreeTdsDriverIsRegistered) {
  EXPECT_THAT(installedOdbcDrivers(), Contains("FreeTDS"));
}

TEST(OdbcReal, ClosedPortGivesNumberedRecordsWithoutDriverPrefixes) {
  const int port = test::FreeLocalPort();
  // A password with the characters that could end a value: the driver must still read the
  // host and port as given (a refused connection, not a parse error).
  ConnSpec spec{"127.0.0.1", port, "", "sql", "sa", "{pw;=x"};
  auto pool = OdbcClient().Open(spec, 2);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  auto start = std::chrono::steady_clock::now();
  Status st = (*pool)->Ping(std::chrono::seconds(10));
  ASSERT_FALSE(st.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  const auto* d = st.error().As<SqlServerError>();
  ASSERT_NE(d, nullptr) << st.error().Message();
  ASSERT_FALSE(d->all.empty());
  bool numbered = false;
  for (const auto& m : d->all) {
    numbered = numbered || m.number != 0;
    EXPECT_THAT(m.text, Not(HasSubstr("[FreeTDS]")));
    EXPECT_FALSE(m.text.empty());
  }
  EXPECT_TRUE(numbered) << st.error().Message();
  const std::string text = mssqlConnectError(st.error());
  EXPECT_THAT(text, HasSubstr("\"k\":\"srv.mssql_connect_failed\""));
  EXPECT_THAT(text, Not(HasSubstr("[FreeTDS]")));
  EXPECT_THAT(text, Not(HasSubstr("pw;")));
  (*pool)->Close();
}

TEST(OdbcReal, SilentServerHitsTheShortenedLoginLimitOnce) {
  test::SilentServer silent;
  test::TempDir dir;
  const std::string dump = dir.Sub("tds.dump");
  ConnSpec spec{"127.0.0.1", silent.port(), "", "sql", "sa", "x"};
  auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<SqlPool>> pool = Error("not run");
  {
    test::ScopedEnv dumpTo("TDSDUMP", dump);  // what the driver parsed
    pool = mssqlOpen(OdbcClient(), std::chrono::seconds(2), spec);
  }
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(pool.ok());
  EXPECT_LT(took, std::chrono::seconds(8)) << pool.error().Message();
  EXPECT_FALSE(sqlErrText(pool.error()).empty());
  // The driver read the protocol version it was given: one attempt with TDS 7.4, no second
  // one with another version after the first timed out.
  std::stringstream text;
  text << std::ifstream(dump).rdbuf();
  std::vector<std::string> attempts;
  std::string line;
  while (std::getline(text, line)) {
    if (line.find("Connecting with protocol version") != std::string::npos)
      attempts.push_back(line);
  }
  ASSERT_EQ(attempts.size(), 1u) << text.str().substr(0, 2000);
  EXPECT_THAT(attempts[0], ::testing::EndsWith("version 7.4"));
}

// Every value arrives at the server as given, whatever it holds: the driver reads the
// string the way it was built, so nothing inside a value can move the port or add a keyword.
TEST(OdbcReal, LoginAndPasswordReachTheServerAsGiven) {
  auto started = test::StartFakeTdsPeer(0);
  if (!started.skipReason.empty()) GTEST_SKIP() << started.skipReason;
  ASSERT_TRUE(started.error.empty()) << started.error;
  const test::Peer& server = *started.peer;
  const std::pair<std::string, std::string> cases[] = {
      {"sa x", "p;w=1 {x"},
      {"{lead", "x;Port=1;TDS_Version=5.0"},
      {"backup", ""},
      {"b\u00e4ckup", "p\u00e4ss=w\u00f6rd;"},
  };
  for (const auto& [login, password] : cases) {
    SCOPED_TRACE(login);
    ConnSpec spec{"127.0.0.1", server.port, "", "sql", login, password};
    auto pool = mssqlOpen(OdbcClient(), std::chrono::seconds(20), spec);
    ASSERT_TRUE(pool.ok()) << pool.error().Message() << "\n" << server.Log();
    (*pool)->Close();
    auto got = logins(server);
    ASSERT_FALSE(got.empty());
    const nlohmann::json& last = got.back();
    EXPECT_EQ(last["user"], login);
    EXPECT_EQ(last["password"], password);
    EXPECT_EQ(last["app"], "Corvane");
    EXPECT_EQ(last["database"], "master");
    EXPECT_EQ(last["tds"], "74000004");
  }
  // A "}" cannot be carried: refused before the driver is asked.
  auto refused =
      OdbcClient().Open(ConnSpec{"127.0.0.1", server.port, "", "sql", "sa", "x};Port={1}"}, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("contains \"}\""));
}

// A pooled connection whose server hung up is not handed out again: a query that meets it
// runs once more on a new connection; a statement that may change something is not repeated.
TEST(OdbcReal, DeadPooledConnectionIsReplacedAndOnlyQueriesAreRepeated) {
  struct Case {
    const char* name;
    int closeAfter;  // the server hangs up after answering, or on the next batch
  } cases[] = {{"closed while idle", 1}, {"closed during the request", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = test::StartFakeTdsPeer(c.closeAfter);
    if (!started.skipReason.empty()) GTEST_SKIP() << started.skipReason;
    ASSERT_TRUE(started.error.empty()) << started.error;
    const test::Peer& server = *started.peer;
    ConnSpec spec{"127.0.0.1", server.port, "", "sql", "sa", "pw"};
    auto pool = mssqlOpen(OdbcClient(), std::chrono::seconds(20), spec);  // SELECT 1 answered
    ASSERT_TRUE(pool.ok()) << pool.error().Message() << "\n" << server.Log();
    if (c.closeAfter > 0) {
      ASSERT_TRUE(test::WaitUntil([&] { return hungUp(server, 1); }));
    }

    auto rows = (*pool)->Query(std::chrono::seconds(20), "SELECT 1 AS n", {});
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(std::get<int64_t>(rows->front().values.at(0)), 1);
    EXPECT_EQ(logins(server).size(), 2u) << "the query ran again on a new connection";

    // The second connection is gone too; a statement that may change something fails and is
    // not sent again on another connection.
    if (c.closeAfter > 0) {
      ASSERT_TRUE(test::WaitUntil([&] { return hungUp(server, 2); }));
    }
    Status exec = (*pool)->Exec(std::chrono::seconds(20), "DROP DATABASE [x]", {});
    ASSERT_FALSE(exec.ok());
    EXPECT_TRUE(sqlConnectionLost(exec.error())) << exec.error().Message();
    EXPECT_EQ(logins(server).size(), 2u);
    int drops = 0;
    for (auto& r : recorded(server)) drops += r.value("batch", "") == "DROP DATABASE [x]";
    EXPECT_LE(drops, 1);

    // The dead connection left the pool: the next query signs in afresh at once.
    rows = (*pool)->Query(std::chrono::seconds(20), "SELECT 1 AS n", {});
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    EXPECT_EQ(logins(server).size(), 3u);
    (*pool)->Close();
  }
}

TEST(OdbcReal, WindowsAuthenticationFailsWithAPlainText) {
  auto pool = OdbcClient().Open(ConnSpec{"127.0.0.1", 1433, "", "windows", "", ""}, 2);
  ASSERT_FALSE(pool.ok());
  EXPECT_THAT(mssqlConnectError(pool.error()),
              HasSubstr("Windows authentication is not available in the Linux build"));
}

}  // namespace
}  // namespace cvagent::sqlserver
