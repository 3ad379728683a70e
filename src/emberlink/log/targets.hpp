// Log targets: the emitting module's path, so that filters can select a layer.
#pragma once

#include <string_view>

namespace emberlink::log::targets {
inline constexpr std::string_view session = "emberlink::grbl::session";
inline constexpr std::string_view flow = "emberlink::grbl::flow";
inline constexpr std::string_view serial = "emberlink::grbl::transport::serial";
inline constexpr std::string_view telnet = "emberlink::grbl::transport::telnet";
inline constexpr std::string_view mock = "emberlink::grbl::transport::mock";
inline constexpr std::string_view runtime = "emberlink::runtime";
inline constexpr std::string_view events = "emberlink::python::events";
inline constexpr std::string_view python_runtime = "emberlink::python::runtime";
}  // namespace emberlink::log::targets
