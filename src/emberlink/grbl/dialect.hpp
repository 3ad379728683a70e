// The command templates of one machine (a dialect) and their renderer.
//
// The application resolves its machine's dialect and hands the session a mapping of template
// texts; every key it leaves out keeps the default below. Templates are plain text with
// placeholders "{name}" or "{name:format}" (from a '{' to the next '}'; no escape for literal
// braces; a '}' outside a placeholder is ordinary text). Nothing is validated on the way in:
// a malformed template shows when it is rendered, and then the caller fails the operation
// with the renderer's error and sends nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compat/expected.hpp"

namespace emberlink::grbl::dialect {

// A value for a placeholder. Without a format: Float "10.0" / "2.25", Number "1500" / "1500.5",
// Int decimal, Text as is. With a format ".Nf" (N digits, optionally after '+'): the value as a
// double with N decimals; with any other format: the shortest form; a Text renders as nothing.
struct Arg {
  enum class Kind : std::uint8_t { Float, Number, Int, Text };

  Kind kind = Kind::Float;
  double number = 0.0;      // Float, Number
  std::int64_t integer = 0;  // Int
  std::string text;          // Text

  static Arg Float(double v) { return Arg{Kind::Float, v, 0, {}}; }
  static Arg Number(double v) { return Arg{Kind::Number, v, 0, {}}; }
  static Arg Int(std::int64_t v) { return Arg{Kind::Int, 0.0, v, {}}; }
  static Arg Text(std::string_view v) { return Arg{Kind::Text, 0.0, 0, std::string(v)}; }
};

struct NamedArg {
  std::string_view name;  // borrowed for the call
  Arg value;
};

// Errors, as exact texts:
//   "no value for placeholder {name}"                 (the name between literal braces)
//   "unterminated placeholder in template \"...\""   (the whole template, quoted and escaped)
//   "precision {N} out of range for placeholder {name} (at most 65535)"
//   "value for placeholder {name} is NaN, not a finite number"   (also inf, -inf)
//   "value for placeholder {name} is not plain command text: ..." (a Text value with a line
//                                       break, a realtime character, a control byte or non-ASCII)
//   "value for placeholder {name} has N integer digits, more than the 8 GRBL reads"
// A name is looked up exactly, first pair first. Nothing half-rendered is ever returned.
// GRBL reads a number into a 32-bit integer of at most MAX_INT_DIGITS (8) digits (read_float in
// its nuts_bolts.c); an integer digit past the eighth is dropped with only its place counted, so
// 123456789 is taken as 123456780 (and a few hundred digits overflow the exponent). Digits past
// the eighth after the point are dropped too, but they lie below the precision of GRBL's floats.
inline constexpr std::size_t kGrblNumberDigits = 8;
// Why GRBL would not read the rendered number `text` as written ("has N integer digits, ..."),
// or nothing.
std::optional<std::string> number_fault(std::string_view text);

expected<std::string, std::string> format_template(std::string_view tmpl, std::span<const NamedArg> args);
expected<std::string, std::string> format_template(std::string_view tmpl, std::initializer_list<NamedArg> args);

struct GrblDialect {
  std::string home_all = "$H";
  std::string home_axis = "$H{axis_letter}";
  std::string move_to = "$J=G90 G21 F{speed} X{x} Y{y}";
  std::string jog = "$J=G91 G21 F{speed}";
  std::string clear_alarm = "$X";
  std::string laser_on = "M4 S{power:.0f}";
  std::string laser_off = "M5";
  std::string focus_laser_on = "M3 S{power:.0f}";
  std::string tool_change = "T{tool_number}";
  std::string set_wcs_offset = "G10 L2 P{p_num} X{x} Y{y} Z{z}";
  std::string probe_cycle = "G38.2 {axis_letter}{max_travel} F{feed_rate}";
  // Sent by cancel and after jobs to leave the tool safe; never read by from_map.
  std::vector<std::string> safety_off_commands{"M5"};
  std::optional<std::string> emergency_stop;

  // The defaults, with each template key the map holds taken over as is (keys are exact and
  // case-sensitive; unknown keys are ignored; "emergency_stop" becomes present).
  static GrblDialect from_map(const std::map<std::string, std::string>& map);

  // The dialect mapping as the application gives it: template entries in mapping order (a
  // later equal key replaces an earlier one), then from_map, then the safety-off list when
  // one is given. The binding converts the mapping to these two parts.
  static GrblDialect from_entries(std::span<const std::pair<std::string, std::string>> templates,
                                  std::optional<std::vector<std::string>> safety_off_commands);

  // "G10 L2 P{p_num} X{x} Y{y} Z{z}" rendered; without `z` the Z word is dropped, whatever the
  // format of its placeholder, with the blanks before it (and the result trimmed), and a
  // template whose z placeholder is not a Z word of its own ("cannot leave Z alone: ...") fails.
  // A template that does not render gives the renderer's error: the caller fails the operation
  // with it and sends nothing.
  expected<std::string, std::string> format_wcs_offset(std::int64_t p_num, double x, double y,
                                                       std::optional<double> z) const;

  bool operator==(const GrblDialect&) const = default;
};

}  // namespace emberlink::grbl::dialect
