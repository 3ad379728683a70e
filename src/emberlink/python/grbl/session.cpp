// emberlink.grbl.GrblSession: construction, properties, the connection and command methods, and
// the class's table, which joins the rows of session_methods_jobs.cpp and session_methods_ops.cpp.
#include "python/grbl/session.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "grbl/command_text.hpp"
#include "python/bind.hpp"
#include "python/grbl/mock.hpp"
#include "python/grbl/session_object.hpp"
#include "python/grbl/types.hpp"
#include "python/pyutil.hpp"

namespace emberlink::python::grbl::session {
namespace {

using engine::SessionCore;
using events::PyEvents;
using runtime::AnyThreadRef;

// Null until add_grbl_session has created the class. with_transport needs it, and as a static
// method of that class it cannot be reached from Python earlier.
PyTypeObject* session_type = nullptr;

// GrblSession::build: the dialect first, so that a bad mapping leaves nothing behind; then the
// event sink and the core that reports to it.
PyObject* build(PyTypeObject* type, engine::SessionConfig config, PyObject* dialect,
                const std::optional<bind::Object>& event_callback) {
  auto parsed = parse_dialect(dialect);
  if (!parsed) return nullptr;
  auto session = std::make_unique<Session>();
  session->events = PyEvents::create(event_callback ? event_callback->get() : nullptr);
  session->core = SessionCore::create(std::move(config), std::move(*parsed), session->events);
  return object::allocate(type, std::move(session));
}

PyObject* construct(PyTypeObject* type, bind::Dict config, bind::Dict dialect,
                    std::optional<bind::Object> event_callback) {
  // None arrives as a null dict. transport_from_config looks keys up in the mapping without a null
  // check, so null has to be refused here.
  if (config.dict == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "config with a 'port' (serial) or 'host' (telnet) is required");
    return nullptr;
  }
  // Picks the link: "host" wins over "port", so {"host": "mill", "port": "COM3"} gives telnet to
  // mill on port 23, with the serial port unread. The same dict then goes through build_config for
  // the remaining keys.
  auto transport = transport_from_config(config.dict);
  if (!transport) return nullptr;
  auto session_config = build_config(std::move(*transport), config.dict);
  if (!session_config) return nullptr;
  return build(type, std::move(*session_config), dialect.dict, event_callback);
}

PyObject* with_transport(std::shared_ptr<emberlink::grbl::transport::MockInner> transport, bind::Dict config,
                         bind::Dict dialect, std::optional<bind::Object> event_callback) {
  // The link is given, so "host" or "port" in config is not used here, nor warned about, as both
  // are known keys. A null config is accepted: build_config then returns the defaults.
  auto session_config = build_config(engine::MockSpec{std::move(transport)}, config.dict);
  if (!session_config) return nullptr;
  return build(session_type, std::move(*session_config), dialect.dict, event_callback);
}

// Goes into the type's slot as it stands, without a bind wrapper, and therefore calls guarded
// itself. A mock session without a job prints GrblSession(resource_uri=None, job_running=false).
PyObject* Session_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& core = session_of(self).core;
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

emberlink::grbl::types::DeviceState state(const Session& s) { return s.core->state(); }
// The getters here ask the core at each access and keep nothing, so values read one after the
// other need not belong to the same moment.
std::size_t buffer_count(const Session& s) { return s.core->buffer_count(); }
std::size_t rx_buffer_size(const Session& s) { return s.core->rx_buffer_size(); }
std::optional<emberlink::grbl::types::FirmwareInfo> firmware(const Session& s) { return s.core->firmware(); }
engine::Lines pending_commands(const Session& s) { return s.core->pending_commands(); }
bool job_running(const Session& s) { return s.core->is_job_running(); }
std::optional<std::string> resource_uri(const Session& s) { return s.core->resource_uri(); }
std::optional<std::uint64_t> job_failed_line(const Session& s) { return s.core->job_failed_line(); }

// Attribute descriptors point into this array, so it has to live as long as the class. The null
// row ends it; a property added after that row would not be seen.
PyGetSetDef session_getset[] = {
    bind::property<"state", state>("Current snapshot of the device state."),
    bind::property<"buffer_count", buffer_count>(
        "Bytes currently charged to the controller's receive buffer by character counting."),
    bind::property<"rx_buffer_size", rx_buffer_size>(
        "The controller's receive-buffer size in use: 127 until learned from the device or\noverridden."),
    bind::property<"firmware", firmware>(
        "What the controller's build information said about it (a FirmwareInfo, whose str() is\n"
        "its kind: \"grbl\" or \"grblhal\"); None until it was read on this connection."),
    bind::property<"pending_commands", pending_commands>("Commands awaiting their 'ok' acknowledgement."),
    bind::property<"job_running", job_running>("True while a job (`run`, `run_raw`) streams."),
    bind::property<"resource_uri", resource_uri>(
        "`serial://<port>` or `tcp://<host>:<port>`; None for a mock transport."),
    bind::property<"job_failed_line", job_failed_line>(
        "The 0-based index in the job text of the line whose answer failed the last job; None when\nthat job did not fail on a line. Reset when a job starts."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- methods -------------------------------------------------------------------------------

PyObject* update_dialect(const Session& s, bind::Dict dialect) {
  // parse_dialect takes null as a request for the defaults, so without this test
  // update_dialect(None) would silently replace the templates in use.
  if (dialect.dict == nullptr) {  // None: a mapping is required here
    raise_argument_error("dialect", "'NoneType' object cannot be converted to 'PyDict'");
    return nullptr;
  }
  auto parsed = parse_dialect(dialect.dict);
  if (!parsed) return nullptr;  // the previous dialect stays
  // The new dialect is built from this mapping alone and not merged with the one in use: a mapping
  // with only "jog" carries over no other template set earlier.
  s.core->update_dialect(std::move(*parsed));
  Py_RETURN_NONE;
}

// Not a coroutine: the body runs during the Python call itself, on the thread whose event loop is
// wanted. nullopt means an exception is set and the call raises instead of returning a future.
std::optional<bind::Task<void>> connect(Session s) {
  // The loop that receives this session's events: captured once, before any work starts.
  if (s.events->capture_loop() < 0) return std::nullopt;
  return s.core->connect();
}

bind::Task<void> disconnect(Session s) { return s.core->disconnect(); }

// A connect whose caller stops waiting stops connecting: once it has started the link, the link
// is taken down again.
pyfuture::OnCancel disconnects(const Session& s) {
  return {false, [core = s.core] { return core->disconnect(); }};
}

// A command text is refused before anything is queued or sent.
std::optional<std::string> command_line(const Session& s, const std::string& text) {
  auto line = emberlink::grbl::command_text::command_line(text, s.core->firmware_kind());
  if (!line) {
    PyErr_SetString(PyExc_ValueError, ("argument 'command': " + line.error()).c_str());
    return std::nullopt;
  }
  return std::move(*line);
}

// A refusal by enqueue_command is carried as the task's result, so it reaches the caller through
// the future, while a bad text raises at the call. Both parameters are by value because the
// coroutine may resume after its caller's variables are gone.
bind::Task<engine::Result<engine::Lines>> await_queued(
    std::shared_ptr<SessionCore> core, engine::Result<std::shared_ptr<engine::RequestShared>> queued) {
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  co_return co_await core->await_command(std::move(*queued));
}

std::optional<bind::Ordered<engine::Result<engine::Lines>>> execute_command(Session s, std::string command) {
  auto line = command_line(s, command);
  if (!line) return std::nullopt;
  // Queued here, on the caller's thread, so that commands issued one after the other are
  // written in that order: the operations themselves start on either worker, in any order.
  return [core = std::move(s.core), line = std::move(*line)]() mutable {
    // The enqueue has to precede the move of core into await_queued. The lambda gives away both
    // captures, so it can run only once.
    auto queued = core->enqueue_command(std::move(line));
    return await_queued(std::move(core), std::move(queued));
  };
}

std::optional<bind::Task<engine::Result<engine::Lines>>> execute_interactive_command(Session s,
                                                                                      std::string command) {
  auto line = command_line(s, command);
  if (!line) return std::nullopt;
  return s.core->execute_interactive_command(std::move(*line));
}

// --- waiting for the link, async with ---------------------------------------------------------

using ::emberlink::grbl::TransportStatus;
namespace rt = ::emberlink::runtime;

// The TimeoutError of a wait_connected that ran out, with what last went wrong.
pyfuture::Completion not_connected(const Session& s, double timeout) {
  // With timeout 2.5 the text starts "not connected within 2.5s", followed by the last link error
  // or, when none is recorded, by the link's present status in brackets.
  std::string message = fmt::format("not connected within {}s", timeout);
  if (auto error = s.events->last_link_error()) {
    message += ": " + *error;
  } else {
    message += fmt::format(" (the link is {})", emberlink::grbl::transport_status_name(s.events->link_status()));
  }
  return pyfuture::raise_error(PyExc_TimeoutError, std::move(message));
}

pyfuture::Operation wait_until_connected(Session s, double timeout) {
  const auto limit = std::chrono::duration_cast<rt::Clock::duration>(
      std::chrono::duration<double>(timeout > 0 ? timeout : 0.0));
  // One fixed deadline for all rounds of the loop: with 5 seconds, a change at second 3 to
  // something other than Connected leaves 2 seconds, not 5. A timeout of 0 or less gives a
  // deadline already reached, yet a link that is up still succeeds through the first test below.
  const auto deadline = rt::Clock::now() + limit;
  const auto connected = [&] { return s.events->link_status() == TransportStatus::Connected; };
  for (;;) {
    if (connected()) co_return pyfuture::none_result();
    // The waiter is prepared before the second test on purpose. A link that came up between the
    // first test and prepare is caught by the second, and a later change wakes the waiter; testing
    // only before prepare could miss the change and sleep until the deadline.
    auto waiter = s.events->link_changed().prepare();
    if (connected()) co_return pyfuture::none_result();
    if (co_await waiter.wait_until(deadline) == rt::WaitResult::TimedOut) {
      // A link that came up just as the time ran out counts as success.
      if (connected()) co_return pyfuture::none_result();
      co_return not_connected(s, timeout);
    }
  }
}

PyObject* wait_connected(const Session& s, double timeout) {
  // NaN fails every ordering test, so the limit below would let it through; 0 makes it a single
  // check and keeps "nan" out of the error text.
  if (std::isnan(timeout)) timeout = 0;
  if (timeout > 1e9) timeout = 1e9;  // longer than any session lives, and still a time point
  return pyfuture::spawn_future(wait_until_connected(s, timeout), {}, runtime_loop_of(s));
}

// Holds the Python object through self, so it survives until the future resolves even if the
// caller dropped it. The new reference is made in the returned callable and not in the coroutine
// body, because it needs the interpreter lock.
pyfuture::Operation connect_then_self(Session s, AnyThreadRef self) {
  co_await s.core->connect();
  co_return [self = std::move(self)]() mutable -> PyObject* { return self.new_ref(); };
}

// `async with session:` connects on entry (the future resolves to the session) ...
PyObject* Session_aenter(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Session s = session_of(self);
    if (s.events->capture_loop() < 0) return nullptr;
    // The cancel action and the loop are read from s first: s is moved from within the call below,
    // and the order in which arguments are evaluated is not fixed.
    pyfuture::OnCancel on_cancel = disconnects(s);
    const std::size_t loop = runtime_loop_of(s);
    return pyfuture::spawn_future(connect_then_self(std::move(s), AnyThreadRef::borrow(self)), std::move(on_cancel), loop);
  });
}

// ... and disconnects on exit, also when the body raised (the exception is not suppressed).
PyObject* Session_aexit(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Exactly three arguments are required, as the protocol passes them; their values are not
    // used, so the shutdown is the same whether or not the body raised.
    if (!PyArg_UnpackTuple(args, "__aexit__", 3, 3, &type, &value, &tb)) return nullptr;
    Session s = session_of(self);
    return pyfuture::spawn_future(bind::finish(s, s.core->disconnect()), pyfuture::OnCancel::run_to_end(), runtime_loop_of(s));
  });
}

const PyMethodDef session_rows[] = {
    bind::static_method<"with_transport(transport, config=None, dialect=None, event_callback=None)",
                        "Build a session around a [`MockTransport`] (for tests).", with_transport>(),
    bind::method<"update_dialect($self, dialect)", "Swap the dialect command templates at runtime.",
                 update_dialect>(),
    bind::async_method<"connect($self)", "Open the connection and start the background tasks.", connect,
                       disconnects>(),
    bind::async_method<"disconnect($self)", "Stop all background tasks and close the transport.", disconnect,
                       runs_to_end>(),
    bind::method<"wait_connected($self, timeout)",
                 "Wait until the link is up and the handshake is done (`connect()` starts it).\n\n"
                 "Resolves to None; raises TimeoutError naming the last connection error when the\n"
                 "session is not connected within `timeout` seconds.",
                 wait_connected>(),
    {"__aenter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Session_aenter)), METH_NOARGS,
     bind::doc<"__aenter__($self)", "Connect (as `connect()`); resolves to the session.">()},
    {"__aexit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Session_aexit)), METH_VARARGS,
     bind::doc<"__aexit__($self, exc_type, exc_value, traceback, /)",
               "Disconnect (as `disconnect()`); an exception of the body is not suppressed.">()},
    bind::async_method<"execute_command($self, command)",
                       "Queue a command for asynchronous processing and await its\nresponse.", execute_command>(),
    bind::async_method<"execute_interactive_command($self, command)",
                       "Send a command and synchronously await its full response,\n"
                       "blocking any other command from interleaving.",
                       execute_interactive_command>(),
};

constexpr bind::Text kSignature = "GrblSession(config, dialect=None, event_callback=None)";

}  // namespace

// The reference points into the Python object, so it holds only while self lives; code that
// outlasts the call copies the Session instead.
const Session& session_of(PyObject* self) { return object::session_of(self); }

int add_grbl_session(PyObject* module) {
  if (events::ensure_drainer_type() < 0) return -1;
  // Once the class exists, a further call only adds it to the given module. The joined table and
  // the slots are static because method descriptors keep pointing to their rows after the type is
  // built.
  if (session_type == nullptr) {
    static PyMethodDef* methods = bind::join_tables({session_rows, job_methods(), operation_methods()});
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(bind::doc<kSignature,
                                                "A GRBL device session: connection lifecycle, job streaming and "
                                                "interactive commands,\n"
                                                "implemented natively inside emberlink.\n\n"
                                                "All async methods return asyncio futures; events are delivered to\n"
                                                "`event_callback(name, payload)` on the event loop thread.">())},
        {Py_tp_new, reinterpret_cast<void*>(bind::constructor<kSignature, construct>())},
        {Py_tp_repr, reinterpret_cast<void*>(Session_repr)},
        {Py_tp_methods, methods},
        {Py_tp_getset, session_getset},
        {Py_tp_dealloc, reinterpret_cast<void*>(object::dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(object::traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(object::clear)},
        {0, nullptr},
    };
    // Py_TPFLAGS_BASETYPE is absent, so Python code cannot derive from the class, and
    // with_transport can build a session_type object without regard to subclasses.
    // Py_TPFLAGS_HAVE_GC obliges the type to supply the traverse slot above.
    static PyType_Spec spec = {"emberlink.grbl.GrblSession", object::kObjectSize, 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, slots};
    if (type_once(session_type, &spec) == nullptr) return -1;
  }
  return module_add(module, "GrblSession", reinterpret_cast<PyObject*>(session_type));
}

}  // namespace emberlink::python::grbl::session
