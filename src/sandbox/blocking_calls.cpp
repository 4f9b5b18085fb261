#include "sandbox/blocking_calls.hpp"

#include <system_error>
#include <thread>

namespace quorvin::sandbox {
namespace {

// Each waiting call holds one of the agent's threads and a descriptor of ours; past these the
// agent is told to try again, as a full queue would tell it.
constexpr std::size_t kMaxWorkers = 32;
constexpr std::size_t kMaxQueued = 1024;

}  // namespace

BlockingCalls::~BlockingCalls() {
  {
    const std::scoped_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->queue.clear();
  }
  shared_->wake.notify_all();
}

bool BlockingCalls::submit(std::move_only_function<void()> call) {
  bool start = false;
  {
    const std::scoped_lock lock(shared_->mutex);
    if (shared_->queue.size() >= kMaxQueued) return false;
    shared_->queue.push_back(std::move(call));
    if (shared_->idle < shared_->queue.size() && shared_->workers < kMaxWorkers) {
      ++shared_->workers;
      start = true;
    }
  }
  if (start) {
    try {
      // Started from the loop's thread, a worker has its capabilities and blocked signals.
      std::thread(work, shared_).detach();
    } catch (const std::system_error&) {
      const std::scoped_lock lock(shared_->mutex);
      --shared_->workers;
      if (shared_->workers == 0) {
        shared_->queue.pop_back();
        return false;
      }
    }
  }
  shared_->wake.notify_one();
  return true;
}

void BlockingCalls::work(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  while (true) {
    ++shared->idle;
    shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
    --shared->idle;
    if (shared->stopping) break;
    auto call = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    call();
    lock.lock();
  }
  --shared->workers;
}

}  // namespace quorvin::sandbox
