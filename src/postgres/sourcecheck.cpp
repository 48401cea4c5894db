/*
 * Runs single SQL texts through psql as a child process and builds two checks on that: one returns
 * a source server's version and databases, the other tests a restore target and posts its own
 * report. Both turn a Source into a PgServer, hand it to runPsqlQuery and look at ok() before they
 * read any output. The rows come back as bare comma-separated text, so the psql arguments and the
 * line parser have to stay in step.
 */
#include "postgres/sourcecheck.h"

#include <charconv>
#include <mutex>
#include <regex>

#include "common/background.h"
#include "common/cp866.h"
#include "common/gotext.h"
#include "common/tooloutput.h"
#include "protocol/messages.h"

namespace cvagent::postgres {

using namespace protocol;

// Outcomes are judged in a fixed order: not started, timed out, no exit status, then psql's own
// status. The first two return early and leave exitCode at its initial -1, so ok() is false for
// them.
PsqlResult runPsqlQuery(const std::string& psqlPath, const PgServer& server, const std::string& sql,
                        const std::string& activity, const Env& env) {
  ProcessSpec spec;
  spec.program = psqlPath;
  // The options -t, -A and -F, print rows without header or padding, split by commas, which
  // parseDatabaseLines relies on. --no-psqlrc keeps a start-up file from changing that format.
  spec.args = {"-h", server.host, "-p", std::to_string(server.port), "-U", server.login,
               "-d", server.database, "--no-psqlrc", "-v", "ON_ERROR_STOP=1", "-t", "-A", "-F,",
               "-c", sql};
  // A value of 0 or below is replaced by kPsqlConnectTimeout, so PGCONNECT_TIMEOUT is then 15; a
  // value of 40 goes through as 40.
  const int64_t connectSec =
      server.connectTimeoutSec > 0
          ? server.connectTimeoutSec
          : std::chrono::duration_cast<std::chrono::seconds>(kPsqlConnectTimeout).count();
  spec.env = {{"PGPASSWORD", server.password}, {"PGCONNECT_TIMEOUT", std::to_string(connectSec)}};
  // Kept apart so that notices on standard error never mix with the rows.
  spec.output = OutputMode::kSeparate;
  spec.timeout = server.limit;

  ProcessResult r = protocol::RunToolWithHeartbeat(env, spec, activity);

  PsqlResult out;
  if (!r.started) {
    out.err = fmt::format("failed to start psql: {}",
                          r.error ? r.error->Message() : std::string("unknown error"));
    return out;
  }
  // Tested before the exit status, so a time-out gets its flag and its own text instead of the
  // general one further down.
  if (r.timedOut) {
    out.timedOut = true;
    out.err = fmt::format("psql query timed out after {} (server not responding)",
                          FormatDuration(server.limit));
    return out;
  }
  out.out = DecodeCP866(r.out);
  // Only the error text is bounded, once it exceeds twice kToolOutputKeep; the rows stay whole
  // because callers parse them.
  out.err =
      r.err.size() > 2 * kToolOutputKeep ? BoundedToolText(r.err, "psql") : DecodeCP866(r.err);
  if (r.exitCode < 0 || r.cancelled) {
    // Killed or lost: nothing says the query ran, so it must not read as success.
    const std::string why = r.error ? r.error->Message() : std::string("no exit status");
    std::string text = TrimSpace(out.err);
    if (!text.empty()) text += "\n";
    out.err = text + fmt::format("psql ended without an exit status ({})", why);
    out.exitCode = -1;
    return out;
  }
  out.exitCode = r.exitCode;
  return out;
}

// The text it's becomes E'it''s'. Without the doubling, a quote in the text would end the literal
// and the rest would be read as SQL.
std::string pgStringLiteral(std::string_view text) {
  std::string s = "E'";
  for (char c : text) {
    if (c == '\'' || c == '\\') s += c;
    s += c;
  }
  s += '\'';
  return s;
}

std::string pgIdentifier(std::string_view name) {
  std::string s = "\"";
  for (char c : name) {
    if (c == '"') s += c;
    s += c;
  }
  s += '"';
  return s;
}

// A missing database gives no row but still exit status 0, so callers must look at the output and
// not only at ok().
std::string pgDatabaseExistsSQL(std::string_view name) {
  return "SELECT 1 FROM pg_database WHERE datname = " + pgStringLiteral(name);
}

// The remaining fields keep their defaults, so queries run in the database postgres with a limit
// of ten minutes each.
PgServer pgServerOf(const Source& source) {
  return PgServer{source.Host, source.Port, source.Login, source.Password};
}

std::vector<SourceServerDatabaseInfo> parseDatabaseLines(const std::string& output) {
  // The name part is greedy, so the last comma splits the line: sales,eu,8192 gives the name
  // sales,eu and the size 8192. The trailing \s* accepts a carriage return.
  static const std::regex line(R"(^(.+),(\d+)\s*$)");
  std::vector<SourceServerDatabaseInfo> out;
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t nl = output.find('\n', pos);
    if (nl == std::string::npos) nl = output.size();
    const std::string text = output.substr(pos, nl - pos);
    pos = nl + 1;
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    const std::string digits = m[2].str();
    int64_t size = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // A size too large for int64_t drops the whole line instead of reporting a wrong number.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    out.push_back(SourceServerDatabaseInfo{m[1].str(), size});
  }
  return out;
}

// If the second query fails, the version already read is left out and the report carries only the
// error.
SourceServerReport InvokeSourceServerCheck(const std::string& psqlPath, const Env& env,
                                           int64_t serverID, const Source& source) {
  const std::string activity = fmt::format("Checking source server: {}:{}", source.Host,
                                           source.Port);
  const PgServer server = pgServerOf(source);
  SourceServerReport report;
  report.ServerID = serverID;

  PsqlResult v = runPsqlQuery(psqlPath, server, "SHOW server_version;", activity, env);
  if (!v.ok()) {
    report.OK = false;
    report.Error = TrimSpace(v.err);
    return report;
  }
  const std::string version = TrimSpace(v.out);

  // pg_database_size raises an error for a database the login has no right to connect to, and that
  // fails the query for the whole list.
  PsqlResult dbs = runPsqlQuery(psqlPath, server,
                                "SELECT datname, pg_database_size(datname) FROM pg_database "
                                "WHERE datistemplate = false ORDER BY datname;",
                                activity, env);
  if (!dbs.ok()) {
    report.OK = false;
    report.Error = TrimSpace(dbs.err);
    return report;
  }
  report.OK = true;
  report.PgVersion = version;
  report.Databases = parseDatabaseLines(dbs.out);
  return report;
}

void InvokeRestoreTargetCheck(const std::string& psqlPath, const Env& env, int64_t checkID,
                              const Source& source,
                              const std::optional<std::string>& targetDatabaseName,
                              QueryHeartbeats heartbeats) {
  const APIClient& client = *env.client;
  Log& logger = env.log;
  // Dropping the client from this copy only silences the heartbeats; the report still goes out
  // through the caller's client.
  const Env queries = heartbeats == QueryHeartbeats::kEach ? env : env.WithClient(nullptr);
  const std::string activity = fmt::format("Checking restore target: {}:{}", source.Host,
                                           source.Port);
  logger.Printf("[target check #{}] {}", checkID, activity);
  const PgServer server = pgServerOf(source);
  RestoreTargetCheckReport report;
  report.CheckID = checkID;

  PsqlResult ping = runPsqlQuery(psqlPath, server, "SELECT 1;", activity, queries);
  if (!ping.ok()) {
    const std::string text = TrimSpace(ping.err);
    logger.Printf("[target check #{}] FAILED: {}", checkID, text);
    report.OK = false;
    report.Error = text;
    (void)client.postRaw(kRestoreTargetCheckReportPath, ToJson(report).dump());
    return;
  }
  logger.Printf("[target check #{}] OK", checkID);

  if (targetDatabaseName && !targetDatabaseName->empty()) {
    const std::string& name = *targetDatabaseName;
    PsqlResult exists = runPsqlQuery(psqlPath, server, pgDatabaseExistsSQL(name),
                                     "Checking if target database name is free", queries);
    // A failed lookup is only logged: DbExists stays unset and the check still reports OK, because
    // the server did answer the ping.
    if (!exists.ok()) {
      logger.Printf("[target check #{}] failed to check database existence: {}", checkID,
                    TrimSpace(exists.err));
    } else {
      report.DbExists = !TrimSpace(exists.out).empty();
      logger.Printf("[target check #{}] target database {} exists: {}", checkID, Quote(name),
                    *report.DbExists);
    }
  }
  report.OK = true;
  (void)client.postRaw(kRestoreTargetCheckReportPath, ToJson(report).dump());
}

}  // namespace cvagent::postgres
