// Text helpers of the parsers: Unicode-aware trimming, lossy UTF-8 decoding of raw device
// output, and cutting text by characters rather than bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace emberlink::grbl::parser::text {

// Removes leading / trailing characters with the Unicode White_Space property (ASCII blanks,
// NEL, NBSP, the U+2000 spaces, line and paragraph separators, ...). Bytes that do not form
// valid UTF-8 are never whitespace, so the result of valid input stays valid.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD (the Unicode
// recommended practice), so the result is always valid UTF-8.
std::string decode_utf8_lossy(std::string_view bytes);

// The first `count` characters (Unicode scalar values) of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t count);

// ASCII case mapping; other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace emberlink::grbl::parser::text
