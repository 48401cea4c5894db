#pragma once
// Pieces of the ODBC client that need no driver: connection strings, parameter markers and
// message clean-up. Both flavours of the connection string are built on every platform so
// both are tested everywhere.

#include <string>
#include <vector>

#include "common/error.h"
#include "sqlserver/sqlclient.h"

namespace cvagent::sqlserver {

// {value} with every "}" doubled: a ";", "{" or "}" inside can never start a keyword.
std::string odbcBrace(const std::string& value);

// unixODBC + FreeTDS 1.3, in the form that driver reads: values braced only when they hold a
// ";" or start with "{", every pair ended by ";". A "}" anywhere is refused, and so is Windows
// authentication: FreeTDS has no integrated sign-in.
Result<std::string> freeTdsConnString(const ConnSpec& spec);

// Microsoft's drivers on Windows ("ODBC Driver 18 for SQL Server", 17, or "SQL Server").
Result<std::string> msDriverConnString(const ConnSpec& spec, const std::string& driver);

// The newest SQL Server driver among the installed ones; empty when there is none.
std::string pickMsDriver(const std::vector<std::string>& installed);

// The statement with each @pN (outside quotes) turned into "?", and the parameters in the
// order of the markers. Fails on a marker without a parameter.
struct Positional {
  std::string statement;
  std::vector<std::string> params;
};
Result<Positional> toPositional(const std::string& statement, const SqlParams& params);

// The message without the leading "[vendor][driver][SQL Server]" parts.
std::string stripDriverPrefixes(const std::string& message);

// The driver descriptions the driver manager knows.
std::vector<std::string> installedOdbcDrivers();

// The platform's connection string for `spec` (driver chosen at run time on Windows).
Result<std::string> platformConnString(const ConnSpec& spec);

}  // namespace cvagent::sqlserver
