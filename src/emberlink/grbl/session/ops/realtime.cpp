// Feed hold and resume, overrides and jog cancel: realtime bytes, which the controller acts on
// at once and never answers, so they bypass the command queue, command_lock and the flow
// accounting (send_realtime).
//
// GRBL keeps one flag per realtime command and its main loop takes them all in one pass: two
// identical override bytes that arrive before that pass count once, and a cycle start that
// arrives with a feed hold is dropped. So the steps that must each count go out one write each,
// the next only once a status report shows that the controller took the previous one (its
// overrides in "Ov:", or its state), within kStepConfirmWait.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "grbl/session/ops/ops.hpp"
#include "grbl/session/ops/realtime_order.hpp"
#include "grbl/session/ops/steps.hpp"
#include "runtime/time.hpp"

namespace emberlink::grbl::session::ops {
namespace {

// GRBL 1.1's override and jog-cancel bytes.
constexpr char kFeedReset = '\x90';
constexpr char kFeedPlus10 = '\x91';
constexpr char kFeedMinus10 = '\x92';
constexpr char kFeedPlus1 = '\x93';
constexpr char kFeedMinus1 = '\x94';
constexpr char kRapid100 = '\x95';
constexpr char kRapid50 = '\x96';
constexpr char kRapid25 = '\x97';
constexpr char kSpindleReset = '\x99';
constexpr char kSpindlePlus10 = '\x9A';
constexpr char kSpindleMinus10 = '\x9B';
constexpr char kSpindlePlus1 = '\x9C';
constexpr char kSpindleMinus1 = '\x9D';
constexpr char kJogCancel = '\x85';

// GRBL clamps the feed and spindle overrides to this range (MIN/MAX_*_OVERRIDE in config.h).
constexpr std::int64_t kOverrideMin = 10;
constexpr std::int64_t kOverrideMax = 200;

// How long a step waits for the report that shows it was taken, and how often it asks for one.
constexpr std::chrono::seconds kStepConfirmWait{2};
// How long a hold may take to come to a stop before the next realtime step goes out anyway.
constexpr std::chrono::seconds kHoldCompleteWait{10};
constexpr std::chrono::milliseconds kStepPrompt{50};

enum Group : std::size_t { kFeed = 0, kRapid = 1, kSpindle = 2 };  // the order of "Ov:"

// One override byte and the value its group has once the controller took it.
struct OverrideStep {
  char byte;
  Group group;
  std::int64_t expected;
};

struct StepBytes {
  char reset, plus10, minus10, plus1, minus1;
};

// Reset to 100 %, then the fewest +-10 / +-1 steps to `target`. Of the two candidate counts of
// tens (rounding the distance down or up) the one with fewer bytes wins, on a tie the one with
// fewer tens, so that the running value never leaves 10..200 on the way (no step is clamped,
// so every step after the reset changes the value).
void stepped(const StepBytes& b, Group group, std::int64_t target, std::vector<OverrideStep>& out) {
  const std::int64_t distance = target - 100;
  std::int64_t tens = distance / 10;  // rounds toward zero
  const std::int64_t other = tens + (distance < 0 ? -1 : 1);
  const auto cost = [&](std::int64_t t) { return std::llabs(t) + std::llabs(distance - 10 * t); };
  if (distance % 10 != 0 && cost(other) < cost(tens)) tens = other;
  const std::int64_t ones = distance - 10 * tens;
  std::int64_t value = 100;
  out.push_back({b.reset, group, value});
  for (std::int64_t i = 0; i < std::llabs(tens); ++i) {
    value += tens > 0 ? 10 : -10;
    out.push_back({tens > 0 ? b.plus10 : b.minus10, group, value});
  }
  for (std::int64_t i = 0; i < std::llabs(ones); ++i) {
    value += ones > 0 ? 1 : -1;
    out.push_back({ones > 0 ? b.plus1 : b.minus1, group, value});
  }
}

std::optional<OverrideFault> range_fault(const char* name, std::int64_t value) {
  if (value >= kOverrideMin && value <= kOverrideMax) return std::nullopt;
  return OverrideFault{name, fmt::format("{} % cannot be set: GRBL takes {} overrides from {} to {} %", value, name,
                                         kOverrideMin, kOverrideMax)};
}


using Taken = std::function<bool(const DeviceTracker::ReportSeen&)>;

// Waits for a report that arrived after report `after` and satisfies `taken`, asking for reports
// every kStepPrompt (the session's own polls may be far apart, or off during a job). False after
// kStepConfirmWait, or when the link cannot take the question.
runtime::Task<bool> wait_until_taken(Core core, std::uint64_t after, Taken taken,
                                     runtime::Clock::duration limit = kStepConfirmWait) {
  DeviceTracker& device = Parts::device(*core);
  const auto deadline = runtime::Clock::now() + limit;
  auto prompt_at = runtime::Clock::now();
  for (;;) {
    const DeviceTracker::ReportSeen seen = device.last_report();
    if (seen.seq > after && taken(seen)) co_return true;
    const auto now = runtime::Clock::now();
    if (now >= deadline) co_return false;
    if (now >= prompt_at) {
      if (!co_await core->send_realtime("?", false)) co_return false;
      prompt_at = now + kStepPrompt;
    }
    (void)co_await runtime::with_timeout(device.next_report(), std::min(prompt_at, deadline) - now);
  }
}

// A hold is taken once a fresh report shows it complete ("Hold:0", or a door): GRBL ignores a
// cycle start while it is still slowing down ("Hold:1"). A resume is taken once a report shows
// the hold gone. In a state where the byte changes nothing (an alarm, a jog), the second fresh
// report comes from a pass of the main loop that took it.
Taken state_taken(char byte, std::uint64_t after) {
  return [byte, after](const DeviceTracker::ReportSeen& r) {
    const bool door = r.status == types::DeviceStatus::Door;
    const bool holding = r.status == types::DeviceStatus::Hold;
    if (byte == '!') {
      if (door || (holding && !r.stopping)) return true;
      return !holding && r.seq >= after + 2;
    }
    if (byte == '~') return (!holding && !door) || r.seq >= after + 2;
    return true;
  };
}


// Every write below waits for its turn first, so bytes leave in the order the calls were made.
Task hold_in_turn(Core core, bool hold, detail::RealtimeTurn turn) {
  co_await turn.wait_for_earlier();
  Parts::device(*core).set_held(hold);
  // The same rule as the queued path: a cancel mark outlives its job only until the next call.
  Parts::job(*core).forget_cancel_of_ended_job();
  const char byte = hold ? '!' : '~';
  const std::uint64_t before = Parts::device(*core).last_report().seq;
  auto sent = co_await core->send_realtime(std::string(1, byte), false);
  if (!sent) co_return std::unexpected(sent.error());

  const types::DeviceStatus status = hold                          ? types::DeviceStatus::Hold
                                     : Parts::job(*core).running() ? types::DeviceStatus::Run
                                                                   : types::DeviceStatus::Idle;
  auto changed = Parts::device(*core).update([&](types::DeviceState& s) -> std::optional<types::DeviceState> {
    if (s.status == status) return std::nullopt;
    s.status = status;
    return s;
  });
  if (changed) Parts::events(*core).state_changed(*changed);
  // The next realtime step (a resume right after this hold) must not reach the controller in
  // the same pass of its main loop. A controller that does not show it in time has still been
  // sent the byte: the hold is done as far as this call goes.
  (void)co_await wait_until_taken(core, before, state_taken(byte, before), hold ? kHoldCompleteWait : kStepConfirmWait);
  // Only now: the status the next turn sets must not be overwritten by this one's.
  turn.finish();
  co_return Result<void>{};
}

Task realtime_in_turn(Core core, std::string bytes, detail::RealtimeTurn turn) {
  co_await turn.wait_for_earlier();
  co_return co_await core->send_realtime(std::move(bytes), false);
}

std::expected<std::vector<OverrideStep>, OverrideFault> override_steps(const OverrideTargets& targets) {
  std::vector<OverrideStep> steps;
  if (targets.feed) {
    if (auto fault = range_fault("feed", *targets.feed)) return std::unexpected(std::move(*fault));
    stepped({kFeedReset, kFeedPlus10, kFeedMinus10, kFeedPlus1, kFeedMinus1}, kFeed, *targets.feed, steps);
  }
  if (targets.rapid) {
    switch (*targets.rapid) {
      case 100: steps.push_back({kRapid100, kRapid, 100}); break;
      case 50: steps.push_back({kRapid50, kRapid, 50}); break;
      case 25: steps.push_back({kRapid25, kRapid, 25}); break;
      default:
        return std::unexpected(OverrideFault{
            "rapid", fmt::format("{} % cannot be set: GRBL takes rapid overrides of 25, 50 or 100 %", *targets.rapid)});
    }
  }
  if (targets.spindle) {
    if (auto fault = range_fault("spindle", *targets.spindle)) return std::unexpected(std::move(*fault));
    stepped({kSpindleReset, kSpindlePlus10, kSpindleMinus10, kSpindlePlus1, kSpindleMinus1}, kSpindle,
            *targets.spindle, steps);
  }
  return steps;
}

// Each step in its own write. One that leaves its override as the controller last showed it (a
// reset at 100 %) changes nothing the controller would report and has no twin right behind it;
// every other one waits until a report after its write shows the value it sets (GRBL shows "Ov:"
// in the first report after a change, or the one after that), so that the next byte, often the
// same one, is taken in a later pass.
Task overrides_in_turn(Core core, std::vector<OverrideStep> steps, detail::RealtimeTurn turn) {
  co_await turn.wait_for_earlier();
  DeviceTracker& device = Parts::device(*core);
  std::optional<std::array<std::int64_t, 3>> shown = device.last_report().overrides;
  for (const OverrideStep& step : steps) {
    const std::uint64_t before = device.last_report().seq;
    auto sent = co_await core->send_realtime(std::string(1, step.byte), false);
    if (!sent) co_return std::unexpected(sent.error());
    if (shown && (*shown)[step.group] == step.expected) continue;
    const bool taken = co_await wait_until_taken(core, before, [&](const DeviceTracker::ReportSeen& r) {
      if (r.overrides) return r.overrides_seq > before && (*r.overrides)[step.group] == step.expected;
      // A controller that never showed its overrides: the second report after the write comes
      // from a pass of its main loop that took the byte.
      return r.seq >= before + 2;
    });
    if (!taken) co_return std::unexpected(SessionError::timeout());
    shown = device.last_report().overrides;
  }
  co_return Result<void>{};
}

Task confirmed_in_turn(Core core, char byte, detail::RealtimeTurn turn) {
  co_await turn.wait_for_earlier();
  const std::uint64_t before = Parts::device(*core).last_report().seq;
  auto sent = co_await core->send_realtime(std::string(1, byte), false);
  if (!sent) co_return std::unexpected(sent.error());
  (void)co_await wait_until_taken(core, before, state_taken(byte, before),
                                  byte == '!' ? kHoldCompleteWait : kStepConfirmWait);
  co_return Result<void>{};
}

}  // namespace

Task start_set_hold(Core core, bool hold) {
  auto turn = detail::RealtimeTurn::take(core);
  return hold_in_turn(std::move(core), hold, std::move(turn));
}

Task set_hold(Core core, bool hold) { co_return co_await start_set_hold(std::move(core), hold); }

std::expected<std::string, OverrideFault> override_bytes(const OverrideTargets& targets) {
  auto steps = override_steps(targets);
  if (!steps) return std::unexpected(std::move(steps).error());
  std::string out;
  for (const OverrideStep& step : *steps) out += step.byte;
  return out;
}

Task start_set_overrides(Core core, OverrideTargets targets) {
  auto steps = override_steps(targets);
  if (!steps) return detail::failed(SessionError::other(steps.error().name + ": " + steps.error().reason));
  if (steps->empty()) return detail::done();
  auto turn = detail::RealtimeTurn::take(core);
  return overrides_in_turn(std::move(core), std::move(*steps), std::move(turn));
}

Task set_overrides(Core core, OverrideTargets targets) {
  co_return co_await start_set_overrides(std::move(core), targets);
}

Task start_send_confirmed(Core core, char byte) {
  auto turn = detail::RealtimeTurn::take(core);
  return confirmed_in_turn(std::move(core), byte, std::move(turn));
}

Task start_cancel_jog(Core core) {
  auto turn = detail::RealtimeTurn::take(core);
  return realtime_in_turn(std::move(core), std::string(1, kJogCancel), std::move(turn));
}

Task cancel_jog(Core core) { co_return co_await start_cancel_jog(std::move(core)); }

}  // namespace emberlink::grbl::session::ops
