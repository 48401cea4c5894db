// The check-in answer as it comes off the wire. A decoded answer must write and read back
// to the same records (fake servers and tests rely on it).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cvagent::protocol;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = ParseCheckinResponseBody(body);
  if (r) {
    const std::string text = ToJson(*r).dump();
    auto parsed = ParseJsonText(text);
    if (!parsed) __builtin_trap();
    auto again = ParseCheckinResponse(*parsed);
    if (!again || !(*again == *r)) __builtin_trap();
  } else if (r.error().Message().empty()) {
    __builtin_trap();
  }
  // Also what the in-progress view makes of any JSON value.
  if (auto j = ParseJsonText(body)) (void)ParseInProgressView(*j);
  return 0;
}
