#pragma once
// What every SQL Server operation shares: the connection string, opening and testing a
// pool, the server's properties and the supported versions, safe file names, quoting, and
// the classification of server errors into report texts (often coded messages that the
// management server translates).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "protocol/types.h"
#include "sqlserver/sqlclient.h"

namespace cvagent::sqlserver {

inline constexpr Duration kPingLimit = std::chrono::seconds(30);
inline constexpr int kPoolConnections = 2;

struct mssqlServerInfo {
  int Major = 0;
  std::string Version;
  std::string Edition;
  int64_t EngineEdition = 0;
  std::string InstanceName;
  std::string Display;
};

inline constexpr int64_t kEngineEditionExpress = 4;
inline constexpr int kOldestMajor = 13;

ConnSpec connSpecOf(const protocol::Source& src);

// An open pool of at most two connections whose server answered within 30 s (or `limit`
// when shorter).
Result<std::unique_ptr<SqlPool>> mssqlOpen(SqlClient& client, Duration limit, const ConnSpec& spec);

Result<mssqlServerInfo> mssqlServerProps(Duration limit, SqlConn& pool);

// An open pool that closes itself when it goes: every SQL Server operation starts with one.
class MssqlSession {
 public:
  // Opens the pool (see mssqlOpen).
  static Result<MssqlSession> Open(SqlClient& client, Duration limit, const ConnSpec& spec);
  // Opens the pool, reads the server's facts and refuses a version older than kOldestMajor.
  // The error's message is the report text (mssqlConnectError, mssqlVersionError). `left`
  // gives the time still left before each step.
  static Result<MssqlSession> OpenSupported(SqlClient& client,
                                            const std::function<Duration()>& left,
                                            const ConnSpec& spec);

  MssqlSession(MssqlSession&& other) noexcept = default;
  MssqlSession& operator=(MssqlSession&& other) noexcept;
  ~MssqlSession();

  SqlPool& pool() const { return *pool_; }
  SqlPool* operator->() const { return pool_.get(); }
  SqlPool& operator*() const { return *pool_; }
  // The server's facts; read by OpenSupported only.
  const mssqlServerInfo& info() const { return info_; }

 private:
  explicit MssqlSession(std::unique_ptr<SqlPool> pool) : pool_(std::move(pool)) {}
  std::unique_ptr<SqlPool> pool_;
  mssqlServerInfo info_;
};
// Fills Major and Display from Version and Edition.
void fillServerDisplay(mssqlServerInfo& info);

std::string mssqlVersionError(const mssqlServerInfo& info);

std::string mssqlSafeFileName(const std::string& name);

// "[name]" with every "]" doubled: the only way a name reaches T-SQL other than as a bound
// parameter.
std::string quoteIdent(const std::string& name);

std::vector<int64_t> sqlErrNumbers(const Error& err);
std::string sqlErrText(const Error& err);
bool isDiskFullErr(const Error& err);

std::string mssqlBackupError(const Error& err, const std::string& databaseName);
std::string mssqlConnectError(const Error& err);
std::string mssqlRestoreError(const Error& err);

// "i18n:" + {"k":key,"p":params}; null params when `params` is absent.
std::string codedMessage(const std::string& key,
                         const std::optional<std::map<std::string, std::string>>& params);

// Remaining time until `deadline` on `clock`, never negative.
Duration remaining(Clock& clock, TimePoint deadline);

}  // namespace cvagent::sqlserver
