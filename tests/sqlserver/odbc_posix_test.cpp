// The ODBC client against what runs here: FreeTDS's driver through unixODBC, a closed port
// and a listener that never answers. No SQL Server is involved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "sqlserver/mssql.h"
#include "sqlserver/odbc.h"
#include "sqlserver/sqlclient.h"
#include "support/peers.h"

namespace cvagent::sqlserver {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(OdbcReal, FreeTdsDriverIsRegistered) {
  EXPECT_THAT(installedOdbcDrivers(), Contains("FreeTDS"));
}

TEST(OdbcReal, ClosedPortGivesNumberedRecordsWithoutDriverPrefixes) {
  const int port = test::FreeLocalPort();
  // A password with every character that could end a value: the driver must still read
  // the host and port as given (a refused connection, not a parse error).
  ConnSpec spec{"127.0.0.1", port, "", "sql", "sa", "pw;}{=x"};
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

TEST(OdbcReal, SilentServerHitsTheShortenedLoginLimit) {
  test::SilentServer silent;
  ConnSpec spec{"127.0.0.1", silent.port(), "", "sql", "sa", "x"};
  auto start = std::chrono::steady_clock::now();
  auto pool = mssqlOpen(OdbcClient(), std::chrono::seconds(2), spec);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(pool.ok());
  EXPECT_LT(took, std::chrono::seconds(8)) << pool.error().Message();
  EXPECT_FALSE(sqlErrText(pool.error()).empty());
}

TEST(OdbcReal, WindowsAuthenticationFailsWithAPlainText) {
  auto pool = OdbcClient().Open(ConnSpec{"127.0.0.1", 1433, "", "windows", "", ""}, 2);
  ASSERT_FALSE(pool.ok());
  EXPECT_THAT(mssqlConnectError(pool.error()),
              HasSubstr("Windows authentication is not available in the Linux build"));
}

}  // namespace
}  // namespace cvagent::sqlserver
