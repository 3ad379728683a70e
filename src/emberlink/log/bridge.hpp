// The process's log sink: one text line per record to standard error or an append-mode file,
// under a target filter that can be replaced at any time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace emberlink::log {

// A destination other than a file or standard error: gets every record that passes the filter,
// under the sink's lock (so it must only hand the record over, never block or log itself).
using RecordConsumer = void (*)(Level level, std::string_view target, std::string_view message);

// Compiles `filter_text` (warnings for rejected parts go to standard error as
// "warning: {}, ignoring it"), opens `path` for appending when given (falling back to standard
// error when it cannot be opened), installs the sink on first use and swaps in the new state
// atomically: a record is written entirely to the old or entirely to the new destination. With a
// `consumer` the records go to it instead (`path` is then not used).
void configure_bridge(std::string_view filter_text, const std::optional<std::string>& path,
                      RecordConsumer consumer = nullptr);

// "[{time} {LEVEL:<5} {target}] {message}\n" with the time as YYYY-MM-DDTHH:MM:SS.mmmZ (UTC).
std::string format_line(std::string_view level, std::string_view target, std::string_view message);

}  // namespace emberlink::log
