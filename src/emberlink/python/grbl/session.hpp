// emberlink.grbl.GrblSession: the Python face of one controller session, and the conversions of
// its configuration and dialect mappings.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "grbl/dialect.hpp"
#include "grbl/session/config.hpp"
#include "grbl/session/core.hpp"
#include "grbl/session/error.hpp"
#include "python/bind.hpp"
#include "python/grbl/events.hpp"
#include "python/pyfuture.hpp"

namespace emberlink::python::grbl::session {

namespace engine = ::emberlink::grbl::session;

// What a GrblSession object holds: the engine session and the event sink it reports to. The
// receiver of every GrblSession method row; an asynchronous operation takes it by value, so
// that the session outlives the Python object while the operation runs.
struct Session {
  std::shared_ptr<engine::SessionCore> core;
  std::shared_ptr<events::PyEvents> events;
};

// The runtime loop the session lives on: its methods' tasks are spawned there (see bind.hpp).
inline std::size_t runtime_loop_of(const Session& s) { return s.core->loop(); }

// --- conversions (session_config.cpp); lock held; nullopt with a Python exception set --------

// The session configuration from the link selection and an optional dict (null or None: every
// key takes its default). The first conversion error ends the conversion.
std::optional<engine::SessionConfig> build_config(engine::TransportSpec transport, PyObject* mapping);
// The link selection of the GrblSession constructor: "host" (telnet, "tcp_port") or else "port"
// and "baudrate" (serial). `mapping` is a dict.
std::optional<engine::TransportSpec> transport_from_config(PyObject* mapping);
// The value under `key`: nothing when absent; a bool counts as 1.0 or 0.0; otherwise float().
std::optional<std::optional<double>> get_f64(PyObject* mapping, const char* key);
// The value under `key`: nothing when absent; otherwise an integer that fits 64 signed bits.
std::optional<std::optional<std::int64_t>> get_i64(PyObject* mapping, const char* key);
// The dialect from an optional dict: text templates by key, "safety_off_commands" as a list of
// texts; other values are ignored. Null or None gives the defaults.
std::optional<::emberlink::grbl::dialect::GrblDialect> parse_dialect(PyObject* mapping);

// --- errors (session_error.cpp) ---------------------------------------------------------------

// The exception class a SessionError surfaces as: ConnectionError, TimeoutError or RuntimeError.
PyObject* exception_type(const engine::SessionError& error);
// A completion that raises the mapped exception with the error's display text.
pyfuture::Completion raise_session_error(const engine::SessionError& error);

// --- the class (session.cpp) -------------------------------------------------------------------

// Adds the class GrblSession to `module`; -1 with an exception set.
int add_grbl_session(PyObject* module);
// The Session a GrblSession object holds (self must be one).
const Session& session_of(PyObject* self);

// The cancel policy of the methods that stop things (disconnect, cancel, cancel_jog): a caller
// that stops waiting never leaves a stop half done.
inline pyfuture::OnCancel runs_to_end(const Session&) { return pyfuture::OnCancel::run_to_end(); }

// --- method rows in files of their own, joined into the class's table --------------------------
std::span<const PyMethodDef> job_methods();        // session_methods_jobs.cpp
std::span<const PyMethodDef> operation_methods();  // session_methods_ops.cpp

}  // namespace emberlink::python::grbl::session

namespace emberlink::python::bind {

template <>
struct Receiver<grbl::session::Session> {
  static const grbl::session::Session& from(PyObject* self) { return grbl::session::session_of(self); }
};

template <>
struct ErrorMapping<::emberlink::grbl::session::SessionError> {
  static pyfuture::Completion completion(const ::emberlink::grbl::session::SessionError& error) {
    return grbl::session::raise_session_error(error);
  }
};

}  // namespace emberlink::python::bind
