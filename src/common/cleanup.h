#pragma once
// Runs a clean-up when the scope ends, however it ends (a return, an exception); Dismiss()
// keeps it from running when the work it undoes has been kept.
//
//   Cleanup dropTemp([&] { (void)dir.Remove(name); });

#include <utility>

namespace cvagent {

template <class F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  ~Cleanup() {
    if (armed_) f_();
  }
  Cleanup(Cleanup&& other) noexcept
      : f_(std::move(other.f_)), armed_(std::exchange(other.armed_, false)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  Cleanup& operator=(Cleanup&&) = delete;

  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <class F>
Cleanup(F) -> Cleanup<F>;

}  // namespace cvagent
