#pragma once
// The SQL Server client as the rest of the agent sees it: a small pool of connections that
// runs one statement at a time under a time limit. Statements name their parameters @p1,
// @p2, ...; every parameter is a text. A failed request carries the server's error numbers
// and messages as an SqlServerError detail.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace cvagent::sqlserver {

// One message of a failed request: the server's error number (0 when the client itself
// failed) and its text without driver prefixes.
struct SqlMessage {
  int64_t number = 0;
  std::string text;
};

// Detail of an Error from the client: the first error's number and every message of the
// failed request in order. `connectionLost`: the link to the server broke (the connection
// is dropped from its pool, and the statement may never have reached the server).
struct SqlServerError {
  int64_t number = 0;
  std::vector<SqlMessage> all;
  bool connectionLost = false;
};

struct SqlBytes {
  std::string data;
  bool operator==(const SqlBytes&) const = default;
};

// A column value: NULL, an integer, a bit, a text (UTF-8) or raw bytes.
using SqlValue = std::variant<std::monostate, int64_t, bool, std::string, SqlBytes>;

// The value in its ordinary text form ("" for NULL, bytes as they are).
std::string SqlValueText(const SqlValue& v);

struct SqlRow {
  std::vector<std::string> names;
  std::vector<SqlValue> values;
  // The value of the column named exactly `name`, or null.
  const SqlValue* Get(const std::string& name) const;
};

using SqlRows = std::vector<SqlRow>;
using SqlParams = std::vector<std::string>;
// Hears an informational message of a running request ("10 percent processed.").
using SqlInfoFn = std::function<void(const std::string&)>;

// Where and how to sign in. Auth mode "windows" signs in as the agent's own account.
struct ConnSpec {
  std::string host;
  int64_t port = 0;
  std::string instance;
  std::string authMode;
  std::string login;
  std::string password;
};

// One connection (or the pool acting as one). Every call ends by `limit`: a statement still
// running then is cancelled and the call fails with a TimeoutDetail. Query is for statements
// that change nothing: on a pool, one whose connection turns out lost is run once more on a
// fresh connection. Exec is never repeated.
class SqlConn {
 public:
  virtual ~SqlConn() = default;
  virtual Result<SqlRows> Query(Duration limit, const std::string& statement,
                                const SqlParams& params) = 0;
  virtual Status Exec(Duration limit, const std::string& statement, const SqlParams& params) = 0;
  // Exec that hands each informational message to `onInfo` as the server sends it, on the
  // calling thread. Clients that cannot tell them apart run a plain Exec.
  virtual Status ExecWithInfo(Duration limit, const std::string& statement, const SqlParams& params,
                              const SqlInfoFn& onInfo) {
    (void)onInfo;
    return Exec(limit, statement, params);
  }
  // A dedicated connection that lost its link or had a statement cancelled: nothing more
  // should run on it. A pool never is.
  virtual bool Broken() const { return false; }
};

class SqlPool : public SqlConn {
 public:
  // Signs in (when no connection is open yet) and checks that the server answers.
  virtual Status Ping(Duration limit) = 0;
  // A connection of the pool kept for this caller until the returned object goes away.
  virtual Result<std::unique_ptr<SqlConn>> Dedicated(Duration limit) = 0;
  virtual void Close() = 0;
};

class SqlClient {
 public:
  virtual ~SqlClient() = default;
  // Prepares a pool of at most `maxConns` connections; signing in happens on first use.
  virtual Result<std::unique_ptr<SqlPool>> Open(const ConnSpec& spec, int maxConns) = 0;
};

// The ODBC client of this platform (FreeTDS through unixODBC, or Windows' own drivers).
SqlClient& OdbcClient();

// Error of a statement that ran out of time.
Error sqlTimeoutError(Duration limit);

// Whether the error says that the link to the server broke.
bool sqlConnectionLost(const Error& err);

}  // namespace cvagent::sqlserver
