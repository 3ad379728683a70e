#include "grbl/session/config.hpp"

#include <cmath>
#include <limits>

namespace emberlink::grbl::session {

std::chrono::nanoseconds SessionConfig::secs(double seconds) {
  using std::chrono::nanoseconds;
  if (std::isnan(seconds) || seconds <= 0.0) return nanoseconds::zero();
  // Steady-clock deadlines are computed as now + span; keep a margin so that sum cannot overflow
  // either (about 146 years of headroom remain on a 64-bit nanosecond clock).
  constexpr double kMaxSeconds = 4.0e9;
  if (seconds >= kMaxSeconds) return nanoseconds(static_cast<nanoseconds::rep>(kMaxSeconds * 1e9));
  return nanoseconds(static_cast<nanoseconds::rep>(std::llround(seconds * 1e9)));
}

}  // namespace emberlink::grbl::session
