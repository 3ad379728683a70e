// Feed hold and resume, overrides and jog cancel: realtime bytes, which the controller acts on
// at once and never answers, so they bypass the command queue, command_lock and the flow
// accounting (send_realtime).
#include <cstdlib>

#include <fmt/format.h>

#include "grbl/session/ops/ops.hpp"
#include "grbl/session/ops/realtime_order.hpp"
#include "grbl/session/ops/steps.hpp"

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

struct StepBytes {
  char reset, plus10, minus10, plus1, minus1;
};

// Reset to 100 %, then the fewest +-10 / +-1 steps to `target`. Of the two candidate counts of
// tens (rounding the distance down or up) the one with fewer bytes wins, on a tie the one with
// fewer tens, so that the running value never leaves 10..200 on the way (no step is clamped).
std::string stepped(const StepBytes& b, std::int64_t target) {
  const std::int64_t distance = target - 100;
  std::int64_t tens = distance / 10;  // rounds toward zero
  const std::int64_t other = tens + (distance < 0 ? -1 : 1);
  const auto cost = [&](std::int64_t t) { return std::llabs(t) + std::llabs(distance - 10 * t); };
  if (distance % 10 != 0 && cost(other) < cost(tens)) tens = other;
  const std::int64_t ones = distance - 10 * tens;
  std::string out(1, b.reset);
  out.append(static_cast<std::size_t>(std::llabs(tens)), tens > 0 ? b.plus10 : b.minus10);
  out.append(static_cast<std::size_t>(std::llabs(ones)), ones > 0 ? b.plus1 : b.minus1);
  return out;
}

std::optional<OverrideFault> range_fault(const char* name, std::int64_t value) {
  if (value >= kOverrideMin && value <= kOverrideMax) return std::nullopt;
  return OverrideFault{name, fmt::format("{} % cannot be set: GRBL takes {} overrides from {} to {} %", value, name,
                                         kOverrideMin, kOverrideMax)};
}


// Every write below waits for its turn first, so bytes leave in the order the calls were made.
Task hold_in_turn(Core core, bool hold, detail::RealtimeTurn turn) {
  co_await turn.wait_for_earlier();
  Parts::device(*core).set_held(hold);
  // The same rule as the queued path: a cancel mark outlives its job only until the next call.
  Parts::job(*core).forget_cancel_of_ended_job();
  auto sent = co_await core->send_realtime(hold ? "!" : "~", false);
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
  // Only now: the status the next turn sets must not be overwritten by this one's.
  turn.finish();
  co_return Result<void>{};
}

Task realtime_in_turn(Core core, std::string bytes, detail::RealtimeTurn turn) {
  co_await turn.wait_for_earlier();
  co_return co_await core->send_realtime(std::move(bytes), false);
}

}  // namespace

Task start_set_hold(Core core, bool hold) {
  auto turn = detail::RealtimeTurn::take(core);
  return hold_in_turn(std::move(core), hold, std::move(turn));
}

Task set_hold(Core core, bool hold) { co_return co_await start_set_hold(std::move(core), hold); }

std::expected<std::string, OverrideFault> override_bytes(const OverrideTargets& targets) {
  std::string out;
  if (targets.feed) {
    if (auto fault = range_fault("feed", *targets.feed)) return std::unexpected(std::move(*fault));
    out += stepped({kFeedReset, kFeedPlus10, kFeedMinus10, kFeedPlus1, kFeedMinus1}, *targets.feed);
  }
  if (targets.rapid) {
    switch (*targets.rapid) {
      case 100: out += kRapid100; break;
      case 50: out += kRapid50; break;
      case 25: out += kRapid25; break;
      default:
        return std::unexpected(OverrideFault{
            "rapid", fmt::format("{} % cannot be set: GRBL takes rapid overrides of 25, 50 or 100 %", *targets.rapid)});
    }
  }
  if (targets.spindle) {
    if (auto fault = range_fault("spindle", *targets.spindle)) return std::unexpected(std::move(*fault));
    out += stepped({kSpindleReset, kSpindlePlus10, kSpindleMinus10, kSpindlePlus1, kSpindleMinus1}, *targets.spindle);
  }
  return out;
}

Task start_set_overrides(Core core, OverrideTargets targets) {
  auto bytes = override_bytes(targets);
  if (!bytes) return detail::failed(SessionError::other(bytes.error().name + ": " + bytes.error().reason));
  if (bytes->empty()) return detail::done();
  // One write: the whole sequence reaches the controller together, never split by a command line.
  auto turn = detail::RealtimeTurn::take(core);
  return realtime_in_turn(std::move(core), std::move(*bytes), std::move(turn));
}

Task set_overrides(Core core, OverrideTargets targets) {
  co_return co_await start_set_overrides(std::move(core), targets);
}

Task start_cancel_jog(Core core) {
  auto turn = detail::RealtimeTurn::take(core);
  return realtime_in_turn(std::move(core), std::string(1, kJogCancel), std::move(turn));
}

Task cancel_jog(Core core) { co_return co_await start_cancel_jog(std::move(core)); }

}  // namespace emberlink::grbl::session::ops
