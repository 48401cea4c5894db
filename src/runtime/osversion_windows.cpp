#include "runtime/osversion.h"

namespace cvagent::runtime {

std::string GetOsVersionString() { return windowsVersionString(RealProcessRunner()); }

}  // namespace cvagent::runtime
