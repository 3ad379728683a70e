#include "grbl/session/ops/realtime_order.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace emberlink::grbl::session::ops::detail {
namespace {

// The last turn taken per session. Keyed by the core's address; the weak reference tells a live
// session from a new one that happens to reuse the address of one that has gone.
struct Chain {
  std::weak_ptr<SessionCore> core;
  std::shared_ptr<runtime::AsyncEvent> last;
};

std::mutex chains_mutex;
std::map<const SessionCore*, Chain> chains;  // guarded by chains_mutex

}  // namespace

RealtimeTurn RealtimeTurn::take(const Core& core) {
  auto mine = std::make_shared<runtime::AsyncEvent>();
  std::shared_ptr<runtime::AsyncEvent> earlier;
  std::vector<Chain> gone;  // released outside the lock
  {
    std::lock_guard lock(chains_mutex);
    for (auto it = chains.begin(); it != chains.end();) {
      if (it->first != core.get() && it->second.core.expired()) {
        gone.push_back(std::move(it->second));
        it = chains.erase(it);
      } else {
        ++it;
      }
    }
    Chain& chain = chains[core.get()];
    if (chain.core.lock() != core) chain = Chain{core, nullptr};
    earlier = std::exchange(chain.last, mine);
  }
  return RealtimeTurn(std::move(earlier), std::move(mine));
}

runtime::Task<void> RealtimeTurn::wait_for_earlier() {
  if (earlier_) co_await earlier_->wait();
  earlier_.reset();
}

void RealtimeTurn::finish() {
  if (mine_ && !mine_->is_set()) mine_->set();
}

}  // namespace emberlink::grbl::session::ops::detail
