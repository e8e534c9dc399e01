// SPDX-License-Identifier: Apache-2.0
// How a run ends when a step fails.
#ifndef TOOL_BASICS_FAILURE_H
#define TOOL_BASICS_FAILURE_H

#include <optional>

// The message written to stderr, and the exit status.
struct failure {
  const char *message;
  int status;
};

// What a step that may fail returns: nothing when it went through.
using step_result = std::optional<failure>;

// A file that cannot be opened ends the run with 255, any other fault with 1.
constexpr failure open_failure(const char *message) {
  return {message, 255};
}
constexpr bool is_open_failure(const failure &failed) {
  return failed.status == 255;
}
constexpr failure io_failure(const char *message) {
  return {message, 1};
}

#endif
