// SPDX-License-Identifier: Apache-2.0
// How a run ends when a step fails, and why.
#ifndef TOOL_BASICS_FAILURE_H
#define TOOL_BASICS_FAILURE_H

#include <optional>
#include <utility>

// Why a step failed, where a program may tell a person more than the message says.
enum class failure_reason {
  unexplained,           // the message says all there is
  device_in_use,         // the device cannot be opened, or is held by the system
  device_locked,         // another run holds the device
  directory_locked,      // another run holds the working directory
  device_refuses_writes, // the device cannot be opened for writing, or refused the write
                         // before anything was written
  directory_unusable,    // the working directory cannot take the backup or its lock
};

// The message written to stderr, the exit status, and why.
struct failure {
  const char *message;
  int status;
  failure_reason reason = failure_reason::unexplained;
};

// What a step that may fail returns: nothing when it went through.
using step_result = std::optional<failure>;

// What a step that yields something returns: that, or the failure that ended it.
template <typename T> class outcome {
public:
  outcome(T value) : value_(std::move(value)) {}
  outcome(failure failed) : failed_(failed) {}

  const step_result &failed() const { return failed_; }
  T &operator*() { return *value_; }
  const T &operator*() const { return *value_; }
  T *operator->() { return &*value_; }
  const T *operator->() const { return &*value_; }

private:
  std::optional<T> value_;
  step_result failed_;
};

// A file that cannot be opened ends the run with 255, any other fault with 1.
constexpr failure open_failure(const char *message,
                               failure_reason why = failure_reason::unexplained) {
  return {message, 255, why};
}
constexpr bool is_open_failure(const failure &failed) {
  return failed.status == 255;
}
constexpr failure io_failure(const char *message,
                             failure_reason why = failure_reason::unexplained) {
  return {message, 1, why};
}

#endif
