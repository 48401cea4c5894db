/*
 * Hands the spec straight to the FreeTDS builder, whose errors pass through unchanged.
 */
#include "sqlserver/odbc.h"

namespace cvagent::sqlserver {

Result<std::string> platformConnString(const ConnSpec& spec) { return freeTdsConnString(spec); }

}  // namespace cvagent::sqlserver
