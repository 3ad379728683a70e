#include "grbl/parser_patterns.hpp"

namespace emberlink::grbl::parser::patterns {
namespace {

RE2::Options byte_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  // With logging off, a pattern that fails to compile prints nothing and its searches simply find
  // no match.
  options.set_log_errors(false);
  return options;
}

}  // namespace

#define EMBER_PATTERN(fn, text)                  \
  const RE2& fn() {                              \
    static const RE2 re(text, byte_options());   \
    return re;                                   \
  }

// Two to six numbers: GRBL reports three or four axes, grblHAL up to six.
EMBER_PATTERN(pos_re, R"(:(-?\d+\.?\d*),(-?\d+\.?\d*)(?:,(-?\d+\.?\d*))?(?:,(-?\d+\.?\d*))?(?:,(-?\d+\.?\d*))?(?:,(-?\d+\.?\d*))?)")
EMBER_PATTERN(fs_re, R"(FS:(\d+(?:\.\d*)?),(\d+(?:\.\d*)?))")
EMBER_PATTERN(bf_re, R"(Bf:(\d+),(\d+))")
// GRBL 1.1: "[OPT:V,15,128]" (options, planner blocks, receive buffer). grblHAL goes on with the
// axis count and more ("[OPT:VNML+,100,1024,3,0]") and uses option characters beyond letters.
EMBER_PATTERN(grbl_opt_re, R"(\[OPT:([A-Z0-9+*$#]*[A-Z][A-Z0-9+*$#]*),(\d+),(\d+)(?:,(\d+)(?:,[^\]]*)?)?\])")
EMBER_PATTERN(grbl_axs_re, R"(^\[AXS:(\d+):([A-Z]{1,9})\]$)")
// Offsets of two to six axes and probe positions of three to six (kMaxLineAxes in parser.hpp),
// the numbers as one group for the caller to split at the commas.
EMBER_PATTERN(wcs_re, R"(\[(G5[4-9]):([\d\.-]+(?:,[\d\.-]+){1,5})\])")
EMBER_PATTERN(prb_re, R"(\[PRB:([\d\.-]+(?:,[\d\.-]+){2,5}):(\d)\])")
EMBER_PATTERN(grbl_parser_state_re, R"(.*(G5[4-9]).*)")
EMBER_PATTERN(grbl_discovery_re, R"((?i)\bgrbl(?:hal)?\b|<(?:Idle|Run|Hold|Alarm|Home)[,|>]|\[(?:VER|OPT|MSG|GC):)")
EMBER_PATTERN(grbl_setting_re, R"(\$(\d+)=([\d\.-]+))")
EMBER_PATTERN(gcode_comment_re, R"(\([^)]*\))")

#undef EMBER_PATTERN

}  // namespace emberlink::grbl::parser::patterns
