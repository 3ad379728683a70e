// What the queued operations share: the checks every command passes before anything is sent,
// and the runner that sends an operation's commands one after the other. Not part of the API.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grbl/dialect.hpp"
#include "grbl/session/internal.hpp"
#include "grbl/session/ops/ops.hpp"

namespace emberlink::grbl::session::ops {
// The session's parts, as the operations reach them (ops::detail has a namespace of that name too).
using session::detail::Parts;
}  // namespace emberlink::grbl::session::ops

namespace emberlink::grbl::session::ops::detail {

using Steps = CommandPlan;

// Other(reason) when `text`, which goes into a command unrendered, is not plain command text:
// `what` names it ("active_wcs", "key", ...).
std::optional<SessionError> text_fault(std::string_view what, std::string_view text);
// Other(reason) when a finished command is not one plain line (a template may hold a line
// break or a realtime character of its own).
std::optional<SessionError> command_fault(std::string_view command);
// Argument naming `argument` when the controller would not take `command` as one line: more
// characters kept than its line holds, by its `rule`. An empty `argument` gives Other: a
// template sent unchanged is too long by itself.
std::optional<SessionError> length_fault(const command_text::LineRule& rule, std::string_view argument,
                                         std::string_view command);
// A rendered template, or Other with the renderer's text.
Result<std::string> rendered(std::string_view tmpl, std::initializer_list<dialect::NamedArg> args);

// Argument naming `argument` unless `axis` is one axis letter GRBL or grblHAL knows, either case.
std::optional<SessionError> axis_fault(std::string_view argument, std::string_view axis);
// Argument naming `argument` unless `wcs` names one of the work coordinate systems G54 to G59,
// G59.1 to G59.3 ("g" in either case).
std::optional<SessionError> wcs_fault(std::string_view argument, std::string_view wcs);

// A task that fails with `error` (the error of a plan that never sends anything).
Task failed(SessionError error);
// A task that succeeds at once (an operation with nothing to send).
Task done();

// The axis text as the controller's axis word: upper-cased the way full Unicode upper-casing
// does it ("x" -> "X", "ß" -> "SS"); characters whose upper case is not ASCII are kept, so the
// command check refuses them.
std::string axis_upper(std::string_view axis);

}  // namespace emberlink::grbl::session::ops::detail
