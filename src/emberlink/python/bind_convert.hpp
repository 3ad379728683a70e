// The value conversions of the binding kit (python/bind.hpp): from_py<T> turns a Python
// argument into T or raises the module's argument error naming the parameter, to_py<T> builds a
// fresh Python object from T. A type of its own gets both by specialising Convert<T>.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/pyutil.hpp"
#include "python/runtime.hpp"
#include "runtime/task.hpp"

namespace emberlink::python::bind {

// --- value conversions -----------------------------------------------------------------------

template <typename T>
struct Convert;  // specialised per type; see the note at the top

template <typename T>
std::optional<T> from_py(PyObject* o, const char* name) {
  return Convert<T>::from(o, name);
}
template <typename T>
PyObject* to_py(const T& value) {
  return Convert<T>::to(value);
}

// A parameter with a fixed default: absent gives `Value`, anything else converts as T.
// `Value` is a literal: a bool, an integer, a float or a Text ("G54").
template <typename T, auto Value>
struct Default {
  T value;
  operator const T&() const& { return value; }
  operator T&&() && { return std::move(value); }
  static T fallback() {
    if constexpr (requires { Value.view(); }) {
      return T(Value.view());
    } else {
      return T(Value);
    }
  }
};

// The Python object itself, owned; may be dropped on any thread (it is then released on an
// interpreter thread). Used for callbacks that the engine keeps.
using Object = runtime::AnyThreadRef;

// A dict argument that may be None: borrowed for the call, nullptr for None.
struct Dict {
  PyObject* dict = nullptr;
};

using Bytes = std::vector<std::uint8_t>;

// A dict taken as its (key, value) pairs in no particular order, for maps too large to build a
// std::map of on the loop thread (a job's op map can hold a million entries).
template <typename K, typename V>
struct DictItems {
  std::vector<std::pair<K, V>> items;
};

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsDefault : std::false_type {};
template <typename T, auto V>
struct IsDefault<Default<T, V>> : std::true_type {};
template <typename T>
struct IsExpected : std::false_type {};
template <typename T, typename E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
template <typename T>
struct IsTask : std::false_type {};
template <typename T>
struct IsTask<::emberlink::runtime::Task<T>> : std::true_type {};

// The argument error for a sequence whose length is not `size`.
void raise_wrong_length(PyObject* o, const char* name, std::size_t size);

template <typename T>
PyObject* list_of(const std::vector<T>& items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = Convert<T>::to(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

template <typename... T, std::size_t... I>
PyObject* tuple_of(const std::tuple<T...>& values, std::index_sequence<I...>) {
  PyRef items[] = {PyRef::steal(Convert<std::remove_cvref_t<T>>::to(std::get<I>(values)))...};
  for (const PyRef& item : items) {
    if (!item) return nullptr;
  }
  PyRef tuple = PyRef::steal(PyTuple_New(sizeof...(T)));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < sizeof...(T); ++i) {
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());  // steals
  }
  return tuple.release();
}

// Converts the items of a sequence of exactly sizeof...(T) items, each under `name`.
template <typename... T, std::size_t... I>
std::optional<std::tuple<T...>> tuple_from(PyObject* o, const char* name, std::index_sequence<I...>) {
  if (!check_sequence(o, name)) return std::nullopt;
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return std::nullopt;
  if (static_cast<std::size_t>(n) != sizeof...(T)) {
    raise_wrong_length(o, name, sizeof...(T));
    return std::nullopt;
  }
  std::tuple<std::optional<T>...> parts;
  bool ok = ([&] {
    PyRef item = PyRef::steal(PySequence_GetItem(o, static_cast<Py_ssize_t>(I)));
    if (!item) return false;
    std::get<I>(parts) = Convert<T>::from(item.get(), name);
    return std::get<I>(parts).has_value();
  }() && ...);
  if (!ok) return std::nullopt;
  return std::tuple<T...>(std::move(*std::get<I>(parts))...);
}
}  // namespace detail

template <>
struct Convert<std::string_view> {
  static std::optional<std::string_view> from(PyObject* o, const char* name) { return arg_text(o, name); }
  static PyObject* to(std::string_view s) { return python::to_py(s); }
};

template <>
struct Convert<std::string> {
  static std::optional<std::string> from(PyObject* o, const char* name) {
    auto text = arg_text(o, name);
    if (!text) return std::nullopt;
    return std::string(*text);
  }
  static PyObject* to(const std::string& s) { return python::to_py(std::string_view(s)); }
};

template <>
struct Convert<bool> {
  static std::optional<bool> from(PyObject* o, const char* name) { return arg_bool(o, name); }
  static PyObject* to(bool b) { return python::to_py(b); }
};

template <>
struct Convert<double> {
  static std::optional<double> from(PyObject* o, const char* name) { return arg_f64(o, name); }
  static PyObject* to(double v) { return python::to_py(v); }
};

// Every integer width: Python ints and objects with __index__; OverflowError when out of range.
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Convert<T> {
  static std::optional<T> from(PyObject* o, const char* name) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::uint64_t)) {
      auto v = arg_u64(o, name);
      if (!v) return std::nullopt;
      if (*v > std::numeric_limits<T>::max()) return overflow(name);
      return static_cast<T>(*v);
    } else {
      // Narrower widths go through a signed 64-bit value; an int beyond 64 bits is refused by
      // that conversion, naming the argument too.
      auto v = arg_i64(o, name);
      if (!v) return std::nullopt;
      if (std::cmp_less(*v, std::numeric_limits<T>::min()) || std::cmp_greater(*v, std::numeric_limits<T>::max())) {
        return overflow(name);
      }
      return static_cast<T>(*v);
    }
  }
  static PyObject* to(T v) {
    if constexpr (std::is_unsigned_v<T>) {
      return PyLong_FromUnsignedLongLong(v);
    } else {
      return PyLong_FromLongLong(v);
    }
  }

 private:
  static std::optional<T> overflow(const char* name) {
    raise_overflow(name);
    return std::nullopt;
  }
};

template <typename T>
struct Convert<std::optional<T>> {
  static std::optional<std::optional<T>> from(PyObject* o, const char* name) {
    if (o == nullptr || o == Py_None) return std::optional<T>{};
    auto v = Convert<T>::from(o, name);
    if (!v) return std::nullopt;
    return std::optional<T>{std::move(*v)};
  }
  static PyObject* to(const std::optional<T>& v) {
    if (!v) Py_RETURN_NONE;
    return Convert<T>::to(*v);
  }
};

template <typename T, auto V>
struct Convert<Default<T, V>> {
  static std::optional<Default<T, V>> from(PyObject* o, const char* name) {
    if (o == nullptr) return Default<T, V>{Default<T, V>::fallback()};
    auto v = Convert<T>::from(o, name);
    if (!v) return std::nullopt;
    return Default<T, V>{std::move(*v)};
  }
};

// A sequence other than str, element by element, every element reported under the parameter.
template <typename T>
struct Convert<std::vector<T>> {
  static std::optional<std::vector<T>> from(PyObject* o, const char* name) {
    return convert_sequence<T>(o, name, [name](PyObject* item) { return Convert<T>::from(item, name); });
  }
  static PyObject* to(const std::vector<T>& v) { return detail::list_of(v); }
};

// bytes, bytearray or a sequence of integers in 0..255; returned as bytes.
template <>
struct Convert<Bytes> {
  static std::optional<Bytes> from(PyObject* o, const char* name) {
    if (PyBytes_Check(o)) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(o, &data, &size) < 0) return std::nullopt;
      return Bytes(data, data + size);
    }
    if (PyByteArray_Check(o)) {
      const char* data = PyByteArray_AsString(o);
      return Bytes(data, data + PyByteArray_Size(o));
    }
    // A str is refused by the sequence check.
    return convert_sequence<std::uint8_t>(o, name,
                                          [name](PyObject* item) { return Convert<std::uint8_t>::from(item, name); });
  }
  static PyObject* to(const Bytes& b) {
    return to_py_bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

template <typename... T>
struct Convert<std::tuple<T...>> {
  static std::optional<std::tuple<T...>> from(PyObject* o, const char* name) {
    return detail::tuple_from<T...>(o, name, std::index_sequence_for<T...>{});
  }
  static PyObject* to(const std::tuple<T...>& v) { return detail::tuple_of(v, std::index_sequence_for<T...>{}); }
};

template <typename A, typename B>
struct Convert<std::pair<A, B>> {
  static std::optional<std::pair<A, B>> from(PyObject* o, const char* name) {
    auto t = Convert<std::tuple<A, B>>::from(o, name);
    if (!t) return std::nullopt;
    return std::pair<A, B>(std::move(std::get<0>(*t)), std::move(std::get<1>(*t)));
  }
  static PyObject* to(const std::pair<A, B>& v) { return Convert<std::tuple<A, B>>::to(std::tuple<A, B>(v.first, v.second)); }
};

template <typename T, std::size_t N>
struct Convert<std::array<T, N>> {
  static PyObject* to(const std::array<T, N>& v) {
    return std::apply([](const auto&... items) { return Convert<std::tuple<std::remove_cvref_t<decltype(items)>...>>::to(std::tuple(items...)); }, v);
  }
};

// A dict (subclasses too), keys and values converted under the parameter's name.
template <typename K, typename V>
struct Convert<std::map<K, V>> {
  static std::optional<std::map<K, V>> from(PyObject* o, const char* name) {
    if (!PyDict_Check(o)) {
      raise_argument_error(name, "'" + type_name_of(o) + "' object cannot be converted to 'PyDict'");
      return std::nullopt;
    }
    // A snapshot of the items: converting a key or value can run Python code that changes the dict.
    PyRef items = PyRef::steal(PyDict_Items(o));
    if (!items) return std::nullopt;
    std::map<K, V> out;
    for (Py_ssize_t i = 0, n = PyList_Size(items.get()); i < n; ++i) {
      PyObject* item = PyList_GetItem(items.get(), i);  // borrowed 2-tuple
      auto k = Convert<K>::from(PyTuple_GetItem(item, 0), name);
      if (!k) return std::nullopt;
      auto v = Convert<V>::from(PyTuple_GetItem(item, 1), name);
      if (!v) return std::nullopt;
      out.insert_or_assign(std::move(*k), std::move(*v));
    }
    return out;
  }
  static PyObject* to(const std::map<K, V>& m) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : m) {
      PyRef k = PyRef::steal(Convert<K>::to(key));
      PyRef v = PyRef::steal(k ? Convert<V>::to(value) : nullptr);
      if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return dict.release();
  }
};

// The same rules as std::map, without the tree: a dict of plain ints (the usual op map) is read
// in place, since converting an exact int runs no Python code that could change the dict under
// the iteration. Anything else takes the snapshot path of std::map.
template <typename K, typename V>
struct Convert<DictItems<K, V>> {
  static std::optional<DictItems<K, V>> from(PyObject* o, const char* name) {
    if (!PyDict_Check(o)) return via_map(o, name);
    DictItems<K, V> out;
    out.items.reserve(static_cast<std::size_t>(PyDict_Size(o)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (!PyLong_CheckExact(key) || !PyLong_CheckExact(value)) return via_map(o, name);
      auto k = Convert<K>::from(key, name);
      if (!k) return std::nullopt;
      auto v = Convert<V>::from(value, name);
      if (!v) return std::nullopt;
      out.items.emplace_back(std::move(*k), std::move(*v));
    }
    return out;
  }

 private:
  static std::optional<DictItems<K, V>> via_map(PyObject* o, const char* name) {
    auto m = Convert<std::map<K, V>>::from(o, name);
    if (!m) return std::nullopt;
    return DictItems<K, V>{{m->begin(), m->end()}};
  }
};

template <>
struct Convert<Object> {
  static std::optional<Object> from(PyObject* o, const char*) { return Object::borrow(o); }
};

template <>
struct Convert<Dict> {
  static std::optional<Dict> from(PyObject* o, const char* name) {
    if (o == nullptr || o == Py_None) return Dict{};
    if (PyDict_Check(o)) return Dict{o};
    raise_argument_error(name, "'" + type_name_of(o) + "' object cannot be converted to 'PyDict'");
    return std::nullopt;
  }
};

// An object already built (a new reference, or nullptr with an exception set).
template <>
struct Convert<PyObject*> {
  static PyObject* to(PyObject* o) { return o; }
};

}  // namespace emberlink::python::bind
