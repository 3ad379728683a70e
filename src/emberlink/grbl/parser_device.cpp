// Telling a Grbl and its name from build information or from whatever a port printed.
#include "grbl/parser.hpp"


#include "grbl/parser_patterns.hpp"
#include "grbl/parser_text.hpp"

namespace emberlink::grbl::parser {
namespace {

// grblHAL's axes in the order it gives them, for an axis count without its letters.
constexpr std::string_view kAxisOrder = "XYZABC";

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::size_t kBannerChars = 80;

std::string_view as_chars(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Calls `visit(line)` for each line at '\n', without one '\r' before it (a final line ending adds
// no empty line), until it returns true. Views into `s`: the output of a port can be megabytes of
// nothing but line ends, and a string per line would cost some fifty times the input.
template <class Visit>
bool for_each_line(std::string_view s, Visit visit) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (visit(line)) return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

// A line worth showing as the device's name: not an answer and not a status report. Line
// noise after a reset often leaves U+FFFD or NUL before the first real character.
bool is_banner(std::string_view trimmed) {
  std::string_view rest = trimmed;
  while (rest.starts_with(kReplacement)) rest.remove_prefix(kReplacement.size());
  while (rest.starts_with('\0')) rest.remove_prefix(1);
  if (rest == "ok" || rest.starts_with("error:")) return false;
  return !(trimmed.starts_with('<') && trimmed.ends_with('>'));
}

// The device name from a machine message, else from the build text of a version line.
// `each_line(visit)` calls visit with every line in order until visit returns true.
template <class EachLine>
std::optional<std::string> named_device(EachLine each_line) {
  std::optional<std::string> name;
  each_line([&](std::string_view line) {
    if (auto msg = parse_msg(line)) {
      std::string key = text::ascii_lower(msg->key);
      // "mechine" is what some firmware builds actually print.
      if (key == "machine" || key == "mechine") name = std::move(msg->value);
    }
    return name.has_value();
  });
  if (name) return name;
  each_line([&](std::string_view line) {
    if (auto ver = parse_ver(line); ver && ver->build) name = std::move(*ver->build);
    return name.has_value();
  });
  return name;
}

}  // namespace

std::string extract_device_name(std::span<const std::string> build_info) {
  auto name = named_device([&](auto visit) {
    for (const std::string& line : build_info)
      if (visit(std::string_view(line))) return;
  });
  return name ? std::move(*name) : std::string(kUnknownDeviceName);
}

std::optional<types::FirmwareInfo> firmware_from_build_info(std::span<const std::string> build_info, bool hal_banner) {
  std::optional<types::FirmwareInfo> info;
  bool hal = hal_banner;
  std::optional<OptInfo> opt;
  std::optional<std::string> axes;
  for (const std::string& raw : build_info) {
    const std::string_view line = text::trim(raw);
    if (auto ver = parse_ver(line); ver && !info) {
      info.emplace();
      info->version = std::move(ver->version);
    } else if (auto o = parse_opt(line); o && !opt) {
      opt = std::move(o);
    } else if (auto a = parse_axes_line(line); a && !axes) {
      axes = std::move(a);
    } else if (is_grblhal_line(line)) {
      hal = true;
    }
  }
  if (!info) return std::nullopt;
  info->kind = hal ? types::FirmwareKind::GrblHal : types::FirmwareKind::Grbl;
  if (opt) {
    info->planner_blocks = opt->planner_blocks;
    info->rx_buffer_size = opt->rx_buffer_size;
  }
  if (axes) {
    info->axes = std::move(*axes);
  } else if (opt && opt->axes && *opt->axes >= 1 && static_cast<std::uint64_t>(*opt->axes) <= kAxisOrder.size()) {
    info->axes = std::string(kAxisOrder.substr(0, static_cast<std::size_t>(*opt->axes)));
  }
  return info;
}

std::optional<std::string> extract_device_name_from_output(std::string_view data) {
  const std::string text = text::decode_utf8_lossy(data);
  auto name = named_device([&](auto visit) { for_each_line(text, visit); });
  if (name && *name != kUnknownDeviceName) return name;
  std::optional<std::string> banner;
  for_each_line(text, [&](std::string_view line) {
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty() || !is_banner(trimmed)) return false;
    banner = std::string(text::first_chars(trimmed, kBannerChars));
    return true;
  });
  return banner;
}

std::optional<std::string> extract_device_name_from_output(std::span<const std::uint8_t> data) {
  return extract_device_name_from_output(as_chars(data));
}

bool is_grbl_output(std::string_view data) {
  return patterns::search(patterns::grbl_discovery_re(), data, nullptr, 0);
}

bool is_grbl_output(std::span<const std::uint8_t> data) { return is_grbl_output(as_chars(data)); }

}  // namespace emberlink::grbl::parser
