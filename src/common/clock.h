#pragma once
// Time that tests can drive. Everything that waits (heartbeats, retries, limits) waits
// through a Clock, so a FakeClock lets tests pass 20-second intervals in microseconds.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace cvagent {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The longest single wait: far beyond any interval the agent uses, and far enough from the
// end of a 64-bit nanosecond count that adding it to any clock reading cannot overflow. A
// longer wait (a huge CHECKIN_INTERVAL_SEC) ends after this and the caller goes on.
inline constexpr Duration kMaxWait = std::chrono::hours(24 * 365 * 10);

// `d` limited to [0, kMaxWait].
Duration ClampWait(Duration d);
// A count of seconds as a wait, limited the same way without overflowing on the way.
Duration WaitSeconds(int64_t seconds);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual WallTime WallNow() = 0;

  // Waits on `cv` (with `lock` held) until `done()` is true or Now() reaches `deadline`.
  // Returns done(). Whoever makes done() true must notify `cv` while holding the lock's
  // mutex, as with any condition variable.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline, const std::function<bool()>& done) = 0;

  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const std::function<bool()>& done) {
    return WaitUntil(lock, cv, Now() + ClampWait(d), done);
  }

  void SleepFor(Duration d);
};

// The real clock.
Clock& SystemClock();

// A clock that only moves when told to. Waiters wake when Advance() passes their deadline.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime wallStart = WallTime(std::chrono::hours(24 * 365 * 50)));

  TimePoint Now() override;
  WallTime WallNow() override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& done) override;

  void Advance(Duration d);
  // Number of threads currently blocked in WaitUntil with a deadline in the future.
  int Waiters();
  // Blocks (in real time, up to 10 s) until at least `n` threads wait on this clock.
  bool AwaitWaiters(int n);

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    TimePoint deadline;
  };
  int PendingLocked() const;
  std::mutex mu_;
  std::condition_variable changed_;
  Duration offset_{0};
  WallTime wallStart_;
  std::vector<Waiter*> waiters_;
  int notifying_ = 0;
};

// A one-shot event: once raised it stays raised (the service's stop signal).
class Event {
 public:
  void Raise();
  bool IsRaised();
  // Waits until raised or `d` has passed on `clock`; returns whether it was raised.
  bool WaitFor(Clock& clock, Duration d);
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace cvagent
