#pragma once
// How large a database is on disk: asked before its dump starts (the room it needs) and
// beside it (the total its progress is measured against).

#include <cstdint>
#include <string>

#include "common/error.h"
#include "protocol/env.h"
#include "protocol/types.h"

namespace cvagent::postgres {

// Bounds the size query, so a server that does not answer costs the estimate only.
inline constexpr Duration kDatabaseSizeLimit = std::chrono::minutes(1);

// pg_database_size of `database`, asked through psql with the task's login in that database
// itself (the one connection pg_dump is sure to get too): an upper bound on a compressed
// dump's size. No heartbeats. The caller has refused names that psql would read as a
// connection string.
Result<int64_t> DatabaseSize(const std::string& psqlPath, const protocol::Source& source,
                             const std::string& database, const Env& env);

}  // namespace cvagent::postgres
