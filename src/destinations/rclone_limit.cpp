#include "destinations/rclone_limit.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/settings.h"

namespace cvagent::destinations {

struct TransferLimiter::Entry {
  TransferDirection dir;
  PushShare push;
  // What the transfer was last told (or started with).
  BytesPerSecond applied = 0;
  // A push to it is under way: it may not leave before that returned.
  bool busy = false;
};

TransferLimiter::TransferLimiter(Clock& clock, RateNow rate)
    : clock_(clock), rate_(std::move(rate)) {}

TransferLimiter::~TransferLimiter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

TransferLimiter::Ticket::~Ticket() { owner_.leave(entry_); }

BytesPerSecond TransferLimiter::shareLocked(TransferDirection dir, size_t count) {
  const BytesPerSecond rate = rate_(dir);
  if (rate <= 0 || count == 0) return rate <= 0 ? 0 : rate;
  // Never 0, which would mean no limit at all.
  return std::max<BytesPerSecond>(1, rate / static_cast<BytesPerSecond>(count));
}

BytesPerSecond TransferLimiter::ShareNow(TransferDirection dir) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t n = static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                     [&](const auto& e) { return e->dir == dir; }));
  return shareLocked(dir, std::max<size_t>(n, 1));
}

std::unique_ptr<TransferLimiter::Ticket> TransferLimiter::Join(TransferDirection dir,
                                                               PushShare push) {
  std::unique_lock<std::mutex> lock(mu_);
  auto entry = std::make_shared<Entry>();
  entry->dir = dir;
  entry->push = std::move(push);
  entries_.push_back(entry);
  const size_t n = static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                     [&](const auto& e) { return e->dir == dir; }));
  entry->applied = shareLocked(dir, n);
  const BytesPerSecond share = entry->applied;
  if (!thread_.joinable()) thread_ = std::thread([this] { keeper(); });
  // The round that starts after this one joined lowers the others; the transfer starts once
  // it is done, so the shares never add up to more than the limit for long.
  dirty_ = true;
  const uint64_t wanted = roundsStarted_ + 1;
  cv_.notify_all();
  (void)clock_.WaitFor(lock, cv_, kJoinWait, [&] {
    if (stopping_) return true;
    if (roundsDone_ < wanted) return false;
    const BytesPerSecond now = shareLocked(dir, n);
    return std::none_of(entries_.begin(), entries_.end(), [&](const auto& e) {
      return e->dir == dir && e->applied != now &&
             (now == 0 || e->applied == 0 || e->applied > now);
    });
  });
  return std::unique_ptr<Ticket>(new Ticket(*this, std::move(entry), share));
}

void TransferLimiter::leave(const std::shared_ptr<Entry>& entry) {
  std::unique_lock<std::mutex> lock(mu_);
  // A push under way may use what the transfer lent it (its runner): wait for it.
  cv_.wait(lock, [&] { return !entry->busy; });
  entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
  // The others are raised by the keeper; the ending transfer does not wait for that.
  dirty_ = true;
  cv_.notify_all();
}

void TransferLimiter::keeper() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    dirty_ = false;
    ++roundsStarted_;
    const uint64_t round = roundsStarted_;
    // Everyone whose share changed; those that lose share first, so the sum stays below.
    std::vector<std::pair<std::shared_ptr<Entry>, BytesPerSecond>> work;
    for (TransferDirection dir : {TransferDirection::kUpload, TransferDirection::kDownload}) {
      const size_t n = static_cast<size_t>(std::count_if(
          entries_.begin(), entries_.end(), [&](const auto& e) { return e->dir == dir; }));
      const BytesPerSecond share = shareLocked(dir, n);
      for (const auto& e : entries_) {
        if (e->dir == dir && e->applied != share) work.emplace_back(e, share);
      }
    }
    const auto lowerFirst = [](const auto& a, const auto& b) {
      const bool aLower = a.second != 0 && (a.first->applied == 0 || a.second < a.first->applied);
      const bool bLower = b.second != 0 && (b.first->applied == 0 || b.second < b.first->applied);
      return aLower && !bLower;
    };
    std::stable_sort(work.begin(), work.end(), lowerFirst);
    bool allTold = true;
    for (auto& [e, share] : work) {
      if (std::find(entries_.begin(), entries_.end(), e) == entries_.end()) continue;
      e->busy = true;
      lock.unlock();
      const bool told = e->push(share);
      lock.lock();
      e->busy = false;
      if (told) {
        e->applied = share;
      } else {
        allTold = false;
      }
      cv_.notify_all();
    }
    roundsDone_ = round;
    cv_.notify_all();
    if (stopping_) break;
    (void)clock_.WaitFor(lock, cv_, allTold ? kRecheck : kRetry,
                         [&] { return stopping_ || dirty_; });
  }
}

namespace rclone_limit_detail {
TransferLimiter* gLimiterForTest = nullptr;
}  // namespace rclone_limit_detail

TransferLimiter& AgentTransferLimiter() {
  if (rclone_limit_detail::gLimiterForTest != nullptr) return *rclone_limit_detail::gLimiterForTest;
  // Never destroyed: transfers may still end while the process ends.
  static TransferLimiter* limiter = new TransferLimiter(SystemClock(), [](TransferDirection dir) {
    return LimitSetting(dir).RateAt(SystemClock().WallNow());
  });
  return *limiter;
}

std::string RcloneRateText(BytesPerSecond rate) {
  if (rate <= 0) return "off";
  return fmt::format("{}B", rate);
}

RcloneLimitFlags RcloneBandwidthFlags(BytesPerSecond share, int port, const std::string& user,
                                      const std::string& password) {
  RcloneLimitFlags f;
  f.args = {"--bwlimit", RcloneRateText(share), "--rc", "--rc-addr",
            fmt::format("127.0.0.1:{}", port)};
  // The remote control's login travels in the environment: a command line is visible to
  // every account of the machine.
  f.env = {{"RCLONE_RC_USER", user}, {"RCLONE_RC_PASS", password}};
  return f;
}

ProcessSpec RcloneShareCommand(BytesPerSecond share, int port, const std::string& user,
                               const std::string& password) {
  ProcessSpec spec;
  spec.program = rcloneBinaryPath;
  spec.args = {"rc", "--url", fmt::format("http://127.0.0.1:{}/", port), "core/bwlimit",
               "rate=" + RcloneRateText(share)};
  spec.env = {{"RCLONE_USER", user}, {"RCLONE_PASS", password}};
  spec.output = OutputMode::kSeparate;
  spec.timeout = std::chrono::seconds(15);
  return spec;
}

}  // namespace cvagent::destinations
