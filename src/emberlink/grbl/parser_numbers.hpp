// The number readings every GRBL parser shares. Both refuse rather than guess: a field that
// does not read as a whole number is treated as absent by its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace emberlink::grbl::parser {

// Optional '+' or '-', then one or more ASCII digits, nothing else, within 64 signed bits.
std::optional<std::int64_t> parse_i64(std::string_view text);

// The whole text as a decimal floating-point number (optional sign, digits with at most one
// point, at least one digit; correctly rounded). Magnitudes beyond the range of a double read
// as infinity, those below its smallest step as zero, as a decimal reader does.
std::optional<double> parse_f64(std::string_view text);

}  // namespace emberlink::grbl::parser
