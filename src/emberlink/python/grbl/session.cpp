// emberlink.grbl.GrblSession.
#include "python/grbl/session.hpp"

#include <memory>
#include <string>
#include <utility>

#include "grbl/command_text.hpp"
#include "grbl/session/core.hpp"
#include "python/events.hpp"
#include "python/grbl/mock.hpp"
#include "python/grbl/types.hpp"
#include "python/pyfuture.hpp"
#include "python/pyutil.hpp"

namespace emberlink::python::grbl::session {
namespace {

using engine::SessionCore;
using events::PyEvents;
using pyfuture::Completion;
using pyfuture::Operation;

constexpr const char* kClassDoc =
    "GrblSession(config, dialect=None, event_callback=None)\n--\n\n"
    "A GRBL device session: connection lifecycle, job streaming and interactive commands,\n"
    "implemented natively inside emberlink.\n\n"
    "All async methods return asyncio futures; events are delivered to\n"
    "`event_callback(name, payload)` on the event loop thread.";

// Everything a session object holds: two shared references, never replaced.
struct Parts {
  std::shared_ptr<SessionCore> core;
  std::shared_ptr<PyEvents> events;
};

struct SessionObject {
  PyObject_HEAD
  Parts* parts;
};

PyTypeObject* session_type = nullptr;

Parts& parts_of(PyObject* self) { return *reinterpret_cast<SessionObject*>(self)->parts; }
const std::shared_ptr<SessionCore>& core_of(PyObject* self) { return parts_of(self).core; }

// nullptr or None, or a dict (subclasses too); otherwise the argument TypeError.
bool check_optional_dict(PyObject* o, const char* name) {
  if (o == nullptr || o == Py_None || PyDict_Check(o)) return true;
  raise_argument_error(name, "'" + type_name_of(o) + "' object cannot be converted to 'PyDict'");
  return false;
}

// GrblSession::build: the dialect first, so that a bad mapping leaves nothing behind; then the
// event sink and the core that reports to it.
PyObject* build(PyTypeObject* type, engine::SessionConfig config, PyObject* dialect, PyObject* event_callback) {
  auto parsed = parse_dialect(dialect);
  if (!parsed) return nullptr;
  auto parts = std::make_unique<Parts>();
  parts->events = PyEvents::create(event_callback);
  parts->core = SessionCore::create(std::move(config), std::move(*parsed), parts->events);
  auto tp_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<SessionObject*>(self)->parts = parts.release();
  return self;
}

PyObject* Session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"config", "dialect", "event_callback", nullptr};
    PyObject *config = nullptr, *dialect = Py_None, *event_callback = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:GrblSession", const_cast<char**>(kwlist), &config,
                                     &dialect, &event_callback)) {
      return nullptr;
    }
    if (!check_optional_dict(config, "config") || !check_optional_dict(dialect, "dialect")) return nullptr;
    if (config == Py_None) {
      PyErr_SetString(PyExc_RuntimeError, "config with a 'port' (serial) or 'host' (telnet) is required");
      return nullptr;
    }
    auto transport = transport_from_config(config);
    if (!transport) return nullptr;
    auto session_config = build_config(std::move(*transport), config);
    if (!session_config) return nullptr;
    return build(type, std::move(*session_config), dialect, event_callback);
  });
}

PyObject* Session_with_transport(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"transport", "config", "dialect", "event_callback", nullptr};
    PyObject *transport = nullptr, *config = Py_None, *dialect = Py_None, *event_callback = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:with_transport", const_cast<char**>(kwlist), &transport,
                                     &config, &dialect, &event_callback)) {
      return nullptr;
    }
    auto inner = mock::mock_inner_of(transport, "transport");
    if (!inner) return nullptr;
    if (!check_optional_dict(config, "config") || !check_optional_dict(dialect, "dialect")) return nullptr;
    auto session_config = build_config(engine::MockSpec{std::move(inner)}, config);
    if (!session_config) return nullptr;
    return build(session_type, std::move(*session_config), dialect, event_callback);
  });
}

void Session_dealloc(PyObject* self) {
  // Releasing the object does not disconnect: running tasks keep their own core reference.
  delete reinterpret_cast<SessionObject*>(self)->parts;
  PyTypeObject* type = Py_TYPE(self);
  auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  tp_free(self);
  Py_DECREF(type);
}

PyObject* Session_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& core = core_of(self);
    auto uri = core->resource_uri();
    std::string text = "GrblSession(resource_uri=";
    text += uri ? "Some(" + debug_quote(*uri) + ")" : std::string("None");
    text += ", job_running=";
    text += core->is_job_running() ? "true" : "false";
    text += ")";
    return to_py(std::string_view(text));
  });
}

// --- properties ----------------------------------------------------------------------------

PyObject* Session_get_state(PyObject* self, void*) {
  return guarded([&] { return types::wrap_state(core_of(self)->state()); });
}
PyObject* Session_get_buffer_count(PyObject* self, void*) {
  return guarded([&] { return PyLong_FromSize_t(core_of(self)->buffer_count()); });
}
PyObject* Session_get_rx_buffer_size(PyObject* self, void*) {
  return guarded([&] { return PyLong_FromSize_t(core_of(self)->rx_buffer_size()); });
}
PyObject* Session_get_pending_commands(PyObject* self, void*) {
  return guarded([&] { return to_py_list(core_of(self)->pending_commands()); });
}
PyObject* Session_get_job_running(PyObject* self, void*) {
  return guarded([&] { return to_py(core_of(self)->is_job_running()); });
}
PyObject* Session_get_resource_uri(PyObject* self, void*) {
  return guarded([&] { return to_py_opt(core_of(self)->resource_uri()); });
}

// The closure of each property is its name, for the refusal of an assignment.
PyGetSetDef session_getset[] = {
    {"state", Session_get_state, read_only_property, "Current snapshot of the device state.",
     const_cast<char*>("state")},
    {"buffer_count", Session_get_buffer_count, read_only_property, nullptr, const_cast<char*>("buffer_count")},
    {"rx_buffer_size", Session_get_rx_buffer_size, read_only_property, nullptr, const_cast<char*>("rx_buffer_size")},
    {"pending_commands", Session_get_pending_commands, read_only_property,
     "Commands awaiting their 'ok' acknowledgement.", const_cast<char*>("pending_commands")},
    {"job_running", Session_get_job_running, read_only_property, nullptr, const_cast<char*>("job_running")},
    {"resource_uri", Session_get_resource_uri, read_only_property, nullptr, const_cast<char*>("resource_uri")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- methods -------------------------------------------------------------------------------

PyObject* Session_update_dialect(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"dialect", nullptr};
    PyObject* dialect = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:update_dialect", const_cast<char**>(kwlist), &dialect)) {
      return nullptr;
    }
    if (!PyDict_Check(dialect)) {
      raise_argument_error("dialect", "'" + type_name_of(dialect) + "' object cannot be converted to 'PyDict'");
      return nullptr;
    }
    auto parsed = parse_dialect(dialect);
    if (!parsed) return nullptr;  // the previous dialect stays
    core_of(self)->update_dialect(std::move(*parsed));
    Py_RETURN_NONE;
  });
}

Operation connect_operation(std::shared_ptr<SessionCore> core) {
  co_await core->connect();
  co_return pyfuture::none_result();
}

Operation disconnect_operation(std::shared_ptr<SessionCore> core) {
  co_await core->disconnect();
  co_return pyfuture::none_result();
}

Completion lines_result(engine::Result<engine::Lines> result) {
  if (!result) return raise_session_error(result.error());
  return [lines = std::move(*result)] { return to_py_list(lines); };
}

Operation queued_reply_operation(std::shared_ptr<SessionCore> core,
                                 engine::Result<std::shared_ptr<engine::RequestShared>> queued) {
  if (!queued) co_return raise_session_error(queued.error());
  co_return lines_result(co_await core->await_command(std::move(*queued)));
}

Operation interactive_operation(std::shared_ptr<SessionCore> core, std::string command) {
  co_return lines_result(co_await core->execute_interactive_command(std::move(command)));
}

PyObject* Session_connect(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // The loop that receives this session's events: captured once, before any work starts.
    if (parts_of(self).events->capture_loop() < 0) return nullptr;
    return pyfuture::spawn_future(connect_operation(core_of(self)));
  });
}

PyObject* Session_disconnect(PyObject* self, PyObject*) {
  return guarded([&] { return pyfuture::spawn_future(disconnect_operation(core_of(self))); });
}

std::optional<std::string> command_argument(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* kwlist[] = {"command", nullptr};
  PyObject* command = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &command)) return std::nullopt;
  auto text = arg_str(command, "command");
  if (!text) return std::nullopt;
  auto line = emberlink::grbl::command_text::command_line(*text);  // refused before anything is sent
  if (!line) {
    PyErr_SetString(PyExc_ValueError, ("argument 'command': " + line.error()).c_str());
    return std::nullopt;
  }
  return std::move(*line);
}

PyObject* Session_execute_command(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto text = command_argument(args, kwargs, "O:execute_command");
    if (!text) return nullptr;
    // Queued here, on the caller's thread, so that commands issued one after the other are
    // written in that order: the operations themselves start on either worker, in any order.
    return pyfuture::spawn_future([core = core_of(self), text = std::move(*text)]() mutable {
      auto queued = core->enqueue_command(std::move(text));
      return queued_reply_operation(std::move(core), std::move(queued));
    });
  });
}

PyObject* Session_execute_interactive_command(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto text = command_argument(args, kwargs, "O:execute_interactive_command");
    if (!text) return nullptr;
    return pyfuture::spawn_future(interactive_operation(core_of(self), std::move(*text)));
  });
}

PyMethodDef session_methods[] = {
    {"with_transport", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(Session_with_transport)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "with_transport(transport, config=None, dialect=None, event_callback=None)\n--\n\n"
     "Build a session around a [`MockTransport`] (for tests)."},
    {"update_dialect", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(Session_update_dialect)),
     METH_VARARGS | METH_KEYWORDS,
     "update_dialect($self, dialect)\n--\n\nSwap the dialect command templates at runtime."},
    {"connect", Session_connect, METH_NOARGS,
     "connect($self)\n--\n\nOpen the connection and start the background tasks."},
    {"disconnect", Session_disconnect, METH_NOARGS,
     "disconnect($self)\n--\n\nStop all background tasks and close the transport."},
    {"execute_command", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(Session_execute_command)),
     METH_VARARGS | METH_KEYWORDS,
     "execute_command($self, command)\n--\n\nQueue a command for asynchronous processing and await its\nresponse."},
    {"execute_interactive_command",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(Session_execute_interactive_command)),
     METH_VARARGS | METH_KEYWORDS,
     "execute_interactive_command($self, command)\n--\n\n"
     "Send a command and synchronously await its full response,\nblocking any other command from interleaving."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot session_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(Session_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Session_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Session_repr)},
    {Py_tp_methods, session_methods},
    {Py_tp_getset, session_getset},
    {0, nullptr},
};

PyType_Spec session_spec = {"emberlink.grbl.GrblSession", sizeof(SessionObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, session_slots};

}  // namespace

int add_grbl_session(PyObject* module) {
  if (events::ensure_drainer_type() < 0) return -1;
  PyTypeObject* type = type_once(session_type, &session_spec);
  if (type == nullptr) return -1;
  return module_add(module, "GrblSession", reinterpret_cast<PyObject*>(type));
}

}  // namespace emberlink::python::grbl::session
