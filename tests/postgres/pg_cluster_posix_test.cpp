// The test cluster itself: password logins, the two roles and the sample databases.
#include "support/pg_cluster.h"

#include <gtest/gtest.h>

#include "common/process.h"

namespace cvagent::test {
namespace {

TEST(PgClusterFixture, ServesPasswordLoginsAndSampleDatabases) {
  std::string skip, error;
  PgCluster* pg = PgCluster::Shared(&skip, &error);
  // A machine that cannot run a cluster gives a skip reason and the test is skipped; no cluster
  // and no reason is a failure.
  if (pg == nullptr && !skip.empty()) GTEST_SKIP() << skip;
  ASSERT_NE(pg, nullptr) << error;

  std::string err;
  std::string names = pg->Psql("postgres",
                               "SELECT datname FROM pg_database WHERE NOT datistemplate "
                               "ORDER BY datname",
                               &err);
  ASSERT_TRUE(err.empty()) << err;
  for (const std::string& db : PgCluster::SampleDatabases()) {
    // Each row ends in a line feed, so a longer name that merely starts with this one does not
    // match.
    EXPECT_NE(names.find(db + "\n"), std::string::npos) << db;
  }
  EXPECT_EQ(pg->Psql("cv_sales", "SELECT count(*) FROM orders"), "200\n");
  EXPECT_EQ(pg->Psql("postgres", "SELECT rolsuper FROM pg_roles WHERE rolname = '" +
                                     pg->plainUser + "'"),
            "f\n");

  // Connects over host and port with the password in PGPASSWORD. -X keeps a personal psqlrc from
  // changing the run.
  auto login = [&](const std::string& user, const std::string& password) {
    ProcessSpec spec;
    spec.program = PgCluster::Tool("psql");
    spec.args = {"-X", "-h", pg->host, "-p", std::to_string(pg->port), "-U", user, "-d",
                 "postgres", "-c", "SELECT 1"};
    spec.env = {{"PGPASSWORD", password}};
    spec.timeout = std::chrono::seconds(60);
    return RunProcess(spec);
  };
  EXPECT_TRUE(login(pg->plainUser, pg->plainPassword).ok());
  ProcessResult wrong = login(pg->superUser, "wrong");
  EXPECT_FALSE(wrong.ok());
  // The text proves that the server checked the password; a refused connection would also fail,
  // but for another reason.
  EXPECT_NE(wrong.err.find("password authentication failed"), std::string::npos) << wrong.err;
}

}  // namespace
}  // namespace cvagent::test
