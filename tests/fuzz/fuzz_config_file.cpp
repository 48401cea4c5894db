// The text of cvagent.cfg.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = cvagent::runtime::ParseConfigText(text, "/opt/cvagent");
  // The parser may refuse a text, but whatever it accepts must have an interval and a dump limit
  // of at least 1, a server and a key.
  if (c && (c->CheckinIntervalSec < 1 || c->MaxConcurrentDumps < 1 || c->ServerURL.empty() ||
            c->APIKey.empty())) {
    __builtin_trap();
  }
  return 0;
}
