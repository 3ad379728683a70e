// Text helpers of the parsers: the system's one UTF-8 decoder and trim (text/utf8), under the
// names the parsers use, and ASCII case mapping.
#pragma once

#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace emberlink::grbl::parser::text {

using ::emberlink::text::decode_utf8_lossy;
using ::emberlink::text::first_chars;
using ::emberlink::text::trim;
using ::emberlink::text::trim_end;
using ::emberlink::text::trim_start;

// ASCII case mapping; other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace emberlink::grbl::parser::text
