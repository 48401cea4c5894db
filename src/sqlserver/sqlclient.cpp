/*
 * Stateless helpers that turn column values into text, find a column in a row, and build or test
 * the client's errors.
 */
#include "sqlserver/sqlclient.h"

#include "common/gotext.h"

namespace cvagent::sqlserver {

std::string SqlValueText(const SqlValue& v) {
  struct Visit {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const SqlBytes& b) const { return b.data; }
  };
  return std::visit(Visit{}, v);
}

// With duplicate column names the first one wins. The pointer leads into this row, so it must not
// outlive the row or a change to `values`.
const SqlValue* SqlRow::Get(const std::string& name) const {
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (names[i] == name) return &values[i];
  }
  return nullptr;
}

Error sqlTimeoutError(Duration limit) {
  return Error("the statement did not finish within " +
                   FormatDuration(std::chrono::ceil<std::chrono::seconds>(limit)) +
                   " and was cancelled",
               TimeoutDetail{});
}

bool sqlConnectionLost(const Error& err) {
  const auto* d = err.As<SqlServerError>();
  return d != nullptr && d->connectionLost;
}

}  // namespace cvagent::sqlserver
