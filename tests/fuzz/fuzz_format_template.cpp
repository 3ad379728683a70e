// Templates as an application might configure them, rendered with a fixed set of values; and
// the number renderers on arbitrary doubles, checked against the C library and a read back.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "grbl/dialect.hpp"
#include "grbl/float_format.hpp"

namespace dialect = emberlink::grbl::dialect;
using dialect::Arg;

namespace {

// Traps rather than reporting, so the fuzzer stops on the input that broke a property; unlike
// assert, it also works in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool has_exponent(const std::string& s) { return s.find_first_of("eE") != std::string::npos && s != "inf" && s != "-inf"; }

// All three renderers owe the same: plain decimal text that reads back as the identical double,
// with NaN spelled "NaN".
void check_number_forms(double v) {
  for (const std::string& s : {dialect::format_shortest(v), dialect::format_float(v), dialect::format_number(v)}) {
    check(!s.empty() && s.find('e') == std::string::npos);
    if (std::isnan(v)) {
      check(s == "NaN");
      continue;
    }
    if (std::isinf(v)) continue;
    double back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    // The end pointer rules out trailing characters that from_chars would leave unread, and
    // signbit is needed because -0.0 == 0.0 would hide a lost minus sign.
    check(r.ec == std::errc() && r.ptr == s.data() + s.size() && back == v && std::signbit(back) == std::signbit(v));
  }
}

void check_fixed(double v, unsigned precision) {
  // Called before the finite test so that infinities and NaN still run through the renderer,
  // though their text is not compared.
  std::string ours = dialect::format_fixed(v, precision);
  if (!std::isfinite(v)) return;
  // The largest double has 309 integer digits; with sign, point and terminator that is 312 plus
  // the precision, so 400 spare bytes suffice.
  std::vector<char> buf(precision + 400);
  int n = std::snprintf(buf.data(), buf.size(), "%.*f", static_cast<int>(precision), v);
  check(n > 0 && ours == std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Eight bytes make the double and the ninth the precision, 0 to 39: a byte of 85 gives 5. The
  // same bytes serve again below as the template.
  if (size >= 9) {
    double v;
    std::memcpy(&v, data, sizeof v);
    check_number_forms(v);
    check_fixed(v, data[8] % 40);
  }

  std::string_view tmpl(reinterpret_cast<const char*>(data), size);
  const std::vector<dialect::NamedArg> args = {
      {"x", Arg::Float(1.5)},          {"y", Arg::Float(-0.0)},     {"speed", Arg::Number(1500)},
      {"n", Arg::Number(1e-7)},        {"i", Arg::Int(-9223372036854775807LL - 1)},
      {"t", Arg::Text("{z}")},         {"", Arg::Int(0)},           {"nan", Arg::Float(std::nan(""))},
      {"big", Arg::Float(1.7976931348623157e308)},
  };
  auto r = dialect::format_template(tmpl, args);
  if (r) {
    if (tmpl.find('{') == std::string_view::npos) check(*r == tmpl);
    // 1e-7 must come out in decimals, so an e in the output is excused only when the template
    // itself contains one.
    check(!has_exponent(*r) || tmpl.find_first_of("eE") != std::string_view::npos);
  } else {
    const std::string& e = r.error();
    check(e.starts_with("no value for placeholder {") || e.starts_with("unterminated placeholder in template \"") ||
          e.starts_with("precision ") || e.starts_with("value for placeholder {"));
  }

  dialect::GrblDialect d;
  d.set_wcs_offset = std::string(tmpl);
  auto w = d.format_wcs_offset(1, 2.0, 3.0, std::nullopt);
  auto wz = d.format_wcs_offset(6, -1.0, 0.5, 7.0);
  // Without z no Z word is left to render: the template's z placeholders went with their Z, or
  // the offset is refused.
  if (w) check(w->find("Z{z}") == std::string::npos || tmpl.find("Z{z}") != std::string_view::npos);
  if (!w) {
    const std::string& e = w.error();
    check(e.starts_with("cannot leave Z alone: the {z") || e.starts_with("no value for placeholder {") ||
          e.starts_with("unterminated placeholder in template \"") || e.starts_with("precision ") ||
          e.starts_with("value for placeholder {"));
  }
  // The rendering with a z value is run only for crashes; its result is not checked.
  static_cast<void>(wz);
  return 0;
}
