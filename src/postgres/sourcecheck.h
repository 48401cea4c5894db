#pragma once
// The agent talks to PostgreSQL servers only through psql: one SQL text against the
// maintenance database "postgres", with heartbeats while it waits. The source-server check
// and the restore-target check are built on it, and so are the restore's own queries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/log.h"
#include "common/process.h"
#include "protocol/api.h"
#include "protocol/env.h"
#include "protocol/types.h"

namespace cvagent::postgres {

inline constexpr Duration kPsqlQueryLimit = std::chrono::minutes(10);
// Connecting (and signing in) gets this long, so a server that never answers fails the
// query in seconds rather than at the query's limit.
inline constexpr Duration kPsqlConnectTimeout = std::chrono::seconds(15);

// Host, port, login and password of a server psql connects to.
struct PgServer {
  std::string host;
  int64_t port = 0;
  std::string login;
  std::string password;
  // Seconds psql waits for the server to take the connection; 0: libpq's own default.
  int connectTimeoutSec = 0;
  // The database the query runs in.
  std::string database = "postgres";
  Duration limit = kPsqlQueryLimit;
};

struct PsqlResult {
  // 0 only when psql itself ended with exit status 0; -1 when it did not start, timed out,
  // or ended without an exit status (killed or lost).
  int exitCode = -1;
  bool timedOut = false;
  std::string out;
  std::string err;

  bool ok() const { return exitCode == 0; }
};

// Runs `sql` with psql at `psqlPath` through the environment's runner. The password travels
// only in PGPASSWORD; PGCONNECT_TIMEOUT bounds the connection. A heartbeat with `activity` goes to the environment's client (when
// set) every 20 s of waiting.
PsqlResult runPsqlQuery(const std::string& psqlPath, const PgServer& server, const std::string& sql,
                        const std::string& activity, const Env& env);

// A string literal that reads the same whatever standard_conforming_strings says:
// E'...' with backslashes and single quotes doubled.
std::string pgStringLiteral(std::string_view text);
// A quoted identifier: "..." with double quotes doubled.
std::string pgIdentifier(std::string_view name);

// The SQL that tells whether database `name` exists (a row when it does).
std::string pgDatabaseExistsSQL(std::string_view name);

PgServer pgServerOf(const protocol::Source& source);

// Reachable with this login? Which version, which databases and how large? The report is
// returned, not sent.
protocol::SourceServerReport InvokeSourceServerCheck(const std::string& psqlPath, const Env& env,
                                                     int64_t serverID,
                                                     const protocol::Source& source);

// Whether the queries of a check post heartbeats of their own, or the caller describes the
// running checks itself.
enum class QueryHeartbeats { kEach, kNone };

// Reachable? Does the planned target database exist? Sends its own report through the
// environment's client, which must be set.
void InvokeRestoreTargetCheck(const std::string& psqlPath, const Env& env, int64_t checkID,
                              const protocol::Source& source,
                              const std::optional<std::string>& targetDatabaseName,
                              QueryHeartbeats heartbeats = QueryHeartbeats::kEach);

// Reads psql's "name,size" lines; lines that do not fit are skipped.
std::vector<protocol::SourceServerDatabaseInfo> parseDatabaseLines(const std::string& output);

}  // namespace cvagent::postgres
