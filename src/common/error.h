#pragma once
// Failures are values: an Error carries its full message, an optional wrapped cause and an
// optional typed detail that callers can find anywhere in the chain with As<T>().

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace cvagent {

// What kind of failure an error is, for the few places that act on it. Set where the
// failure is first seen (a system error code, a tool's exit code), never read from the text.
enum class ErrorKind {
  kOther,
  kNotFound,  // the file, folder or remote path does not exist
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

  template <class Detail>
  Error(std::string message, Detail detail)
      : message_(std::move(message)), detail_(std::move(detail)) {}

  const std::string& Message() const { return message_; }
  const std::string& what() const { return message_; }
  const Error* Cause() const { return cause_.get(); }

  // Finds a detail of type T on this error or on any error it wraps.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (const T* d = std::any_cast<T>(&e->detail_)) return d;
    }
    return nullptr;
  }

  // The kind of this error, or else of the first error it wraps that has one.
  ErrorKind Kind() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ != ErrorKind::kOther) return e->kind_;
    }
    return ErrorKind::kOther;
  }
  bool Is(ErrorKind kind) const { return Kind() == kind; }

  template <class T>
  Error& WithDetail(T detail) {
    detail_ = std::move(detail);
    return *this;
  }

  friend Error Wrap(std::string context, Error cause);
  friend Error WrapWithMessage(std::string message, Error cause);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
  std::any detail_;
};

// "context: cause", keeping the cause reachable for As<T>().
inline Error Wrap(std::string context, Error cause) {
  Error e(context + ": " + cause.Message());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// A new text that still wraps `cause` (for messages where the cause is not at the end).
inline Error WrapWithMessage(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

template <class T>
const T* As(const Error& e) {
  return e.As<T>();
}

// Marks an error as a time-out, so callers can tell it apart without parsing text.
struct TimeoutDetail {};

// A failure whose text is already the operator's explanation: it reaches the server
// unchanged instead of behind a generic prefix.
struct CopyFailure {
  std::string text;
};

inline Error copyFailure(std::string text) {
  Error e(text);
  e.WithDetail(CopyFailure{std::move(text)});
  return e;
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Asking an OK status for its error is a bug: it throws, as Result<T> does, instead of
  // reading an empty optional.
  const Error& error() const { return err_.value(); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

}  // namespace cvagent
