// Failures as values: an Error carries one message, a chain of causes and a
// kind, Result<T> holds either a value or an Error.
//
// The kind is what control flow may test: callers decide on `error.kind()`, never
// on the message, so that a reworded message cannot change behaviour. Most errors
// are of kind none; the few a caller is expected to tell apart say what happened.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace common {

enum class ErrorKind : std::uint8_t {
  none,         // nothing a caller is expected to tell apart
  aborted,      // the work was aborted or cancelled before it finished
  timed_out,    // a time limit passed first
  ended,        // the stream ended before what was asked for came
  too_large,    // the data was larger than the limit allowed
  unreachable,  // the peer could not be reached, or reset or closed the connection
};

class Error {
public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  // The outermost sentence (the one a user sees).
  const std::string& message() const noexcept { return message_; }
  // Causes from the nearest to the deepest.
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  // What happened, for callers that act on it; kept by context() and caused_by().
  ErrorKind kind() const noexcept { return kind_; }

  // The same error with another kind.
  Error& with_kind(ErrorKind kind) & {
    kind_ = kind;
    return *this;
  }
  Error&& with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  // Returns an error whose message is `outer` and whose first cause is this
  // error; the kind stays.
  Error context(std::string outer) const& {
    Error e(kind_, std::move(outer));
    e.causes_.reserve(causes_.size() + 1);
    e.causes_.push_back(message_);
    e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
    return e;
  }
  Error context(std::string outer) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(outer);
    return std::move(*this);
  }
  // Appends a deeper cause.
  Error& caused_by(std::string cause) & {
    causes_.push_back(std::move(cause));
    return *this;
  }
  Error&& caused_by(std::string cause) && {
    causes_.push_back(std::move(cause));
    return std::move(*this);
  }

  // The message followed by its causes joined with ": ".
  std::string chain() const {
    std::string out = message_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

  // The host's report form:
  //   Error: <message>
  //
  //   Caused by:
  //       0: <cause>
  //       1: <cause>
  // (without numbers when there is exactly one cause).
  std::string report() const {
    std::string out = "Error: " + message_;
    if (!causes_.empty()) {
      out += "\n\nCaused by:";
      const bool numbered = causes_.size() > 1;
      for (std::size_t i = 0; i < causes_.size(); ++i) {
        out += "\n    ";
        if (numbered) out += std::to_string(i) + ": ";
        out += causes_[i];
      }
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrorKind kind_ = ErrorKind::none;
};

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is not meaningful");

public:
  using value_type = T;

  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : static_cast<T>(std::forward<U>(fallback)); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { assert(ok()); }
  const Error& error() const& { assert(!ok()); return error_; }
  Error&& error() && { assert(!ok()); return std::move(error_); }

private:
  Error error_;
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

// Shorthand for an error with one message (and a kind).
inline Error fail(std::string message) { return Error(std::move(message)); }
inline Error fail(ErrorKind kind, std::string message) { return Error(kind, std::move(message)); }

// The system's sentence for an operating-system error number alone:
// "No such file or directory".
std::string os_error_reason(int error_number);
// The same with the number: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
inline Error os_error(int error_number) { return Error(os_error_text(error_number)); }

}  // namespace common

// Propagates a failed Result from the enclosing function (which must return a Result).
#define ORVELLA_TRY(expr)                                   \
  do {                                                      \
    auto&& orvella_try_result_ = (expr);                    \
    if (!orvella_try_result_.ok())                          \
      return std::move(orvella_try_result_).error();        \
  } while (0)

// The same inside a coroutine returning an awaitable Result.
#define ORVELLA_CO_TRY(expr)                                \
  do {                                                      \
    auto&& orvella_try_result_ = (expr);                    \
    if (!orvella_try_result_.ok())                          \
      co_return std::move(orvella_try_result_).error();     \
  } while (0)
