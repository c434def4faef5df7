// Failures as values: a short text, an optional wrapped cause, a kind a caller can test.
#pragma once

#include <any>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tolvo::base {

enum class ErrorKind {
  Generic,
  NotFound,     // a file or record is missing
  Timeout,      // a wait or a transfer ran out of time
  Cancelled,    // a stop token ended the work
  DeviceLimit,  // the account's device limit blocks this device
  TooLarge,     // a read stopped at its size limit
  Busy,         // held by another: a lock or a port another process has
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}

  // A new error whose text is head, sep and the cause's text; the cause stays reachable.
  static Error wrap(std::string head, Error cause, std::string sep = ": ") {
    Error e(std::move(head));
    e.sep_ = std::move(sep);
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  // The whole text, the causes included.
  std::string text() const {
    if (!cause_) return message_;
    return message_ + sep_ + cause_->text();
  }
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // The first error of this kind in the chain, this one included.
  const Error* find(ErrorKind kind) const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->kind_ == kind) return e;
    return nullptr;
  }
  bool is(ErrorKind kind) const { return find(kind) != nullptr; }

  // Typed details of a refusal (for example the device-limit record).
  template <class T>
  Error& with(T payload) {
    payload_ = std::move(payload);
    return *this;
  }
  template <class T>
  const T* payload() const {
    return std::any_cast<T>(&payload_);
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
  std::string sep_;
  std::shared_ptr<const Error> cause_;
  std::any payload_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T valueOr(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }
  const Error& error() const { return std::get<1>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Asking a success for its error is a fault of the caller: stop at once, not read past the end.
  const Error& error() const {
    if (!e_) {
      std::fputs("Result<void>::error() called on success\n", stderr);
      std::abort();
    }
    return *e_;
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

// A failed system call: what, ": " and the system's text for err; a missing file is NotFound.
inline Error systemError(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

}  // namespace tolvo::base
