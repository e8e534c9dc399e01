// SPDX-License-Identifier: Apache-2.0
// The progress of a long backup, shown only where a person is watching: on standard
// error when it is a terminal and the run is in its foreground, once the copy has run
// for a second. One line, fitted to the terminal's width, rewritten in place a few times
// a second and erased when the backup is on disk, so that the terminal then shows exactly
// what a script would have received. The line never holds the run up: it is written
// through a non-blocking descriptor of its own, and skipped when the terminal cannot take
// it at once.
#ifndef TOOL_BASICS_PROGRESS_H
#define TOOL_BASICS_PROGRESS_H

#include "tool/basics/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

class progress_meter {
public:
  // Whether a person may be watching `fd`: only a terminal gets a meter, so that an
  // unwatched copy runs exactly as it would without one.
  static bool watched(int fd);

  // A meter on `terminal`, for a copy of `total` bytes, where the size is known.
  progress_meter(int terminal, std::optional<std::uint64_t> total);

  progress_meter(const progress_meter &) = delete;
  progress_meter &operator=(const progress_meter &) = delete;
  ~progress_meter(); // erases the line

  // The copy has reached `position` (holes of an image count as passed), on its way to
  // the disk.
  void advance_to(std::uint64_t position);

  // The backup's final sync has begun: a line on the screen says so until it is erased.
  void syncing();

  // How much the copy should move before it reports again: about one update's time at
  // the speed of the last steps, from a page to 4 MiB, so that the line moves on slow
  // devices too.
  std::uint64_t step() const;

  static constexpr std::uint64_t least_per_step = std::uint64_t{4} << 10;
  static constexpr std::uint64_t first_step = std::uint64_t{8} << 10;
  static constexpr std::uint64_t most_per_step = std::uint64_t{4} << 20;

private:
  using clock = std::chrono::steady_clock;
  struct sample {
    clock::time_point when;
    std::uint64_t position;
  };

  std::optional<double> recent_rate() const;
  bool in_foreground() const;
  std::size_t columns() const;
  void show(bool syncing);
  void write_line(const std::string &line, std::size_t columns);
  void erase();

  int terminal_;
  unique_fd own_; // the terminal opened anew, non-blocking, for this meter alone
  std::optional<std::uint64_t> total_;
  clock::time_point started_;
  clock::time_point last_shown_;
  std::deque<sample> recent_;
  std::uint64_t position_ = 0;
  std::size_t shown_width_ = 0; // columns of the row that the line covers; 0 when none
  std::uint64_t step_ = first_step;
};

// The progress line for `done` of `total` bytes at `rate` bytes a second, within `width`
// columns: the time left goes first where it does not fit, then the rate, then the
// total, then the words before the bytes copied, which are cut only where they alone do
// not fit. `syncing` puts the final sync in place of the rate and the time left.
std::string progress_line(std::uint64_t done, std::optional<std::uint64_t> total,
                          std::optional<double> rate, std::size_t width, bool syncing = false);

#endif
