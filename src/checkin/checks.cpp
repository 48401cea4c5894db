#include "checkin/checks.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/background.h"
#include "protocol/messages.h"

namespace cvagent::checkin {

namespace {

struct QueuedCheck {
  std::string key;
  std::string activity;
  std::function<void()> check;
};

// The checks of one kind: those waiting, those running (in the order they started), the
// workers draining the queue and whether its heartbeat thread is alive. The heartbeat goes
// out through the client and clock of the latest order.
struct CheckPool {
  std::deque<QueuedCheck> waiting;
  std::vector<std::pair<uint64_t, std::string>> running;
  int workers = 0;
  bool beating = false;
  std::condition_variable emptied;  // the heartbeat thread waits on it
  Clock* clock = nullptr;
  const APIClient* client = nullptr;

  bool idle() const { return workers == 0 && waiting.empty(); }
};

// Guards every field below and of the pools.
std::mutex keysMu;
std::set<std::string> runningKeys;
CheckPool pools[4];
uint64_t lastRunID = 0;
int poolThreads = 0;
std::condition_variable threadEnded;

CheckPool& poolOf(CheckKind kind) { return pools[static_cast<int>(kind)]; }

void runCaught(Log& logger, const std::string& key, const std::function<void()>& check) {
  try {
    check();
  } catch (...) {
    logger.Printf("Background check {} panic (recovered): {}", key, DescribeCurrentException());
  }
}

// Under keysMu.
void threadDone() {
  --poolThreads;
  threadEnded.notify_all();
}

// What the kind's checks are doing: the running ones in the order they started, joined
// like the task queue's jobs, and how many wait behind them.
std::string heartbeatText(const CheckPool& pool) {
  std::string text;
  for (const auto& [id, activity] : pool.running) {
    if (!text.empty()) text += " | ";
    text += activity;
  }
  if (!pool.waiting.empty()) text += fmt::format(" ({} more waiting)", pool.waiting.size());
  return text;
}

// A worker runs waiting checks until none is left.
void drainQueue(CheckPool& pool, Log& logger) {
  for (;;) {
    QueuedCheck next;
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> g(keysMu);
      if (pool.waiting.empty()) {
        --pool.workers;
        if (pool.idle()) pool.emptied.notify_all();
        threadDone();
        return;
      }
      next = std::move(pool.waiting.front());
      pool.waiting.pop_front();
      id = ++lastRunID;
      pool.running.emplace_back(id, next.activity);
    }
    runCaught(logger, next.key, next.check);
    std::lock_guard<std::mutex> g(keysMu);
    std::erase_if(pool.running, [id](const auto& r) { return r.first == id; });
    runningKeys.erase(next.key);
  }
}

// Posts the kind's heartbeat every interval while any of its checks runs or waits; ends
// as soon as the pool is empty. A heartbeat that hangs holds up only this thread.
void beat(CheckPool& pool) {
  std::unique_lock<std::mutex> lock(keysMu);
  for (;;) {
    Clock& clock = *pool.clock;
    if (clock.WaitFor(lock, pool.emptied, kCheckHeartbeatInterval, [&] { return pool.idle(); })) {
      break;
    }
    const std::string text = heartbeatText(pool);
    const APIClient* client = pool.client;
    if (text.empty() || client == nullptr) continue;
    lock.unlock();
    protocol::PostHeartbeat(client, text);
    lock.lock();
  }
  pool.beating = false;
  threadDone();
}

// Under keysMu: starts the heartbeat thread unless one is alive. Without a thread the
// checks still run, only unannounced.
void startBeatLocked(CheckPool& pool) {
  if (pool.beating || pool.client == nullptr || pool.clock == nullptr) return;
  pool.beating = true;
  ++poolThreads;
  if (!StartDetached([&pool] { beat(pool); })) {
    pool.beating = false;
    --poolThreads;
  }
}

}  // namespace

void runInBackground(Log& logger, const std::string& key, std::function<void()> check) {
  {
    std::lock_guard<std::mutex> g(keysMu);
    if (!runningKeys.insert(key).second) return;
  }
  Status started = StartDetached([&logger, key, check = std::move(check)] {
    runCaught(logger, key, check);
    std::lock_guard<std::mutex> g(keysMu);
    runningKeys.erase(key);
  });
  if (!started) {
    // Free the key, or this check could never be ordered again until a restart.
    {
      std::lock_guard<std::mutex> g(keysMu);
      runningKeys.erase(key);
    }
    logger.Printf("Background check {} not started: {}", key, started.error().Message());
  }
}

void runInBackgroundQueued(const Env& env, CheckKind kind, const std::string& key,
                           std::string activity, std::function<void()> check) {
  CheckPool& pool = poolOf(kind);
  Log& logger = env.log;
  {
    std::lock_guard<std::mutex> g(keysMu);
    if (!runningKeys.insert(key).second) return;
    pool.waiting.push_back(QueuedCheck{key, std::move(activity), std::move(check)});
    pool.clock = &env.clock;
    pool.client = env.client;
    if (pool.workers >= kMaxQueuedChecksAtOnce) {
      startBeatLocked(pool);
      return;
    }
    ++pool.workers;
    ++poolThreads;
  }
  Status started = StartDetached([&pool, &logger] { drainQueue(pool, logger); });
  if (started) {
    std::lock_guard<std::mutex> g(keysMu);
    startBeatLocked(pool);
    return;
  }
  // No thread for another worker: the running ones take the queue; with none running,
  // the waiting checks are dropped and their keys freed so they can be ordered again.
  std::vector<std::string> dropped;
  {
    std::lock_guard<std::mutex> g(keysMu);
    --pool.workers;
    if (pool.workers == 0) {
      for (auto& q : pool.waiting) {
        runningKeys.erase(q.key);
        dropped.push_back(q.key);
      }
      pool.waiting.clear();
      pool.emptied.notify_all();
    }
    threadDone();
  }
  for (const auto& k : dropped) {
    logger.Printf("Background check {} not started: {}", k, started.error().Message());
  }
}

bool checkRunning(const std::string& key) {
  std::lock_guard<std::mutex> g(keysMu);
  return runningKeys.count(key) != 0;
}

bool awaitChecksIdleForTest() {
  std::unique_lock<std::mutex> lock(keysMu);
  return threadEnded.wait_for(lock, std::chrono::seconds(10), [] {
    for (const CheckPool& p : pools) {
      if (!p.idle()) return false;
    }
    return poolThreads == 0;
  });
}

int checkPoolThreadsForTest() {
  std::lock_guard<std::mutex> g(keysMu);
  return poolThreads;
}

}  // namespace cvagent::checkin
