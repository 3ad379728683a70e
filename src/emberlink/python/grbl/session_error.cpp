#include "python/grbl/session.hpp"

namespace emberlink::python::grbl::session {

PyObject* exception_type(const engine::SessionError& error) {
  using Kind = engine::SessionError::Kind;
  switch (error.kind) {
    case Kind::Connection:
    case Kind::BufferStall: return PyExc_ConnectionError;
    case Kind::Timeout: return PyExc_TimeoutError;
    case Kind::Argument: return PyExc_ValueError;
    case Kind::Device:
    case Kind::Other: break;
  }
  return PyExc_RuntimeError;
}

// The display text is the message the table asks for: the message itself, "operation timed
// out", or "buffer stall: {}".
pyfuture::Completion raise_session_error(const engine::SessionError& error) {
  return pyfuture::raise_error(exception_type(error), error.display());
}

}  // namespace emberlink::python::grbl::session
