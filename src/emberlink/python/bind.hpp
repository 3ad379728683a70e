// The binding kit: how every Python face of the module turns Python arguments into engine values,
// engine results into Python objects, and declares its functions and methods as table rows.
//
// Adding a method to a class (GrblSession's jobs and machine operations go in
// python/grbl/session_methods_jobs.cpp and python/grbl/session_methods_ops.cpp):
//
//   1. Write the operation as a free function. Its first parameter is the receiver (for
//      GrblSession: `Session`, by value), then one parameter per Python parameter, in order, of
//      the C++ type the argument arrives as. An asynchronous method returns the engine task:
//
//        bind::Task<engine::Result<void>> set_hold(Session s, bind::Default<bool, true> hold) {
//          return ops::set_hold(*s.core, hold);
//        }
//
//   2. Add its row to the table:
//
//        bind::async_method<"set_hold($self, hold=True)",
//                           "Pause (True) or resume (False) motion.", set_hold>(),
//
//      The first text is the text signature: the method's name and its parameters, the ones
//      with a default after the ones without. The kit takes the names from it (for the keyword
//      list and the argument errors) and checks at compile time that every parameter has a C++
//      parameter, and that each defaulted one has a type that can be absent. The second text is
//      the description; the docstring is "<signature>\n--\n\n<description>".
//
// What the kit does for an asynchronous row: parses the arguments (the interpreter's own errors
// for missing, surplus or unknown ones), converts every one of them first (the first refusal
// raises and nothing runs), calls the operation on the caller's thread, spawns the task it
// returns through the future bridge and, once it ends, converts its `Result<T>`: the value with
// to_py<T>, a SessionError with the session's exception mapping (ErrorMapping below).
//
// Argument types (from_py<T>): std::string, std::string_view (synchronous rows only: borrowed
// from the argument), bool (True/False only), integers of every width (OverflowError when the
// value does not fit), double, std::optional<T> (None, or absent when defaulted, gives nullopt),
// Default<T, value> (absent gives the value; None goes through T), std::vector<T> (a sequence,
// never a str), Bytes, std::map<K, V> (a dict), std::pair / std::tuple (a sequence of exactly
// that many items), Object (the Python object itself, kept: callbacks), Dict (a dict or None,
// borrowed) and the engine value types of python/grbl/types.hpp. Result types (to_py<T>): the
// same plus Lines, maps to dicts, std::array and tuples to tuples, PyObject* as is.
//
// An asynchronous operation returns one of:
//   bind::Task<R>                   the task; R is void, a value, or engine::Result<T>;
//   bind::Ordered<R>                a first step that must run in call order on the caller's
//                                   thread (queueing a command), returning the task;
//   std::optional<either of those>  nullopt when it refused the call with a Python exception set
//                                   (a value check beyond the argument's type), nothing spawned.
// Its parameters must all be values (no references, no string views): the task outlives the
// call and the arguments. The kit keeps a copy of the receiver until the task has ended, so the
// operation may simply return `s.core->something()`.
//
// Other rows: bind::function (module level), bind::method (synchronous; returns void for None,
// a value, or a PyObject* it built), bind::static_method, bind::property (read-only getter),
// bind::constructor (a class's tp_new) and bind::doc (a class's docstring).
//
// A type of its own gets its conversions by specialising `Convert<T>` in this namespace with
//   static std::optional<T> from(PyObject* o, const char* name);  // exception set on nullopt
//   static PyObject* to(const T& value);                          // new reference or nullptr
// and a class its receiver by specialising `Receiver<T>` with `static T& from(PyObject* self)`.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/bind_convert.hpp"
#include "python/bind_signature.hpp"
#include "python/pyfuture.hpp"
#include "python/pyutil.hpp"
#include "python/runtime.hpp"
#include "runtime/task.hpp"

namespace emberlink::python::bind {

// --- receivers and error mappings ------------------------------------------------------------

// How a method row reaches its C++ object from `self`; specialised beside each class.
template <typename T>
struct Receiver;

// How the failure of a `std::expected<T, E>` result surfaces in Python; specialised for the
// session's SessionError (python/grbl/session.hpp).
template <typename E>
struct ErrorMapping;

// What an asynchronous operation returns: the engine's task.
template <typename T = void>
using Task = ::emberlink::runtime::Task<T>;

// The first step of an asynchronous operation that must happen in call order, on the caller's
// thread (for example queueing a command): called once the future exists, returns the task.
template <typename R>
using Ordered = std::move_only_function<::emberlink::runtime::Task<R>()>;

// --- completions -----------------------------------------------------------------------------

template <typename T>
pyfuture::Completion value_completion(T value) {
  return [value = std::move(value)]() -> PyObject* { return Convert<T>::to(value); };
}

template <typename T, typename E>
pyfuture::Completion result_completion(std::expected<T, E> result) {
  if (!result) return ErrorMapping<E>::completion(result.error());
  if constexpr (std::is_void_v<T>) {
    return pyfuture::none_result();
  } else {
    return value_completion<T>(std::move(*result));
  }
}

// Runs `task` and converts what it ends with. `keep` (the row's receiver) lives as long as the
// task, so that an operation may return a task of the engine object's own without the object
// going away when the Python object does.
template <typename Keep, typename R>
pyfuture::Operation finish([[maybe_unused]] Keep keep, ::emberlink::runtime::Task<R> task) {
  if constexpr (std::is_void_v<R>) {
    co_await std::move(task);
    co_return pyfuture::none_result();
  } else if constexpr (detail::IsExpected<R>::value) {
    co_return result_completion(co_await std::move(task));
  } else {
    co_return value_completion<R>(co_await std::move(task));
  }
}

// --- rows --------------------------------------------------------------------------------------

namespace detail {

template <typename F>
struct FnTraits;
template <typename R, typename... A>
struct FnTraits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

template <typename P>
using Value = std::remove_cvref_t<P>;

// Parses (args, kwargs) against the signature with the interpreter's own wording for missing,
// surplus and unknown arguments; `out` gets borrowed references, nullptr for absent ones.
template <typename Sig, std::size_t... I>
bool parse_arguments(PyObject* args, PyObject* kwargs, std::array<PyObject*, Sig::count>& out,
                     std::index_sequence<I...>) {
  return PyArg_ParseTupleAndKeywords(args, kwargs, Sig::format.data(), const_cast<char**>(Sig::keywords.data()),
                                     &out[I]...) != 0;
}

// Every parameter from the raw arguments, in order; the first refusal ends the conversion.
template <typename Sig, typename Params, std::size_t Offset, std::size_t... I>
auto convert_arguments(const std::array<PyObject*, Sig::count>& raw, std::index_sequence<I...>)
    -> std::optional<std::tuple<Value<std::tuple_element_t<I + Offset, Params>>...>> {
  std::tuple<std::optional<Value<std::tuple_element_t<I + Offset, Params>>>...> parts;
  bool ok = ((std::get<I>(parts) = Convert<Value<std::tuple_element_t<I + Offset, Params>>>::from(
                  raw[I], Sig::keywords[I]),
              std::get<I>(parts).has_value()) &&
             ...);
  if (!ok) return std::nullopt;
  return std::tuple<Value<std::tuple_element_t<I + Offset, Params>>...>(std::move(*std::get<I>(parts))...);
}

template <typename Params, std::size_t Offset, std::size_t Required, std::size_t... I>
constexpr bool defaults_can_be_absent(std::index_sequence<I...>) {
  return ((I < Required || IsOptional<Value<std::tuple_element_t<I + Offset, Params>>>::value ||
           IsDefault<Value<std::tuple_element_t<I + Offset, Params>>>::value ||
           std::is_same_v<Value<std::tuple_element_t<I + Offset, Params>>, Dict>) &&
          ...);
}

template <typename Params, std::size_t Offset, std::size_t... I>
constexpr bool all_owned(std::index_sequence<I...>) {
  return ((!std::is_reference_v<std::tuple_element_t<I + Offset, Params>> &&
           !std::is_same_v<Value<std::tuple_element_t<I + Offset, Params>>, std::string_view> &&
           !std::is_same_v<Value<std::tuple_element_t<I + Offset, Params>>, Dict>) &&
          ...);
}

// Checks that the C++ operation fits its signature, converts the arguments and calls `call`
// with them; nullptr with an exception set on a refusal.
template <Text S, auto Fn, bool HasReceiver, typename Call>
PyObject* with_arguments(PyObject* args, PyObject* kwargs, Call&& call) {
  using Sig = Signature<S>;
  using Traits = FnTraits<decltype(Fn)>;
  using Params = typename Traits::args;
  constexpr std::size_t offset = HasReceiver ? 1 : 0;
  static_assert(Sig::valid, "the text signature could not be read");
  static_assert(Sig::has_self == HasReceiver, "a method's signature names $self, a function's does not");
  static_assert(Traits::arity == Sig::count + offset, "one C++ parameter per Python parameter");
  static_assert(defaults_can_be_absent<Params, offset, Sig::required>(std::make_index_sequence<Sig::count>{}),
                "a parameter with a default needs a std::optional, bind::Default or bind::Dict type");
  std::array<PyObject*, Sig::count> raw{};
  if constexpr (Sig::count == 0) {
    (void)args;  // METH_NOARGS: the interpreter has refused arguments already
    (void)kwargs;
  } else {
    if (!parse_arguments<Sig>(args, kwargs, raw, std::make_index_sequence<Sig::count>{})) return nullptr;
  }
  auto converted = convert_arguments<Sig, Params, offset>(raw, std::make_index_sequence<Sig::count>{});
  if (!converted) return nullptr;
  return std::apply(std::forward<Call>(call), std::move(*converted));
}

template <typename R>
PyObject* result_object(R&& value) {
  if constexpr (std::is_same_v<Value<R>, PyObject*>) {
    return value;
  } else {
    return Convert<Value<R>>::to(value);
  }
}

// Calls a synchronous operation and converts what it returns (void gives None).
template <auto Fn, typename... A>
PyObject* call_sync(A&&... a) {
  using R = typename FnTraits<decltype(Fn)>::result;
  if constexpr (std::is_void_v<R>) {
    Fn(std::forward<A>(a)...);
    Py_RETURN_NONE;
  } else {
    return result_object(Fn(std::forward<A>(a)...));
  }
}

// Spawns what an asynchronous operation returned: a task, an Ordered first step, or either in a
// std::optional whose nullopt means "refused, a Python exception is set".
// The runtime loop a receiver's operations run on: a receiver bound to one (a session, found by
// argument-dependent lookup of `runtime_loop_of`) keeps its operations on its own thread.
template <typename Keep>
std::optional<std::size_t> loop_for(const Keep& keep) {
  if constexpr (requires { runtime_loop_of(keep); }) {
    return runtime_loop_of(keep);
  } else {
    return std::nullopt;
  }
}

template <typename Keep, typename R>
PyObject* spawn(Keep keep, R&& started, pyfuture::OnCancel on_cancel) {
  using T = Value<R>;
  if constexpr (IsOptional<T>::value) {
    if (!started) return nullptr;
    return spawn(std::move(keep), std::move(*started), std::move(on_cancel));
  } else if constexpr (IsTask<T>::value) {
    const auto loop = loop_for(keep);
    return pyfuture::spawn_future(finish(std::move(keep), std::move(started)), std::move(on_cancel), loop);
  } else {
    const auto loop = loop_for(keep);
    return pyfuture::spawn_future(
        [keep = std::move(keep), start = std::move(started)]() mutable { return finish(std::move(keep), start()); },
        std::move(on_cancel), loop);
  }
}

template <typename Receiver>
decltype(auto) receiver_of(PyObject* self) {
  return bind::Receiver<Value<Receiver>>::from(self);
}

template <typename F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

template <Text S>
constexpr int call_flags() {
  return Signature<S>::count == 0 ? METH_NOARGS : METH_VARARGS | METH_KEYWORDS;
}

// A no-argument row is METH_NOARGS (the interpreter refuses arguments with its own wording),
// called with (self, nullptr); the others take (self, args, kwargs).
template <PyObject* (*Entry)(PyObject*, PyObject*, PyObject*)>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return Entry(self, nullptr, nullptr);
}

template <Text S, PyObject* (*Entry)(PyObject*, PyObject*, PyObject*)>
PyCFunction entry_for() {
  if constexpr (Signature<S>::count == 0) {
    return &noargs_entry<Entry>;
  } else {
    return as_cfunction(Entry);
  }
}

template <Text S, auto Fn>
PyObject* function_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    return with_arguments<S, Fn, false>(args, kwargs, [](auto&&... a) { return call_sync<Fn>(std::move(a)...); });
  });
}

template <Text S, auto Fn>
PyObject* method_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    using First = std::tuple_element_t<0, typename FnTraits<decltype(Fn)>::args>;
    return with_arguments<S, Fn, true>(
        args, kwargs, [self](auto&&... a) { return call_sync<Fn>(receiver_of<First>(self), std::move(a)...); });
  });
}

template <Text S, auto Fn, auto Cancel>
PyObject* async_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    using Params = typename FnTraits<decltype(Fn)>::args;
    using First = std::tuple_element_t<0, Params>;
    static_assert(all_owned<Params, 0>(std::make_index_sequence<std::tuple_size_v<Params>>{}),
                  "an asynchronous operation takes its receiver and arguments by value");
    return with_arguments<S, Fn, true>(args, kwargs, [self](auto&&... a) {
      Value<First> receiver = receiver_of<First>(self);
      pyfuture::OnCancel on_cancel;
      if constexpr (!std::is_same_v<decltype(Cancel), std::nullptr_t>) on_cancel = Cancel(receiver);
      auto started = Fn(receiver, std::move(a)...);
      return spawn(std::move(receiver), std::move(started), std::move(on_cancel));
    });
  });
}

template <Text S, auto Fn>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    using Params = typename FnTraits<decltype(Fn)>::args;
    using Sig = Signature<S>;
    static_assert(std::tuple_size_v<Params> == Sig::count + 1, "a constructor takes the type, then the parameters");
    std::array<PyObject*, Sig::count> raw{};
    // Always parsed, so that MockTransport(1) gets the interpreter's own refusal.
    if (!parse_arguments<Sig>(args, kwargs, raw, std::make_index_sequence<Sig::count>{})) return nullptr;
    auto converted = convert_arguments<Sig, Params, 1>(raw, std::make_index_sequence<Sig::count>{});
    if (!converted) return nullptr;
    return std::apply([type](auto&&... a) { return Fn(type, std::move(a)...); }, std::move(*converted));
  });
}

template <Text S, auto Get>
PyObject* getter_entry(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    using First = std::tuple_element_t<0, typename FnTraits<decltype(Get)>::args>;
    return call_sync<Get>(receiver_of<First>(self));
  });
}

}  // namespace detail

namespace detail {
template <Text S, Text D, PyObject* (*Entry)(PyObject*, PyObject*, PyObject*), int Extra = 0>
PyMethodDef row() {
  return {Signature<S>::names.data(), entry_for<S, Entry>(), call_flags<S>() | Extra, DocString<S, D>::text.data()};
}
}  // namespace detail

// A module-level function: `Fn(params...)`.
template <Text S, Text D, auto Fn>
PyMethodDef function() {
  return detail::row<S, D, &detail::function_entry<S, Fn>>();
}

// A synchronous method: `Fn(receiver, params...)`.
template <Text S, Text D, auto Fn>
PyMethodDef method() {
  return detail::row<S, D, &detail::method_entry<S, Fn>>();
}

// An asynchronous method: `Fn(receiver, params...)` returns the engine task (see the note).
// Cancelling its future aborts the operation, unless `Cancel(receiver)` gives another
// pyfuture::OnCancel (a job cancels itself, a connect disconnects, a disconnect runs to its end).
template <Text S, Text D, auto Fn, auto Cancel = nullptr>
PyMethodDef async_method() {
  return detail::row<S, D, &detail::async_entry<S, Fn, Cancel>>();
}

// A static method (no $self in the signature): `Fn(params...)`.
template <Text S, Text D, auto Fn>
PyMethodDef static_method() {
  return detail::row<S, D, &detail::function_entry<S, Fn>, METH_STATIC>();
}

// The tp_new slot of a class whose text signature is S: `Fn(type, params...)` returns the new
// object (or nullptr with an exception set).
template <Text S, auto Fn>
newfunc constructor() {
  return &detail::constructor_entry<S, Fn>;
}

// The docstring of a callable: "<signature>\n--\n\n<description>".
template <Text S, Text D>
const char* doc() {
  return DocString<S, D>::text.data();
}

// A read-only property `Name` whose value is `Get(receiver)`; assigning and deleting are refused
// like every property of the module.
template <Text Name, auto Get>
PyGetSetDef property(const char* doc = nullptr) {
  return {Name.chars, &detail::getter_entry<Name, Get>, read_only_property, doc, const_cast<char*>(Name.chars)};
}

// The rows of several tables (each may end with a null sentinel, which is dropped) as one
// null-terminated table that lives for the rest of the process, as type objects need.
PyMethodDef* join_tables(std::initializer_list<std::span<const PyMethodDef>> tables);

}  // namespace emberlink::python::bind
