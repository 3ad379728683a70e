// For session tests that check that nothing happens for a while ("no poll goes out", "the wait
// does not time out"). A plain pause could pass merely because a loaded machine ran none of the
// session's timers in it. A second session, connected over a controller of its own on the same
// runtime, counts the time instead: each status query it writes is one more poll interval that
// the runtime's timers actually ran through.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>

#include "session_fixture.hpp"

namespace emberlink::testing {

class PollWitness {
 public:
  explicit PollWitness(session::SessionConfig config = fast_config()) : rig_(std::move(config)) {
    rig_.connect_and_wait();
  }

  // Waits until the witness has written `intervals` + 1 further status queries, so that at
  // least `intervals` whole poll intervals lie between the call and its return. False only when
  // that does not happen within the generous limit.
  bool intervals_pass(std::size_t intervals, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const std::size_t from = rig_.controller.count("?");
    return rig_.controller.wait_for_write("?", from + intervals + 1, limit);
  }

 private:
  SessionRig rig_;
};

}  // namespace emberlink::testing
