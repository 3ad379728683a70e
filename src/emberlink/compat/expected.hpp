// `emberlink::expected` / `emberlink::unexpected`: std::expected where the toolchain has it.
//
// The fuzz build compiles the engine with clang 14 against libstdc++ 12, whose <expected> is
// empty there (it needs __cpp_concepts >= 202002L, which clang 14 does not claim; forcing the
// macro does not help because clang 14 lacks conditionally trivial destructors). This header
// falls back to a small variant-based type with the subset of the interface the engine uses:
// construction from a value or an `unexpected`, has_value / operator bool, value, operator* and
// operator->, error, value_or. No monadic operations: code that must build in both worlds
// tests has_value() and branches.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)

#include <expected>

namespace emberlink {
using std::expected;
using std::unexpected;
}  // namespace emberlink

#else

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace emberlink {

template <typename E>
class unexpected {
 public:
  template <typename G = E>
    requires std::is_constructible_v<E, G&&>
  constexpr explicit unexpected(G&& e) : error_(std::forward<G>(e)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <typename E>
unexpected(E) -> unexpected<E>;

template <typename T, typename E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}

  template <typename U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> && std::is_constructible_v<T, U &&>)
  constexpr expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <typename G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <typename G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // Like std::expected, reading the wrong alternative is the caller's bug; std::get reports it.
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }

  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }

  template <typename U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <typename G>
  constexpr expected(const unexpected<G>& u) : error_(u.error()) {}
  template <typename G>
  constexpr expected(unexpected<G>&& u) : error_(std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void value() const {}
  constexpr void operator*() const noexcept {}

  constexpr E& error() & { return *error_; }
  constexpr const E& error() const& { return *error_; }
  constexpr E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace emberlink

#endif
