#include "runtime/block_on.hpp"

#include <fmt/format.h>

namespace emberlink::runtime::detail {

void block_on_check_thread(const Runtime& rt) {
  if (rt.is_worker_thread()) throw std::runtime_error("block_on: called from a runtime worker thread");
}

void block_on_wait(std::mutex& m, std::condition_variable& cv, const bool& done, const TaskHandle& h,
                   std::chrono::milliseconds limit) {
  std::unique_lock lock(m);
  if (cv.wait_for(lock, limit, [&] { return done; })) return;
  lock.unlock();
  h.abort();
  // Give the aborted task a moment to unwind: it may refer to the caller's objects, which go away
  // once we throw.
  lock.lock();
  cv.wait_for(lock, std::chrono::seconds(2), [&] { return done; });
  throw std::runtime_error(fmt::format("block_on: task did not finish within {}ms", limit.count()));
}

}  // namespace emberlink::runtime::detail
