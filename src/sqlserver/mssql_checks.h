#pragma once
// The source-server and restore-target checks for SQL Server.

#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "protocol/api.h"
#include "protocol/env.h"
#include "protocol/types.h"
#include "sqlserver/sqlclient.h"

namespace cvagent::sqlserver {

inline constexpr Duration kCheckLimit = std::chrono::minutes(10);

// Seams for tests; the agent uses the defaults.
struct CheckOptions {
  SqlClient* client = nullptr;  // OdbcClient() when null
  Duration limit = kCheckLimit;
};

Result<std::vector<protocol::SourceServerDatabaseInfo>> mssqlListDatabases(Duration limit,
                                                                           SqlConn& pool);

// The limit is measured on the environment's clock.
protocol::SourceServerReport InvokeMSSQLServerCheck(const Env& env, int64_t serverID,
                                                    const protocol::Source& server,
                                                    const CheckOptions& options = {});

// Posts its own report (plain post, not queued) through the environment's client, which
// must be set.
void InvokeMSSQLTargetCheck(const Env& env, int64_t checkID, const protocol::Source& server,
                            const std::optional<std::string>& targetDatabaseName,
                            const CheckOptions& options = {});

}  // namespace cvagent::sqlserver
