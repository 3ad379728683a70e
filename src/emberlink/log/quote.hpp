// Text written as a double-quoted literal with backslash escapes, the way log records, reprs and
// error messages show a command, a title or a template: one record stays one line, and invisible
// characters become visible.
#pragma once

#include <string>
#include <string_view>

namespace emberlink::log {

// `\"`, `\\`, `\n`, `\r`, `\t`, `\0`; other controls and invisible characters (C0, DEL, C1, soft
// hyphen, zero-width and bidirectional marks, line and paragraph separators, private use, the
// byte-order mark) as `\u{hex}`; bytes that are not UTF-8 as `\xNN`, so the result is valid text.
std::string debug_quote(std::string_view text);

}  // namespace emberlink::log
