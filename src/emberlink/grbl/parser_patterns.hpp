// The regular expressions of the GRBL parsers, each compiled once per process on first use.
//
// Every pattern is compiled in Latin-1 mode, so it works on bytes. For the discovery pattern
// that is required (raw serial output is searched before any decoding). For the text patterns
// it gives the same matches as UTF-8 mode on valid UTF-8 (none of them holds a non-ASCII
// literal, and `\d`, `\b` are ASCII in RE2 either way), and on a line with a stray byte from
// a noisy link a byte is just a byte instead of something `.` and `[^)]` refuse to cross.
// Function-local statics: initialisation is thread-safe when several threads race to it.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace emberlink::grbl::parser::patterns {

const RE2& pos_re();                  // MPos / WPos / WCO numbers
const RE2& fs_re();                   // FS:feed,speed (decimals in inch mode)
const RE2& bf_re();                   // Bf:blocks,bytes
const RE2& grbl_opt_re();             // [OPT:letters,blocks,bytes(,axes,...)]
const RE2& grbl_axs_re();             // [AXS:count:letters]
const RE2& wcs_re();                  // [G54:x,y(,z,...)]
const RE2& prb_re();                  // [PRB:x,y,z(,...):ok]
const RE2& grbl_parser_state_re();    // the last G54..G59 on a $G line
const RE2& grbl_discovery_re();       // anything that says "a Grbl is talking"
const RE2& grbl_setting_re();         // $n=value
const RE2& gcode_comment_re();        // (parenthesised comment)

// Leftmost-first search anywhere in `text`. groups[0] is the whole match, groups[i] capture i;
// a group that did not take part has data() == nullptr. `n` counts groups[0] too.
inline bool search(const RE2& re, std::string_view text, re2::StringPiece* groups, int n) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups, n);
}

inline bool took_part(const re2::StringPiece& group) { return group.data() != nullptr; }
inline std::string_view view(const re2::StringPiece& group) { return {group.data(), group.size()}; }

}  // namespace emberlink::grbl::parser::patterns
