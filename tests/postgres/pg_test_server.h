#pragma once
// The binary's throw-away PostgreSQL cluster (support/pg_cluster.h) in the shapes the psql
// and restore tests use: connection records, SQL as the superuser, the string mode.

#include <memory>
#include <string>

#include "common/gotext.h"
#include "postgres/sourcecheck.h"
#include "support/pg_cluster.h"

namespace cvagent::test {

class PgTestServer {
 public:
  // The shared cluster; null with `skip` or `error` set.
  static std::unique_ptr<PgTestServer> Start(std::string* skip, std::string* error) {
    PgCluster* c = PgCluster::Shared(skip, error);
    if (c == nullptr) return nullptr;
    return std::unique_ptr<PgTestServer>(new PgTestServer(c));
  }

  postgres::PgServer Super() const {
    return postgres::PgServer{c_->host, c_->port, c_->superUser, c_->superPassword};
  }
  // A login without superuser rights that may create databases.
  postgres::PgServer Role() const {
    return postgres::PgServer{c_->host, c_->port, c_->plainUser, c_->plainPassword};
  }
  const std::string& SuperPassword() const { return c_->superPassword; }
  const std::string& RolePassword() const { return c_->plainPassword; }

  // Runs SQL as the superuser on `db`; returns an error text or empty. `out` gets the rows.
  std::string Sql(const std::string& sql, const std::string& db = "postgres",
                  std::string* out = nullptr) const {
    std::string error;
    std::string rows = c_->Psql(db, sql, &error);
    if (out != nullptr) *out = rows;
    return error;
  }

  bool DatabaseExists(const std::string& name) const {
    std::string out;
    Sql(postgres::pgDatabaseExistsSQL(name), "postgres", &out);
    return TrimSpace(out) == "1";
  }

  // Turns standard_conforming_strings on or off for new sessions.
  std::string SetStandardConformingStrings(bool on) const {
    std::string e = Sql(std::string("ALTER SYSTEM SET standard_conforming_strings = ") +
                        (on ? "on" : "off"));
    if (e.empty()) e = Sql("SELECT pg_reload_conf()");
    return e;
  }

  static std::string Psql() { return PgCluster::Tool("psql"); }
  static std::string PgDump() { return PgCluster::Tool("pg_dump"); }
  static std::string PgRestore() { return PgCluster::Tool("pg_restore"); }

  int port = 0;

 private:
  explicit PgTestServer(PgCluster* c) : port(c->port), c_(c) {}
  PgCluster* c_;
};

}  // namespace cvagent::test
