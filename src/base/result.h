// A small std::expected stand-in (C++20 has none): a value or an error, never both.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirevo_web {

// Wraps an error so that Result's constructors can tell it from a value, even when T and E are the
// same type, such as std::string.
template <typename E>
struct Unexpected {
  E error;
};

// The argument is decayed, so unexpected("text") gives an Unexpected<const char*> that a Result
// with a std::string error turns into its string.
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <typename T>
struct is_unexpected : std::false_type {};
template <typename E>
struct is_unexpected<Unexpected<E>> : std::true_type {};

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  Result() requires std::is_void_v<T> || std::is_default_constructible_v<T>
      : state_(std::in_place_index<0>) {}
  // The constraints keep this away from Unexpected wrappers and from Result itself, so copying and
  // moving use the implicit members; anything T can be built from becomes the value.
  template <typename U = T>
  requires(!std::is_void_v<U> && !is_unexpected<std::decay_t<U>>::value &&
           !std::is_same_v<std::decay_t<U>, Result> && std::is_constructible_v<T, U&&>)
      Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <typename G>
  Result(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // The state is checked only by assert; without assertions, reading the wrong side reaches
  // std::get, which throws std::bad_variant_access.
  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& {
    assert(!has_value());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

// Success or an error, nothing else to carry.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  // Default construction means success.
  Result() = default;
  template <typename G>
  Result(Unexpected<G> error) : error_(std::move(error.error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  const E& error() const& {
    assert(failed_);
    return error_;
  }
  E&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  // Stays default-constructed while failed_ is false; only failed_ decides the state.
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace mirevo_web
