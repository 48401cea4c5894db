#pragma once
// The hand-off folder between the agent and SQL Server, which runs under its own account:
// the platform parts of opening it to exactly that account and the agent.

#include <string>

#include "common/error.h"

namespace cvagent::sqlserver {

// Makes a file moved into the hand-off folder take the folder's access rights.
Status handToSQLServer(const std::string& path);

// Gives `dir` its access list for the SQL Server service `serviceName`.
Status protectHandoffDir(const std::string& dir, const std::string& serviceName);

}  // namespace cvagent::sqlserver
