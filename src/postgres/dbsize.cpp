/*
 * Asks the server through psql how large one database is and turns the printed text into a byte
 * count. A psql run that fails, or output that is not a plain non-negative number, comes back as
 * an error, so the caller never takes a bad answer for a size.
 */
#include "postgres/dbsize.h"

#include <charconv>

#include <fmt/format.h>

#include "common/gotext.h"
#include "postgres/sourcecheck.h"

namespace cvagent::postgres {

Result<int64_t> DatabaseSize(const std::string& psqlPath, const protocol::Source& source,
                             const std::string& database, const Env& env) {
  if (psqlPath.empty()) return Error("no psql to ask with (PSQL_PATH)");
  PgServer server = pgServerOf(source);
  server.database = database;
  server.limit = kDatabaseSizeLimit;
  // Asked while the unit starts: no heartbeat of its own beside the queue's.
  const PsqlResult r =
      runPsqlQuery(psqlPath, server, "SELECT pg_database_size(current_database());", "",
                   env.WithClient(nullptr));
  if (!r.ok()) {
    const std::string why = TrimSpace(r.err);
    return Error(fmt::format("pg_database_size: {}",
                             why.empty() ? fmt::format("psql exit status {}", r.exitCode) : why));
  }
  const std::string digits = TrimSpace(r.out);
  int64_t size = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // The whole text must be one number: "8192 kB" stops at the blank and is refused.
  if (ec != std::errc() || end != digits.data() + digits.size() || size < 0) {
    return Error(fmt::format("pg_database_size gave {}", Quote(digits)));
  }
  return size;
}

}  // namespace cvagent::postgres
