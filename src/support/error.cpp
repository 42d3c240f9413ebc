/*
 * Builds error values from errno numbers and caught exceptions, and renders an error with its
 * causes as text. error_or_rethrow relies on system_failure_of to sort exceptions: one that yields
 * an error is returned as a value, and the rest continue as exceptions.
 */
#include "support/error.h"

#include <string.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>

namespace korvane {

Error Error::from_errno(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(text) + " (os error " + std::to_string(errnum) + ")");
}

std::optional<Error> system_failure_of(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::bad_alloc&) {
    return Error::from_errno(ENOMEM);
  } catch (const std::system_error& e) {
    const std::error_category& category = e.code().category();
    // Only in these two categories is the value an errno number; in another, the same number would
    // be described as an unrelated system error.
    if (category == std::system_category() || category == std::generic_category()) {
      return Error::from_errno(e.code().value());
    }
    return Error(e.what());
  } catch (...) {
  }
  return std::nullopt;
}

Error error_or_rethrow(const std::exception_ptr& exception) {
  if (auto error = system_failure_of(exception)) return std::move(*error);
  std::rethrow_exception(exception);
}

Error Error::within(std::string message) const {
  // The old message goes first, which keeps the chain outermost first: "b" caused by "c", within
  // "a", gives "a" with causes "b", "c".
  std::vector<std::string> causes = {message_};
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return Error(std::move(message), std::move(causes));
}

namespace {

// Appends `text`, continuing each of its further lines under a column `indent` wide.
void append_indented(std::string& out, const std::string& text, size_t indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + message_ + "\n";
  if (causes_.empty()) return out;
  out += "\nCaused by:\n";
  if (causes_.size() == 1) {
    out += "    ";
    append_indented(out, causes_[0], 4);
    out += "\n";
    return out;
  }
  for (size_t i = 0; i < causes_.size(); ++i) {
    char number[32];
    // Five columns for the number and two for ": " make 7, the indent that further lines of the
    // cause get below.
    std::snprintf(number, sizeof number, "%5zu: ", i);
    out += number;
    append_indented(out, causes_[i], 7);
    out += "\n";
  }
  return out;
}

}  // namespace korvane
