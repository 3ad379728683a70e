// The realtime operations of one session (hold, resume, overrides, jog cancel) write their bytes
// in the order they were issued. Their tasks start later on either worker, so two issued back
// to back could otherwise swap: a pause pressed right after a resume would leave the machine
// running. Each takes a turn when it is issued and writes only once every earlier turn is over.
// Not part of the API.
#pragma once

#include <memory>

#include "grbl/session/ops/ops.hpp"
#include "runtime/event.hpp"

namespace emberlink::grbl::session::ops::detail {

class RealtimeTurn {
 public:
  // The next turn of `core`'s realtime writes. Never suspends; callable from any thread.
  static RealtimeTurn take(const Core& core);

  RealtimeTurn(RealtimeTurn&&) noexcept = default;
  RealtimeTurn& operator=(RealtimeTurn&&) = delete;
  RealtimeTurn(const RealtimeTurn&) = delete;
  ~RealtimeTurn() { finish(); }

  // Returns once every earlier turn has finished.
  // Cancel safety: aborting the waiting task ends the wait; the turn then finishes when it is
  // destroyed, so later turns are never held up by one that will not write.
  runtime::Task<void> wait_for_earlier();
  // Lets the next turn go; also done by the destructor (a turn whose task never ran included).
  void finish();

 private:
  RealtimeTurn(std::shared_ptr<runtime::AsyncEvent> earlier, std::shared_ptr<runtime::AsyncEvent> mine)
      : earlier_(std::move(earlier)), mine_(std::move(mine)) {}

  std::shared_ptr<runtime::AsyncEvent> earlier_;  // set when the previous turn finished; may be null
  std::shared_ptr<runtime::AsyncEvent> mine_;     // null once moved from
};

}  // namespace emberlink::grbl::session::ops::detail
