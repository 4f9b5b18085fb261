#pragma once

// Calls the supervisor makes for the agent that may have to wait (a connect on a blocking
// socket, a send into a full queue) are made on worker threads, so that the loop goes on
// answering every other call meanwhile. The agent's thread waits in its call as it would
// have in the kernel; the worker answers it when the call is done.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvin::sandbox {

class BlockingCalls {
 public:
  BlockingCalls() = default;
  BlockingCalls(const BlockingCalls&) = delete;
  BlockingCalls& operator=(const BlockingCalls&) = delete;
  // Workers still inside a call are left to it (they end with the process): a connect to a
  // listener that never accepts must not keep the run from ending.
  ~BlockingCalls();

  // False when too many calls wait already: the caller answers for itself then.
  bool submit(std::move_only_function<void()> call);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> queue;
    std::size_t idle = 0;
    std::size_t workers = 0;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quorvin::sandbox
