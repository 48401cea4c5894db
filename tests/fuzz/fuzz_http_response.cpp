// The HTTP/1.1 answer reader over a connection that hands out the input in pieces whose
// sizes the input itself chooses; answers are read one after another while the connection
// stays reusable, as a kept connection would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/http1.h"

namespace {

class ScriptedConnection : public cvagent::http1::Connection {
 public:
  ScriptedConnection(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  cvagent::Status Write(const std::string&, cvagent::http1::Deadline, size_t*) override {
    return cvagent::OkStatus();
  }
  cvagent::Result<bool> ReadMore(cvagent::http1::Deadline) override {
    if (pos_ >= size_) return false;
    // The first byte of each piece says how long it is (1..256 bytes).
    size_t n = static_cast<size_t>(data_[pos_++]) + 1;
    if (n > size_ - pos_) n = size_ - pos_;
    plain.append(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }
  bool Quiet() override { return true; }
  bool HasBufferedInput() const override { return false; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedConnection c(data, size);
  const auto deadline = cvagent::http1::SteadyClock::now() + std::chrono::hours(1);
  for (int i = 0; i < 4; ++i) {
    bool reusable = false;
    auto r = cvagent::http1::ReadResponse(c, deadline, &reusable);
    if (!r) break;
    if (r->status < 100 || r->status > 999) __builtin_trap();
    if (!reusable) break;
  }
  return 0;
}
