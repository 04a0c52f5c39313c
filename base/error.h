// Errors as values.
//
// An Error is a lower-case sentence with an optional wrapped cause. Context is added by
// wrapping: `err.wrap("snapshot")` reads "snapshot: <err>". Sentinel errors that callers
// test for are named constants made by Sentinel(), and `is()` finds them anywhere in the
// chain:
//
//   inline const base::Error& ErrNotExist = base::Sentinel("file does not exist");
//   ...
//   if (r.error().is(ErrNotExist)) { ... }
//
// Result<T> holds a value or an Error with the interface of std::expected (our own type,
// because clang 16 cannot use libstdc++ 12's). Both are [[nodiscard]].
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace base {

class [[nodiscard]] Error {
 public:
  // A new error with its whole text.
  explicit Error(std::string text);
  // An error whose text is given in full and that wraps `cause` for `is()`; the caller
  // writes the cause's text into `text` where it belongs ("open x: <cause>").
  Error(std::string text, const Error& cause);

  // "context: <this error>", wrapping this error.
  Error wrap(std::string_view context) const;

  const std::string& message() const;
  // The wrapped cause, or null.
  const Error* cause() const;
  // True when this error or one it wraps is `sentinel` (the same error, not equal text).
  bool is(const Error& sentinel) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

// A sentinel error: one that is never destroyed. Detached threads (a child's exit waiter,
// the deadline timer) may still copy one while exit destroys static objects, and a copy of
// a destroyed error would count references in freed memory.
const Error& Sentinel(std::string text);
const Error& Sentinel(std::string text, const Error& cause);

// A new error from a fmt format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A new error from a fmt format string that wraps `cause`; the text names the cause where
// the format puts it, as in `Wrapf(err, "read {}: {}", path, err.message())`.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), cause);
}

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result<T>>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!has_value()); return std::get<1>(v_); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const { assert(!has_value()); return *error_; }

 private:
  std::optional<Error> error_;
};

// The success value of Result<void>, for `return base::Ok();`.
inline Result<void> Ok() { return {}; }

}  // namespace base

// Propagates the error of an expression that yields a Result; the value is dropped.
#define BASE_RETURN_IF_ERROR(expr)                       \
  do {                                                   \
    if (auto base_r_ = (expr); !base_r_) return base_r_.error(); \
  } while (0)
