#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvane {

// The error value every fallible operation returns: a message and an optional chain of
// causes, outermost first. Errors travel up unchanged to the run driver, which reports them.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // An operating-system error: "<system description> (os error N)", no causes.
  static Error from_errno(int errnum);

  // This error as the cause of a failure described by `message`: the new error's causes are
  // this error's message, then its causes.
  Error within(std::string message) const;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The run driver's report, ending in a newline:
  //   Error: <message>
  //   (blank line, "Caused by:" and one line per cause, when there are causes)
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The error value of an exception that reports a failure of the system rather than a bug:
// memory that ran out (std::bad_alloc) as the system's ENOMEM error, a failed call to the
// system (std::system_error, as for a thread that cannot start) as the error of its number.
// Nothing for any other exception.
std::optional<Error> system_failure_of(const std::exception_ptr& exception);

// How a stage, the run or a thread's owner turns what it caught into an error value: a failure
// of the system becomes its error, as system_failure_of gives it; any other exception is a bug,
// and is thrown again.
Error error_or_rethrow(const std::exception_ptr& exception);

// A value or an Error. Every failure is returned, but for two that are thrown: memory that runs
// out (std::bad_alloc, thrown on purpose where a buffer cannot grow, as PageBuffer's
// reserve_or_throw does) and a thread that cannot start (std::system_error). Each stage's
// owner turns them into error values with error_or_rethrow; any other exception is a bug.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error, for operations that give no value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace korvane
