/*
 * Makes Windows path rules the default for this build.
 */
#include "common/paths.h"

namespace cvagent::paths {

Flavor Native() { return Flavor::kWindows; }

}  // namespace cvagent::paths
