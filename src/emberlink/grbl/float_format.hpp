// How numbers are written into command text. GRBL reads plain decimals only, so nothing here
// ever produces an exponent: fmt's "{}" would write 1e-07 below 1e-4 and from 1e16 on.
// NaN is written "NaN" and infinities "inf" / "-inf" (the controller refuses both, visibly).
#pragma once

#include <cstdint>
#include <string>

namespace emberlink::grbl::dialect {

// The shortest positional text that reads back as the same double: 0.1 -> "0.1",
// 1e-7 -> "0.0000001", 255.0 -> "255", -0.0 -> "-0".
std::string format_shortest(double value);

// A `Float` value: integral values below 1e16 with exactly one decimal (10 -> "10.0",
// -0.0 -> "-0.0"), everything else in the shortest form (2.25 -> "2.25").
std::string format_float(double value);

// A `Number` value: integral values below 1e16 as integers (1500 -> "1500"), everything else
// in the shortest form (1500.5 -> "1500.5").
std::string format_number(double value);

inline constexpr std::uint32_t kMaxPrecision = 65535;

// Fixed notation with `precision` decimals (at most kMaxPrecision; more is clamped), rounded to nearest on the exact binary value,
// ties to even (2.5 -> "2", 3.5 -> "4", 0.125 at 2 -> "0.12").
std::string format_fixed(double value, std::uint32_t precision);

}  // namespace emberlink::grbl::dialect
