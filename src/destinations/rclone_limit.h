#pragma once
// One limit for the agent as a whole across its rclone transfers. rclone limits each process
// on its own, so every running transfer of a direction gets an equal share of the limit:
// when one starts the others are lowered before it begins, when one ends the others are
// raised, and the timetable is looked at again at least every 30 s. A running rclone is told
// its new share through its remote control, which listens on 127.0.0.1 only and answers only
// to a random user and password the agent hands it in its environment.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/bwlimit.h"
#include "common/clock.h"
#include "common/process.h"

namespace cvagent::destinations {

// Tells one running transfer its new share (0: no limit). False when it could not be told (not
// listening yet, or already ended): it is told again a little later.
using PushShare = std::function<bool(BytesPerSecond)>;

class TransferLimiter {
 public:
  using RateNow = std::function<BytesPerSecond(TransferDirection)>;
  // How often the timetable is looked at again, and a failed push tried again.
  static constexpr Duration kRecheck = std::chrono::seconds(30);
  static constexpr Duration kRetry = std::chrono::seconds(2);
  // How long a starting transfer waits at most for the others to be lowered.
  static constexpr Duration kJoinWait = std::chrono::seconds(10);

  TransferLimiter(Clock& clock, RateNow rate);
  ~TransferLimiter();
  TransferLimiter(const TransferLimiter&) = delete;
  TransferLimiter& operator=(const TransferLimiter&) = delete;

  struct Entry;
  // Keeps one transfer counted while it lives.
  class Ticket {
   public:
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // The share it starts with.
    BytesPerSecond Share() const { return share_; }

   private:
    friend class TransferLimiter;
    Ticket(TransferLimiter& owner, std::shared_ptr<Entry> entry, BytesPerSecond share)
        : owner_(owner), entry_(std::move(entry)), share_(share) {}
    TransferLimiter& owner_;
    std::shared_ptr<Entry> entry_;
    BytesPerSecond share_;
  };

  // Counts a transfer of `dir` from now on and returns its ticket with its starting share,
  // once the running transfers of that direction were told their smaller shares (or
  // kJoinWait passed).
  std::unique_ptr<Ticket> Join(TransferDirection dir, PushShare push);

  // The share each transfer of `dir` gets now (0: no limit).
  BytesPerSecond ShareNow(TransferDirection dir);

 private:
  void leave(const std::shared_ptr<Entry>& entry);
  void keeper();
  BytesPerSecond shareLocked(TransferDirection dir, size_t count);

  Clock& clock_;
  RateNow rate_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::thread thread_;
  bool stopping_ = false;
  bool dirty_ = false;
  uint64_t roundsStarted_ = 0;
  uint64_t roundsDone_ = 0;
};

// The agent's own, on the system clock and the UPLOAD_LIMIT / DOWNLOAD_LIMIT settings (or the
// one a test put in its place).
TransferLimiter& AgentTransferLimiter();
namespace rclone_limit_detail {
extern TransferLimiter* gLimiterForTest;
}  // namespace rclone_limit_detail

// rclone's form of a rate for --bwlimit and core/bwlimit: "off", or bytes ("1048576B").
std::string RcloneRateText(BytesPerSecond rate);

// How an rclone transfer takes part: the arguments and environment that start it at its
// share with its remote control on `port`, and the command that tells it a new share.
struct RcloneLimitFlags {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
RcloneLimitFlags RcloneBandwidthFlags(BytesPerSecond share, int port, const std::string& user,
                                      const std::string& password);
ProcessSpec RcloneShareCommand(BytesPerSecond share, int port, const std::string& user,
                               const std::string& password);

}  // namespace cvagent::destinations
