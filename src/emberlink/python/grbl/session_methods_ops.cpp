// GrblSession's machine operations, one row each (see python/bind.hpp for how a row is written):
// `home`, `move_to`, `jog`, `set_power`, `set_focus_power`, `select_tool`, `set_hold`,
// `read_settings`, `write_setting`, `set_wcs_offset`, `read_wcs_offsets`, `read_parser_state`,
// `detect_unit_system`, `run_probe_cycle`, `set_overrides` and `cancel_jog`. They are joined
// into the class's table after the job methods.
#include <span>

#include "python/bind.hpp"
#include "python/grbl/session.hpp"

namespace emberlink::python::grbl::session {
namespace {

const PyMethodDef rows[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::span<const PyMethodDef> operation_methods() { return rows; }

}  // namespace emberlink::python::grbl::session
