#include "common/privatedir.h"
#include "tasks/tempdir.h"

namespace cvagent::tasks {

// The access list itself lives in common, where the report queue uses it too.
Status protectPrivateDir(const std::string& path) { return ProtectPrivateDir(path); }

}  // namespace cvagent::tasks
