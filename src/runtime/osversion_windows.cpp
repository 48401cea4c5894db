/*
 * Hands the caller's runner on for both registry reads.
 */
#include "runtime/osversion.h"

namespace cvagent::runtime {

std::string GetOsVersionString(ProcessRunner& runner) { return windowsVersionString(runner); }

}  // namespace cvagent::runtime
