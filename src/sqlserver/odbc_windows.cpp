/*
 * Looks up the installed drivers on each call and fails with an install hint when none fits,
 * before the spec is looked at.
 */
#include "sqlserver/odbc.h"

namespace cvagent::sqlserver {

Result<std::string> platformConnString(const ConnSpec& spec) {
  std::string driver = pickMsDriver(installedOdbcDrivers());
  if (driver.empty()) {
    return Error(
        "no SQL Server ODBC driver is installed on this computer; install \"ODBC Driver 18 "
        "for SQL Server\"");
  }
  return msDriverConnString(spec, driver);
}

}  // namespace cvagent::sqlserver
