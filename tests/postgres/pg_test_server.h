#pragma once
// A throw-away PostgreSQL 15 server on 127.0.0.1 for one test binary: initdb as the
// postgres user, password authentication, stopped with pg_ctl -m immediate.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/process.h"
#include "postgres/sourcecheck.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace cvagent::test {

inline const char* kPgBin = "/usr/lib/postgresql/15/bin";

class PgTestServer {
 public:
  // The superuser's password: a marker that must never show in logs or reports.
  static constexpr const char* kSuperPassword = "SuperMarker-7f3a9c";
  static constexpr const char* kRolePassword = "RoleMarker-51bd0e";
  static constexpr const char* kRole = "restorer";

  // Starts a server; empty `skip` and `error` on success.
  static std::unique_ptr<PgTestServer> Start(std::string* skip, std::string* error) {
    if (::geteuid() != 0) {
      *skip = "the PostgreSQL test server needs root (initdb runs as the postgres user)";
      return nullptr;
    }
    if (!std::filesystem::exists(std::string(kPgBin) + "/initdb") || !HaveProgram("runuser")) {
      *skip = "PostgreSQL 15 server programs are not installed";
      return nullptr;
    }
    std::unique_ptr<PgTestServer> s(new PgTestServer());
    const std::string dir = s->dir_.path();
    const std::string pwfile = s->dir_.WriteFile("pw", kSuperPassword);
    if (std::string e = s->run("chown", {"-R", "postgres", dir}); !e.empty()) {
      *error = e;
      return nullptr;
    }
    ::chmod(dir.c_str(), 0755);
    s->port = FreeLocalPort();
    if (std::string e = s->run("runuser", {"-u", "postgres", "--", std::string(kPgBin) + "/initdb",
                                           "-D", dir + "/data", "-U", "postgres",
                                           "--auth=scram-sha-256", "--pwfile=" + pwfile, "-E",
                                           "UTF8", "--no-sync"});
        !e.empty()) {
      *error = e;
      return nullptr;
    }
    if (std::string e = s->run(
            "runuser",
            {"-u", "postgres", "--", std::string(kPgBin) + "/pg_ctl", "-D", dir + "/data", "-o",
             fmt::format("-p {} -k {} -c listen_addresses=127.0.0.1 -c fsync=off", s->port, dir),
             "-l", dir + "/log", "-w", "start"});
        !e.empty()) {
      *error = e + "\n" + ReadFileText(dir + "/log");
      return nullptr;
    }
    s->started_ = true;
    if (std::string e = s->Sql(fmt::format("CREATE ROLE {} LOGIN CREATEDB PASSWORD '{}'", kRole,
                                           kRolePassword));
        !e.empty()) {
      *error = e;
      return nullptr;
    }
    return s;
  }

  ~PgTestServer() {
    if (started_) {
      (void)run("runuser", {"-u", "postgres", "--", std::string(kPgBin) + "/pg_ctl", "-D",
                            dir_.path() + "/data", "-m", "immediate", "-w", "stop"});
    }
  }

  postgres::PgServer Super() const {
    return postgres::PgServer{"127.0.0.1", port, "postgres", kSuperPassword};
  }
  postgres::PgServer Role() const {
    return postgres::PgServer{"127.0.0.1", port, kRole, kRolePassword};
  }

  // Runs SQL as the superuser on `db`; returns an error text or empty. `out` gets the rows.
  std::string Sql(const std::string& sql, const std::string& db = "postgres",
                  std::string* out = nullptr) const {
    ProcessSpec spec;
    spec.program = Psql();
    spec.args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres", "-d", db,
                 "--no-psqlrc", "-v", "ON_ERROR_STOP=1", "-t", "-A", "-c", sql};
    spec.env = {{"PGPASSWORD", kSuperPassword}};
    spec.output = OutputMode::kSeparate;
    spec.timeout = std::chrono::seconds(60);
    ProcessResult r = RunProcess(spec);
    if (out != nullptr) *out = r.out;
    if (r.ok()) return "";
    return fmt::format("psql {}: {} {}", sql, r.error ? r.error->Message() : "", r.err);
  }

  bool DatabaseExists(const std::string& name) const {
    std::string out;
    Sql(postgres::pgDatabaseExistsSQL(name), "postgres", &out);
    return out.find('1') != std::string::npos;
  }

  // Turns standard_conforming_strings on or off for new sessions.
  std::string SetStandardConformingStrings(bool on) const {
    std::string e = Sql(fmt::format("ALTER SYSTEM SET standard_conforming_strings = {}",
                                    on ? "on" : "off"));
    if (e.empty()) e = Sql("SELECT pg_reload_conf()");
    return e;
  }

  static std::string Psql() { return std::string(kPgBin) + "/psql"; }
  static std::string PgDump() { return std::string(kPgBin) + "/pg_dump"; }
  static std::string PgRestore() { return std::string(kPgBin) + "/pg_restore"; }

  int port = 0;

 private:
  PgTestServer() = default;
  std::string run(const std::string& program, const std::vector<std::string>& args) const {
    ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    spec.output = OutputMode::kCombined;
    spec.timeout = std::chrono::seconds(120);
    ProcessResult r = RunProcess(spec);
    if (r.ok()) return "";
    return fmt::format("{} failed: {} {}", program, r.error ? r.error->Message() : "", r.out);
  }

  TempDir dir_;
  bool started_ = false;
};

}  // namespace cvagent::test
