// SPDX-License-Identifier: Apache-2.0
// A file descriptor owned by a scope.
#ifndef TOOL_BASICS_UNIQUE_FD_H
#define TOOL_BASICS_UNIQUE_FD_H

#include <unistd.h>

#include <utility>

class unique_fd {
public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes now, for the callers that must know whether the close succeeded.
  bool close() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

private:
  int fd_ = -1;
};

#endif
