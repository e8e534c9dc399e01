// The progress of a long backup, shown only where a person is watching: on standard
// error when it is a terminal, once the copy has run for a second. One line, rewritten
// in place a few times a second and erased when the copy ends, so that the terminal then
// shows exactly what a script would have received.
#ifndef TOOL_PROGRESS_H
#define TOOL_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class progress_meter {
public:
  // Whether a person may be watching `fd`: only a terminal gets a meter, so that an
  // unwatched copy runs exactly as it would without one.
  static bool watched(int fd);

  // A meter on `terminal`, for a copy of `total` bytes, where the size is known.
  progress_meter(int terminal, std::optional<std::uint64_t> total);

  progress_meter(progress_meter &&other) noexcept;
  progress_meter &operator=(progress_meter &&) = delete;
  progress_meter(const progress_meter &) = delete;
  progress_meter &operator=(const progress_meter &) = delete;
  ~progress_meter(); // erases the line

  // The copy has reached `position` (holes of an image count as passed).
  void advance_to(std::uint64_t position);

  // The most bytes a copy should move between two calls of advance_to.
  static constexpr std::uint64_t most_per_step = std::uint64_t{4} << 20;

private:
  using clock = std::chrono::steady_clock;
  void show(const std::string &line);
  void erase();

  int terminal_;
  std::optional<std::uint64_t> total_;
  clock::time_point started_;
  clock::time_point last_shown_;
  std::size_t shown_width_ = 0; // of the line on the screen; 0 when none is
  bool broken_ = false;         // the terminal refused a write: show nothing more
};

// The progress line for `done` of `total` bytes after `elapsed`, within 80 columns;
// without a total, the bytes copied and the rate only.
std::string progress_line(std::uint64_t done, std::optional<std::uint64_t> total,
                          std::chrono::steady_clock::duration elapsed);

#endif
