// A queue file as the flush and the in-progress view read it: the checks that decide
// whether it is damaged, then the body that would be posted byte for byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/rfc3339.h"
#include "protocol/reportqueue.h"
#include "protocol/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cvagent::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto checked = checkPendingReport(text);
  if (!checked) return 0;
  const auto& path = checked->Report.Path;
  if (path != kReportPath && path != kRestoreReportPath) __builtin_trap();
  const std::string body = checked->Report.Body.dump();
  if (!ParseJsonText(body)) __builtin_trap();
  (void)cvagent::protocol::FromJson<InProgressView>(checked->Report.Body);
  (void)cvagent::FormatRFC3339Nano(checked->QueuedAt);
  return 0;
}
