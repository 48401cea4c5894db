#include "common/clock.h"

#include <algorithm>
#include <thread>

namespace cvagent {
namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& done) override {
    // The library may turn the deadline into another clock's time; keep it in reach.
    const TimePoint now = Now();
    if (deadline > now && deadline - now > kMaxWait) deadline = now + kMaxWait;
    return cv.wait_until(lock, deadline, done);
  }
};

}  // namespace

Duration ClampWait(Duration d) {
  if (d < Duration::zero()) return Duration::zero();
  return d > kMaxWait ? kMaxWait : d;
}

Duration WaitSeconds(int64_t seconds) {
  constexpr int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(kMaxWait).count();
  if (seconds <= 0) return Duration::zero();
  if (seconds >= kMaxSeconds) return kMaxWait;
  return std::chrono::seconds(seconds);
}

void Clock::SleepFor(Duration d) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  WaitFor(lock, cv, d, [] { return false; });
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(WallTime wallStart) : wallStart_(wallStart) {}

TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> g(mu_);
  return TimePoint(offset_);
}

WallTime FakeClock::WallNow() {
  std::lock_guard<std::mutex> g(mu_);
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(offset_);
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& done) {
  Waiter self{lock.mutex(), &cv, deadline};
  {
    std::lock_guard<std::mutex> g(mu_);
    waiters_.push_back(&self);
    changed_.notify_all();
  }
  bool result = false;
  while (true) {
    if (done()) {
      result = true;
      break;
    }
    if (Now() >= deadline) break;
    // Advance() takes our mutex before notifying, so no wake-up is lost between the
    // check above and this wait.
    cv.wait(lock);
  }
  // Leave only while no Advance() is notifying, so it never touches a freed waiter.
  lock.unlock();
  {
    std::unique_lock<std::mutex> g(mu_);
    changed_.wait(g, [&] { return notifying_ == 0; });
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &self), waiters_.end());
    changed_.notify_all();
  }
  lock.lock();
  return result;
}

void FakeClock::Advance(Duration d) {
  std::vector<Waiter*> toWake;
  {
    std::lock_guard<std::mutex> g(mu_);
    offset_ += d;
    toWake = waiters_;
    ++notifying_;
  }
  for (Waiter* w : toWake) {
    std::lock_guard<std::mutex> wl(*w->mutex);
    w->cv->notify_all();
  }
  std::lock_guard<std::mutex> g(mu_);
  --notifying_;
  changed_.notify_all();
}

// A waiter whose deadline has passed is on its way out; counting it would let a test
// advance again before the next wait has begun.
int FakeClock::PendingLocked() const {
  TimePoint now(offset_);
  return static_cast<int>(std::count_if(waiters_.begin(), waiters_.end(),
                                        [&](const Waiter* w) { return w->deadline > now; }));
}

int FakeClock::Waiters() {
  std::lock_guard<std::mutex> g(mu_);
  return PendingLocked();
}

bool FakeClock::AwaitWaiters(int n) {
  std::unique_lock<std::mutex> g(mu_);
  return changed_.wait_for(g, std::chrono::seconds(10), [&] { return PendingLocked() >= n; });
}

void Event::Raise() {
  std::lock_guard<std::mutex> g(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool Event::IsRaised() {
  std::lock_guard<std::mutex> g(mu_);
  return raised_;
}

bool Event::WaitFor(Clock& clock, Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  return clock.WaitFor(lock, cv_, d, [&] { return raised_; });
}

void Event::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return raised_; });
}

}  // namespace cvagent
