#pragma once
// Error entries in the Windows Event Log, the place an administrator looks when a service
// is down: a service's standard error stream is read by nobody. Elsewhere there is no such
// log and nothing is written (the console and the log file already have the text).

#include <string>

#include "common/error.h"

namespace cvagent::runtime {

// Writes `text` as an error entry of the event source `source` in the Application log.
Status WriteEventLogError(const std::string& source, const std::string& text);

}  // namespace cvagent::runtime
