/*
 * Builds one PostgreSQL cluster per test process and hands out a pointer to it. Shared does the
 * work once: it checks for the programs, runs initdb in a new folder under /tmp, starts the server
 * with pg_ctl and seeds roles, databases and rows through Psql. The outcome is kept in g_cluster,
 * g_skip or g_error, which answer later calls as well. At exit stopShared destroys the cluster,
 * whose destructor stops the server before removing the folder.
 */
#include "support/pg_cluster.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/process.h"
#include "support/peers.h"

namespace cvagent::test {

namespace {

using namespace std::chrono_literals;

const char* const kBinDir = "/usr/lib/postgresql/15/bin";

// initdb refuses to run as root: as root every server-side step runs as postgres.
std::vector<std::string> asServerUser(std::vector<std::string> cmd) {
  // Puts four words in front of the command; the "--" keeps runuser from taking the tool's options
  // as its own.
  if (::geteuid() == 0) cmd.insert(cmd.begin(), {"runuser", "-u", "postgres", "--"});
  return cmd;
}

std::string runCmd(std::vector<std::string> cmd, std::chrono::seconds limit = 120s) {
  ProcessSpec spec;
  spec.program = cmd.front();
  spec.args.assign(cmd.begin() + 1, cmd.end());
  spec.output = OutputMode::kCombined;
  spec.timeout = limit;
  // The postgres user may have no access to the test's current folder, but it can enter the root.
  spec.workDir = "/";
  ProcessResult r = RunProcess(spec);
  if (r.ok()) return "";
  // After the runuser prefix the real program is at index 4, so the message names initdb or pg_ctl
  // instead of runuser.
  return fmt::format("{} failed: {} {}", cmd.front() == "runuser" ? cmd[4] : cmd.front(),
                     r.error ? r.error->Message() : "", r.out);
}

// Doubles single quotes: a'b becomes 'a''b'. Backslashes stay as they are, which is right while
// standard_conforming_strings is on, the server's default.
std::string sqlLiteral(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::unique_ptr<PgCluster> g_cluster;
std::string g_skip;
std::string g_error;

void stopShared() { g_cluster.reset(); }

}  // namespace

std::string PgCluster::Tool(const std::string& name) { return std::string(kBinDir) + "/" + name; }

// Doubles double quotes: say "hi" becomes "say ""hi""".
std::string PgCluster::QuoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::vector<std::string> PgCluster::SampleDatabases() {
  // cv_sales must stay in this list, because Shared creates its tables there.
  return {"cv_sales", "it's", "say \"hi\"", "back\\slash", "a,b"};
}

std::string PgCluster::Psql(const std::string& database, const std::string& sql,
                            std::string* error) const {
  ProcessSpec spec;
  spec.program = Tool("psql");
  spec.args = {"-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-h", host, "-p",
               std::to_string(port), "-U", superUser, "-d", database, "-c", sql};
  // libpq takes the password from PGPASSWORD, so psql does not prompt.
  spec.env = {{"PGPASSWORD", superPassword}};
  spec.output = OutputMode::kSeparate;
  spec.timeout = 120s;
  ProcessResult r = RunProcess(spec);
  if (error != nullptr) *error = r.ok() ? "" : (r.err.empty() ? r.error->Message() : r.err);
  // Output is returned after a failure too; since a query without rows is also empty, only error
  // tells the two apart.
  return r.out;
}

PgCluster* PgCluster::Shared(std::string* skipReason, std::string* error) {
  static std::once_flag once;
  // Other threads wait here until the first call is done. An early return counts as done, so a
  // skip or failure is final for the process.
  std::call_once(once, [] {
    if (::access(Tool("initdb").c_str(), X_OK) != 0 || ::access(Tool("pg_ctl").c_str(), X_OK) != 0) {
      g_skip = "PostgreSQL 15 server programs are not installed";
      return;
    }
    if (::geteuid() == 0 && ::getpwnam("postgres") == nullptr) {
      g_skip = "no postgres user to run the server as";
      return;
    }
    // Until the move into g_cluster this local owns everything, so each early return removes the
    // folder and, once started_ is set, stops the server.
    std::unique_ptr<PgCluster> c(new PgCluster());
    c->superPassword = "cvPgMarker-" + randomHex(8);
    c->plainPassword = "cvPlainMarker-" + randomHex(8);
    c->dir_ = "/tmp/cvagent-pg-" + randomHex(8);
    c->dataDir_ = c->dir_ + "/data";
    c->logFile_ = c->dir_ + "/server.log";
    std::filesystem::create_directories(c->dir_);
    std::string pwFile = c->dir_ + "/pw";
    std::ofstream(pwFile) << c->superPassword << "\n";
    // Postgres has to own the folder, because initdb and the server create the data, socket and
    // log in it.
    if (::geteuid() == 0) {
      struct passwd* pw = ::getpwnam("postgres");
      if (::chown(c->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
          ::chown(pwFile.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        g_error = "cannot hand the cluster folder to postgres";
        return;
      }
    }
    std::filesystem::permissions(pwFile, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write);
    std::string err = runCmd(asServerUser({Tool("initdb"), "-D", c->dataDir_, "-U", c->superUser,
                                           "--auth=scram-sha-256", "--pwfile=" + pwFile,
                                           "-E", "UTF8", "--locale=C", "--no-sync"}));
    // Comes before the error check so that the password file goes away in both cases.
    std::filesystem::remove(pwFile);
    if (!err.empty()) {
      g_error = err;
      return;
    }
    // A free port can be taken between the look-up and the start: try a few.
    for (int attempt = 0; attempt < 3 && !c->started_; ++attempt) {
      c->port = FreeLocalPort();
      // pg_ctl gives up after 60 s, well inside runCmd's 120 s, so its own message is reported.
      // The socket goes to the cluster's folder, and fsync can be off because the data is thrown
      // away.
      err = runCmd(asServerUser(
          {Tool("pg_ctl"), "-D", c->dataDir_, "-l", c->logFile_, "-w", "-t", "60", "-o",
           fmt::format("-p {} -k {} -c listen_addresses=127.0.0.1 -c fsync=off", c->port,
                       c->dir_),
           "start"}));
      c->started_ = err.empty();
    }
    if (!c->started_) {
      g_error = err;
      return;
    }
    std::string sqlErr;
    c->Psql("postgres",
            fmt::format("CREATE ROLE {} LOGIN NOSUPERUSER CREATEDB PASSWORD {}", c->plainUser,
                        sqlLiteral(c->plainPassword)),
            &sqlErr);
    for (const std::string& db : SampleDatabases()) {
      // Psql overwrites sqlErr on each call, so the loop has to stop here to keep the first error.
      if (!sqlErr.empty()) break;
      // CREATE DATABASE cannot run inside a transaction, so each one gets its own psql call.
      c->Psql("postgres", "CREATE DATABASE " + QuoteIdent(db), &sqlErr);
    }
    if (sqlErr.empty()) {
      // 1 + g % 50 stays within 1 to 50, so each order has a customer: g = 49 gives 50, and g = 50
      // gives 1.
      c->Psql("cv_sales",
              "CREATE TABLE customers (id int PRIMARY KEY, name text);"
              "CREATE TABLE orders (id int PRIMARY KEY, customer int REFERENCES customers(id),"
              " amount numeric);"
              "INSERT INTO customers SELECT g, 'customer ' || g FROM generate_series(1, 50) g;"
              "INSERT INTO orders SELECT g, 1 + g % 50, g * 1.5 FROM generate_series(1, 200) g;",
              &sqlErr);
    }
    if (!sqlErr.empty()) {
      g_error = "seeding the cluster failed: " + sqlErr;
      return;
    }
    g_cluster = std::move(c);
    // Registered after g_cluster was constructed, so it runs before that global's own destructor.
    std::atexit(stopShared);
  });
  if (skipReason != nullptr) *skipReason = g_skip;
  if (error != nullptr) *error = g_error;
  return g_cluster.get();
}

PgCluster::~PgCluster() {
  if (started_) {
    (void)runCmd(asServerUser({Tool("pg_ctl"), "-D", dataDir_, "-m", "immediate", "-w", "stop"}),
                 60s);
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace cvagent::test
