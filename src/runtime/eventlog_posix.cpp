/*
 * Reports success without writing, so callers need no platform check.
 */
#include "runtime/eventlog.h"

namespace cvagent::runtime {

Status WriteEventLogError(const std::string&, const std::string&) { return OkStatus(); }

}  // namespace cvagent::runtime
