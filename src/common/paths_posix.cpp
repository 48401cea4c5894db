/*
 * Makes POSIX path rules the default for this build.
 */
#include "common/paths.h"

namespace cvagent::paths {

Flavor Native() { return Flavor::kPosix; }

}  // namespace cvagent::paths
