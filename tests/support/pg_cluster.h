#pragma once
// A throw-away PostgreSQL 15 cluster for the tests of one test binary: made with initdb
// (as the postgres user when the tests run as root), listening on a free port on
// 127.0.0.1 only, with password (SCRAM) authentication. It is started on first use and
// stopped (pg_ctl -m immediate) and removed when the test binary exits.

#include <string>
#include <vector>

namespace cvagent::test {

class PgCluster {
 public:
  // The binary's cluster, or null with `skipReason` (PostgreSQL 15 not installed) or
  // `error` (it would not start) set.
  static PgCluster* Shared(std::string* skipReason, std::string* error);

  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  std::string host = "127.0.0.1";
  int port = 0;
  // A superuser login with a password.
  std::string superUser = "cv_admin";
  std::string superPassword;
  // A login without superuser rights (it may create databases).
  std::string plainUser = "cv_plain";
  std::string plainPassword;

  // Databases made at start: "cv_sales" with a few tables and rows, and names that need
  // quoting: it's, say "hi", back\slash, a,b.
  static std::vector<std::string> SampleDatabases();

  // /usr/lib/postgresql/15/bin/<name>.
  static std::string Tool(const std::string& name);

  // Runs `sql` as the superuser in `database` (psql -X -t -A, stop on the first error).
  // Returns the output; on failure sets `error` to psql's text.
  std::string Psql(const std::string& database, const std::string& sql,
                   std::string* error = nullptr) const;

  // "CREATE DATABASE" for a name, quoted as an identifier.
  static std::string QuoteIdent(const std::string& name);

  const std::string& LogFile() const { return logFile_; }

 private:
  PgCluster() = default;
  std::string dir_;
  std::string dataDir_;
  std::string logFile_;
  bool started_ = false;
};

}  // namespace cvagent::test
