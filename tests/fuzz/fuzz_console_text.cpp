// Console output of a child: whatever the bytes, the text is valid UTF-8, and text that
// already was UTF-8 stays as it was.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/cp866.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = cvagent::DecodeCP866(bytes);
  if (!cvagent::utf8::Valid(text)) __builtin_trap();
  if (cvagent::utf8::Valid(bytes) && text != bytes) __builtin_trap();
  return 0;
}
