// UTF-8 text as the whole system reads it: the one strict decoder (no overlong forms, no
// surrogates, nothing above U+10FFFF), and trimming by the Unicode White_Space property. Device
// output, parser input, log quoting and the environment's filter all go through these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace emberlink::text {

// What decode_one returns for bytes that start no well-formed sequence.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the sequence starting at s[i] (i < s.size()) and sets `len` to its length. For bytes
// that are not well-formed it returns kInvalid and sets `len` to the length of the maximal
// subpart (at least 1), the unit that the Unicode recommended practice replaces with U+FFFD.
char32_t decode_one(std::string_view s, std::size_t i, std::size_t& len);

// True when every byte belongs to a well-formed sequence. Pure ASCII is checked a word at a time.
bool valid_utf8(std::string_view s);

// Decodes bytes, replacing each maximal invalid subpart with U+FFFD: the result is valid UTF-8.
std::string decode_utf8_lossy(std::string_view bytes);

// The first `count` characters (Unicode scalar values); an invalid subpart counts as one.
std::string_view first_chars(std::string_view s, std::size_t count);

// The Unicode White_Space property (ASCII blanks, NEL, NBSP, U+1680, U+2000..U+200A, the line and
// paragraph separators, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Remove White_Space characters at the start, the end or both. Bytes that do not form valid
// UTF-8 are never white space, so trimming valid input leaves it valid.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

}  // namespace emberlink::text
