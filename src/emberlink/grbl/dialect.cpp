#include "grbl/dialect.hpp"

#include <fmt/format.h>

#include <cmath>

#include "grbl/command_text.hpp"
#include "grbl/float_format.hpp"
#include "grbl/parser_text.hpp"
#include "log/quote.hpp"

namespace emberlink::grbl::dialect {
namespace {

namespace text = emberlink::grbl::parser::text;

// The template as a quoted literal, so that an error message shows exactly what was configured.
std::string quote(std::string_view s) { return log::debug_quote(s); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The precision of a ".Nf" format ('+' allowed before the digits); absent for any other format.
// Oversized precisions saturate just above the limit so that the caller can refuse them.
struct Precision {
  std::uint64_t value;
  std::string_view digits;
};
std::optional<Precision> fixed_precision(std::string_view format_text) {
  if (format_text.size() < 3 || format_text.front() != '.' || format_text.back() != 'f') return std::nullopt;
  std::string_view digits = format_text.substr(1, format_text.size() - 2);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    if (value <= kMaxPrecision) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return Precision{value, digits};
}

// A rendered value becomes part of one command line, so it must not carry a line break, a
// realtime character or a control byte into it (the controller would run a second line nobody
// meant, or act on the byte at once), and a number must be one the controller can read: "NaN"
// and "inf" are either refused or misread.
std::optional<std::string> value_fault(std::string_view name, std::optional<std::string_view> format_text,
                                       const Arg& arg) {
  if (arg.kind == Arg::Kind::Text) {
    if (format_text) return std::nullopt;  // renders as nothing
    if (auto fault = command_text::line_fault(arg.text)) {
      return fmt::format("value for placeholder {{{}}} is not plain command text: {}", name, *fault);
    }
    return std::nullopt;
  }
  if (arg.kind == Arg::Kind::Int || std::isfinite(arg.number)) return std::nullopt;
  return fmt::format("value for placeholder {{{}}} is {}, not a finite number", name, format_shortest(arg.number));
}

expected<std::string, std::string> render_value(std::string_view name, std::optional<std::string_view> format_text,
                                                const Arg& arg) {
  if (!format_text) {
    switch (arg.kind) {
      case Arg::Kind::Float: return format_float(arg.number);
      case Arg::Kind::Number: return format_number(arg.number);
      case Arg::Kind::Int: return fmt::format("{}", arg.integer);
      case Arg::Kind::Text: return arg.text;
    }
    return std::string();
  }
  if (arg.kind == Arg::Kind::Text) return std::string();
  double value = arg.kind == Arg::Kind::Int ? static_cast<double>(arg.integer) : arg.number;
  auto precision = fixed_precision(*format_text);
  if (!precision) return format_shortest(value);
  if (precision->value > kMaxPrecision) {
    return unexpected(fmt::format("precision {} out of range for placeholder {{{}}} (at most {})", precision->digits,
                                  name, kMaxPrecision));
  }
  return format_fixed(value, static_cast<std::uint32_t>(precision->value));
}

expected<std::string, std::string> render(std::string_view name, std::optional<std::string_view> format_text, const Arg& arg) {
  if (auto fault = value_fault(name, format_text, arg)) return unexpected(std::move(*fault));
  auto text = render_value(name, format_text, arg);
  if (text && arg.kind != Arg::Kind::Text) {
    if (auto fault = number_fault(*text)) return unexpected(fmt::format("value for placeholder {{{}}} {}", name, *fault));
  }
  return text;
}

bool is_word_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The template without its Z word: each placeholder named z (whatever its format), the Z letter
// right before it, and the blanks before that letter. A z placeholder that is not a word of its
// own (no Z before it, or glued to what follows) cannot be dropped without changing another word.
expected<std::string, std::string> without_z_word(std::string_view tmpl) {
  std::string out(tmpl);
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = out.find('{', pos);
    if (open == std::string::npos) break;
    const std::size_t close = out.find('}', open + 1);
    if (close == std::string::npos) break;  // the renderer reports it
    const std::string_view inside = std::string_view(out).substr(open + 1, close - open - 1);
    if (inside.substr(0, inside.find(':')) != "z") {
      pos = close + 1;
      continue;
    }
    const bool lettered = open > 0 && (out[open - 1] == 'Z' || out[open - 1] == 'z');
    const bool ends_word = close + 1 == out.size() || out[close + 1] == ' ' || out[close + 1] == '\t' ||
                           is_word_start(out[close + 1]);
    if (!lettered || !ends_word) {
      return unexpected(fmt::format("cannot leave Z alone: the {{{}}} of template {} is not a Z word of its own", inside,
                                    quote(tmpl)));
    }
    std::size_t from = open - 1;
    while (from > 0 && (out[from - 1] == ' ' || out[from - 1] == '\t')) --from;
    out.erase(from, close + 1 - from);
    pos = from;
  }
  return std::string(text::trim(out));
}

}  // namespace

std::optional<std::string> number_fault(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    ++digits;
    ++i;
  }
  if (digits <= kGrblNumberDigits) return std::nullopt;
  return fmt::format("has {} integer digits, more than the {} GRBL reads", digits, kGrblNumberDigits);
}

expected<std::string, std::string> format_template(std::string_view tmpl, std::span<const NamedArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 16);
  std::size_t pos = 0;
  while (true) {
    std::size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      return out;
    }
    out.append(tmpl.substr(pos, open - pos));
    std::size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) {
      return unexpected(fmt::format("unterminated placeholder in template {}", quote(tmpl)));
    }
    std::string_view inside = tmpl.substr(open + 1, close - open - 1);
    std::size_t colon = inside.find(':');
    std::string_view name = inside.substr(0, colon);
    std::optional<std::string_view> format_text;
    if (colon != std::string_view::npos) format_text = inside.substr(colon + 1);

    const NamedArg* found = nullptr;
    for (const NamedArg& arg : args) {
      if (arg.name == name) {
        found = &arg;
        break;
      }
    }
    if (found == nullptr) return unexpected(fmt::format("no value for placeholder {{{}}}", name));
    auto rendered = render(name, format_text, found->value);
    if (!rendered) return unexpected(std::move(rendered).error());
    out += *rendered;
    pos = close + 1;
  }
}

expected<std::string, std::string> format_template(std::string_view tmpl, std::initializer_list<NamedArg> args) {
  return format_template(tmpl, std::span<const NamedArg>(args.begin(), args.size()));
}

GrblDialect GrblDialect::from_map(const std::map<std::string, std::string>& map) {
  GrblDialect d;
  const std::pair<std::string_view, std::string*> fields[] = {
      {"home_all", &d.home_all},       {"home_axis", &d.home_axis},
      {"move_to", &d.move_to},         {"jog", &d.jog},
      {"clear_alarm", &d.clear_alarm}, {"laser_on", &d.laser_on},
      {"laser_off", &d.laser_off},     {"focus_laser_on", &d.focus_laser_on},
      {"tool_change", &d.tool_change}, {"set_wcs_offset", &d.set_wcs_offset},
      {"probe_cycle", &d.probe_cycle},
  };
  for (const auto& [key, field] : fields) {
    if (auto it = map.find(std::string(key)); it != map.end()) *field = it->second;
  }
  if (auto it = map.find("emergency_stop"); it != map.end()) d.emergency_stop = it->second;
  return d;
}

GrblDialect GrblDialect::from_entries(std::span<const std::pair<std::string, std::string>> templates,
                                      std::optional<std::vector<std::string>> safety_off_commands) {
  std::map<std::string, std::string> map;
  for (const auto& [key, value] : templates) map.insert_or_assign(key, value);
  GrblDialect d = from_map(map);
  if (safety_off_commands) d.safety_off_commands = std::move(*safety_off_commands);
  return d;
}

expected<std::string, std::string> GrblDialect::format_wcs_offset(std::int64_t p_num, double x, double y,
                                                                  std::optional<double> z) const {
  if (z) {
    return format_template(set_wcs_offset,
                           {{"p_num", Arg::Int(p_num)}, {"x", Arg::Float(x)}, {"y", Arg::Float(y)}, {"z", Arg::Float(*z)}});
  }
  // The controller leaves an axis it is not given alone, which is what "no z" means; a Z word
  // that stayed in would set the offset to some value. Without a value for z, a placeholder that
  // was missed fails to render instead of becoming 0.
  auto tmpl = without_z_word(set_wcs_offset);
  if (!tmpl) return unexpected(std::move(tmpl).error());
  return format_template(*tmpl, {{"p_num", Arg::Int(p_num)}, {"x", Arg::Float(x)}, {"y", Arg::Float(y)}});
}

}  // namespace emberlink::grbl::dialect
