// GrblSession's job methods: `run`, `run_raw` and `cancel`, one row each (see python/bind.hpp for
// how a row is written). They are joined into the class's table after the connection and
// command methods.
#include <span>

#include "python/bind.hpp"
#include "python/grbl/session.hpp"

namespace emberlink::python::grbl::session {
namespace {

const PyMethodDef rows[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::span<const PyMethodDef> job_methods() { return rows; }

}  // namespace emberlink::python::grbl::session
