/*
 * Opens checked connections to SQL Server and turns server properties, names and errors into the
 * forms the agent uses. OpenSupported works in steps: a pool is made and pinged, the server's
 * properties are read through it, and a server that is too old is refused. The session owns the
 * pool and closes it when destroyed. Errors are reduced to their numbers and text, from which the
 * backup and restore messages pick a cause. Causes with a message key leave as coded text built by
 * codedMessage, the others as plain text.
 */
#include "sqlserver/mssql.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/gotext.h"
#include "common/lowercase.h"

namespace cvagent::sqlserver {

namespace {

// Null for a major version not listed; fillServerDisplay then shows the version itself in place of
// a year.
const char* releaseYear(int major) {
  switch (major) {
    case 13:
      return "2016";
    case 14:
      return "2017";
    case 15:
      return "2019";
    case 16:
      return "2022";
    case 17:
      return "2025";
    default:
      return nullptr;
  }
}

bool hasNumber(const std::vector<int64_t>& numbers, std::initializer_list<int64_t> wanted) {
  for (int64_t n : numbers) {
    for (int64_t w : wanted) {
      if (n == w) return true;
    }
  }
  return false;
}

}  // namespace

ConnSpec connSpecOf(const protocol::Source& src) {
  ConnSpec spec;
  spec.host = src.Host;
  spec.port = src.Port;
  spec.instance = src.Instance.value_or("");
  spec.authMode = src.AuthMode;
  spec.login = src.Login;
  spec.password = src.Password;
  return spec;
}

Result<std::unique_ptr<SqlPool>> mssqlOpen(SqlClient& client, Duration limit,
                                           const ConnSpec& spec) {
  auto pool = client.Open(spec, kPoolConnections);
  if (!pool) return pool.error();
  // The ping gets the smaller of its own limit and the time left. Time already overrun counts as
  // zero: a `limit` of -2 seconds becomes 0.
  Duration pingLimit = std::min(kPingLimit, std::max(limit, Duration::zero()));
  if (Status st = (*pool)->Ping(pingLimit); !st) {
    (*pool)->Close();
    return st.error();
  }
  return std::move(pool.value());
}

Result<MssqlSession> MssqlSession::Open(SqlClient& client, Duration limit, const ConnSpec& spec) {
  auto pool = mssqlOpen(client, limit, spec);
  if (!pool) return pool.error();
  return MssqlSession(std::move(*pool));
}

// `left` is asked again before the properties query, so time spent connecting is taken off. An
// early return after a successful Open destroys the session, which closes its pool.
Result<MssqlSession> MssqlSession::OpenSupported(SqlClient& client,
                                                 const std::function<Duration()>& left,
                                                 const ConnSpec& spec) {
  auto session = Open(client, left(), spec);
  if (!session) return Error(mssqlConnectError(session.error()));
  auto info = mssqlServerProps(left(), session->pool());
  if (!info) return Error(mssqlConnectError(info.error()));
  if (info->Major < kOldestMajor) return Error(mssqlVersionError(*info));
  session->info_ = std::move(*info);
  return session;
}

// The pool held so far is closed before the new one takes its place. Without the self-check, a
// session assigned to itself would close the pool it keeps.
MssqlSession& MssqlSession::operator=(MssqlSession&& other) noexcept {
  if (this != &other) {
    if (pool_) pool_->Close();
    pool_ = std::move(other.pool_);
    info_ = std::move(other.info_);
  }
  return *this;
}

MssqlSession::~MssqlSession() {
  if (pool_) pool_->Close();
}

// Version "15.0.2000.5" gives Major 15 and "SQL Server 2019 (15.0.2000.5)" followed by the
// edition.
void fillServerDisplay(mssqlServerInfo& info) {
  info.Major = 0;
  const std::string& v = info.Version;
  size_t dot = v.find('.');
  std::string lead = v.substr(0, dot);
  // At most 8 digits reach std::stoi, so the number fits an int. With anything else before the
  // first dot, Major stays 0.
  if (!lead.empty() && lead.size() < 9 &&
      std::all_of(lead.begin(), lead.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    info.Major = std::stoi(lead);
  }
  const char* year = releaseYear(info.Major);
  info.Display = fmt::format("SQL Server {} ({}) {}", year ? year : v, v, info.Edition);
}

Result<mssqlServerInfo> mssqlServerProps(Duration limit, SqlConn& pool) {
  auto rows = pool.Query(limit,
                         "SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(64)),\n"
                         "\t\tCAST(SERVERPROPERTY('Edition') AS nvarchar(128)), "
                         "CAST(SERVERPROPERTY('EngineEdition') AS int),\n"
                         "\t\tCAST(SERVERPROPERTY('InstanceName') AS nvarchar(128))",
                         {});
  if (!rows) return rows.error();
  if (rows->empty() || rows->front().values.size() < 4) {
    return Error("sql: no rows in result set");
  }
  const auto& vals = rows->front().values;
  mssqlServerInfo info;
  info.Version = SqlValueText(vals[0]);
  info.Edition = SqlValueText(vals[1]);
  // A NULL engine edition is accepted and leaves the field as it was; a value of another type is
  // an error.
  if (const auto* n = std::get_if<int64_t>(&vals[2])) {
    info.EngineEdition = *n;
  } else if (!std::holds_alternative<std::monostate>(vals[2])) {
    return Error(
        fmt::format("sql: converting engine edition {} to int", Quote(SqlValueText(vals[2]))));
  }
  info.InstanceName = SqlValueText(vals[3]);
  fillServerDisplay(info);
  return info;
}

std::string mssqlVersionError(const mssqlServerInfo& info) {
  return codedMessage("srv.mssql_version_unsupported",
                      std::map<std::string, std::string>{{"version", info.Display}});
}

// "a/b:c" becomes "a_b_c", and a name of only dots and spaces becomes "db". Different names can
// give the same result, as "a/b" and "a:b" do, so it does not identify a database.
std::string mssqlSafeFileName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || std::strchr("\\/:*?\"<>|", c) != nullptr) c = '_';
  }
  out = TrimSpace(out);
  size_t b = out.find_first_not_of(". ");
  if (b == std::string::npos) return "db";
  out = out.substr(b, out.find_last_not_of(". ") - b + 1);
  return out.empty() ? "db" : out;
}

// Doubles each closing bracket so that the name cannot end the quoting early: a]b becomes [a]]b].
std::string quoteIdent(const std::string& name) {
  std::string out = "[";
  for (char c : name) {
    out += c;
    if (c == ']') out += ']';
  }
  return out + "]";
}

// The main number comes first, then those of the single messages, so a number may appear twice. An
// error that is not a SqlServerError gives an empty list, which hasNumber never matches.
std::vector<int64_t> sqlErrNumbers(const Error& err) {
  std::vector<int64_t> out;
  if (const auto* d = err.As<SqlServerError>()) {
    out.push_back(d->number);
    for (const auto& m : d->all) out.push_back(m.number);
  }
  return out;
}

// The server's messages are joined, so a text search such as the one in isDiskFullErr sees them
// all.
std::string sqlErrText(const Error& err) {
  if (const auto* d = err.As<SqlServerError>(); d != nullptr && !d->all.empty()) {
    std::string out;
    for (const auto& m : d->all) {
      if (!out.empty()) out += " ";
      out += TrimSpace(m.text);
    }
    return out;
  }
  return TrimSpace(err.Message());
}

bool isDiskFullErr(const Error& err) {
  const std::string text = LowerText(sqlErrText(err));
  for (const char* s :
       {"there is not enough space on the disk", "no space left on device", "112(", "(28)"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  // Number 3202 alone is not enough; the text must also mention space.
  return hasNumber(sqlErrNumbers(err), {3202}) && text.find("space") != std::string::npos;
}

std::string mssqlBackupError(const Error& err, const std::string& databaseName) {
  // Rights are tested before space, so number 262 with a disk-full text is reported as missing
  // rights. mssqlRestoreError decides the other way round.
  if (hasNumber(sqlErrNumbers(err), {262, 916, 15247})) {
    return codedMessage("srv.mssql_no_backup_rights",
                        std::map<std::string, std::string>{{"db", databaseName}});
  }
  if (isDiskFullErr(err)) {
    return codedMessage("srv.mssql_no_space",
                        std::map<std::string, std::string>{{"db", databaseName}});
  }
  return fmt::format("BACKUP DATABASE {} failed: {}", databaseName, sqlErrText(err));
}

std::string mssqlConnectError(const Error& err) {
  return codedMessage("srv.mssql_connect_failed",
                      std::map<std::string, std::string>{{"error", sqlErrText(err)}});
}

std::string mssqlRestoreError(const Error& err) {
  // A full disk rules out the rights message: 1802 together with "no space left on device" returns
  // the server's own text.
  if (hasNumber(sqlErrNumbers(err), {262, 3110, 1802, 15247, 229}) && !isDiskFullErr(err)) {
    return codedMessage("srv.mssql_no_restore_rights", std::nullopt);
  }
  return "RESTORE DATABASE failed: " + sqlErrText(err);
}

std::string codedMessage(const std::string& key,
                         const std::optional<std::map<std::string, std::string>>& params) {
  nlohmann::json j = nlohmann::json::object();  // keys come out sorted
  j["k"] = key;
  if (params) {
    j["p"] = nlohmann::json::object();
    for (const auto& [k, v] : *params) j["p"][k] = v;
  } else {
    j["p"] = nullptr;
  }
  // Bytes that are not valid UTF-8 become the replacement character here; the default handler
  // would throw.
  const std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The server's JSON reader expects HTML-safe escapes, and the line separators escaped.
  std::string out = "i18n:";
  // The finished JSON can be escaped as plain text because <, > and & occur in it only inside
  // strings.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // With the loop's own step, this passes all three bytes of the separator.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A deadline already passed gives zero, never a negative time.
Duration remaining(Clock& clock, TimePoint deadline) {
  Duration d = deadline - clock.Now();
  return d < Duration::zero() ? Duration::zero() : d;
}

}  // namespace cvagent::sqlserver
