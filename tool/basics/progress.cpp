// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/progress.h"

#include "tool/basics/interrupt_cleanup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

namespace {

using namespace std::chrono_literals;

constexpr auto quiet_start = 1s;            // a short copy shows nothing
constexpr auto between_updates = 250ms;     // a few updates a second
constexpr auto rate_window = 5s;            // the rate is that of the last few seconds
constexpr auto longest_pause = 2s;          // a stopped run's pause is not part of the rate
constexpr std::size_t assumed_columns = 80; // a terminal that does not tell (a serial line)
constexpr auto longest_erase_wait = 1s;     // for a terminal stopped by Ctrl-S

// "512 B", "1.5 KiB" ... "3.2 TiB": binary prefixes, one decimal.
std::string human_bytes(double bytes) {
  constexpr std::array<const char *, 6> units = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < units.size()) {
    bytes /= 1024;
    ++unit;
  }
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text.data();
}

// "7s", "3m 05s", "2h 14m".
std::string human_time(std::uint64_t seconds) {
  std::array<char, 32> text{};
  if (seconds < 60) {
    std::snprintf(text.data(), text.size(), "%us", static_cast<unsigned>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(text.data(), text.size(), "%um %02us", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  } else {
    constexpr std::uint64_t longest = 9999 * 3600 + 59 * 60; // keeps the line's width
    seconds = std::min(seconds, longest);
    std::snprintf(text.data(), text.size(), "%uh %02um", static_cast<unsigned>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60));
  }
  return text.data();
}

std::string with_total(std::uint64_t done, std::uint64_t total) {
  const unsigned percent =
      total == 0
          ? 100
          : static_cast<unsigned>(static_cast<double>(done) * 100 / static_cast<double>(total));
  std::string part = " of ";
  part.append(human_bytes(static_cast<double>(total))).append(" (");
  part.append(std::to_string(percent)).append("%)");
  return part;
}

std::string time_left(std::uint64_t done, std::optional<std::uint64_t> total, double rate) {
  if (!total) {
    return "";
  }
  std::string part = ", ";
  part.append(human_time(static_cast<std::uint64_t>(static_cast<double>(*total - done) / rate)));
  return part.append(" left");
}

// From the cursor at the end of a line shown over `shown` columns to the line's start.
// A terminal narrowed below the line re-wraps it into more rows, the cursor on the last.
std::string to_line_start(std::size_t shown, std::size_t columns) {
  std::string text = "\r";
  const std::size_t rows = (shown + columns - 1) / columns;
  if (rows > 1) {
    text.append("\x1b[").append(std::to_string(rows - 1)).append("A");
  }
  return text;
}

// What clears what is left of a line shown over `shown` columns once `written` are
// written over it from its start: spaces, which any terminal takes, unless the terminal
// has narrowed below the line, where an erase to the end of the screen (ED) also takes
// the rows it was re-wrapped into.
std::string rest_of_line(std::size_t shown, std::size_t written, std::size_t columns) {
  if (shown > columns) {
    return "\x1b[J";
  }
  return std::string(shown > written ? shown - std::min(written, shown) : 0, ' ');
}

// Writes all of `text` to the non-blocking `terminal`, waiting for it to take more for
// `patience` at the most: a terminal stopped by Ctrl-S takes nothing until Ctrl-Q, and
// the run's end is not held up for it.
void write_within(int terminal, std::string_view text, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!text.empty()) {
    const ssize_t put = write(terminal, text.data(), text.size());
    if (put > 0) {
      text.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{terminal, POLLOUT, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) < 0) {
      return;
    }
  }
}

} // namespace

std::string progress_line(std::uint64_t done, std::optional<std::uint64_t> total,
                          std::optional<double> rate, std::size_t width, bool syncing) {
  if (total) {
    done = std::min(done, *total);
  }
  const std::string bytes = human_bytes(static_cast<double>(done));
  std::string line = "Backing up: " + bytes;
  if (line.size() > width) {
    line = bytes; // on the narrowest terminals the bytes alone, as long as they fit
  }
  const std::string total_part = total ? with_total(done, *total) : "";
  std::string rate_part;
  std::string time_part;
  if (syncing) {
    rate_part = ", syncing to disk";
  } else if (rate && *rate > 0) {
    // A rate not yet measured is left out rather than shown as nothing moving.
    rate_part = ", ";
    rate_part.append(human_bytes(*rate)).append("/s");
    time_part = time_left(done, total, *rate);
  }
  // The least useful part goes first.
  for (const std::string_view part : {total_part, rate_part, time_part}) {
    if (line.size() + part.size() > width) {
      break;
    }
    line.append(part);
  }
  line.resize(std::min(line.size(), width));
  return line;
}

bool progress_meter::watched(int fd) {
  return isatty(fd) == 1;
}

// The terminal is opened anew so that O_NONBLOCK is this meter's alone: setting it on the
// shared standard error would reach the shell and every program that shares it.
progress_meter::progress_meter(int terminal, std::optional<std::uint64_t> total)
    : terminal_(terminal), own_(open(("/proc/self/fd/" + std::to_string(terminal)).c_str(),
                                     O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
      total_(total), started_(clock::now()), last_shown_(started_) {
  // The start is the first sample: the first step then gives a rate.
  recent_.push_back({started_, 0});
}

progress_meter::~progress_meter() {
  erase();
}

void progress_meter::advance_to(std::uint64_t position) {
  const clock::time_point now = clock::now();
  // Steps follow the time they take, not the bytes: doubled while one takes less than
  // the time between updates, halved while one takes more than twice that. The line
  // then moves a few times a second on a slow device, and on a fast one the sync of each
  // step is paid seldom.
  if (!recent_.empty()) {
    const clock::duration took = now - recent_.back().when;
    if (took < between_updates) {
      step_ = std::min(step_ * 2, most_per_step);
    } else if (took > 2 * between_updates) {
      step_ = std::max(step_ / 2, least_per_step);
    }
  }
  if (!recent_.empty() && now - recent_.back().when > longest_pause) {
    recent_.clear();
  }
  recent_.push_back({now, position});
  while (recent_.size() > 2 && now - recent_[1].when > rate_window) {
    recent_.pop_front();
  }
  position_ = position;
  if (now - started_ < quiet_start || (shown_width_ > 0 && now - last_shown_ < between_updates)) {
    return;
  }
  last_shown_ = now;
  show(false);
}

void progress_meter::syncing() {
  if (shown_width_ > 0) {
    show(true);
  }
}

std::uint64_t progress_meter::step() const {
  return step_;
}

std::optional<double> progress_meter::recent_rate() const {
  if (recent_.size() < 2) {
    return std::nullopt;
  }
  const double seconds =
      std::chrono::duration<double>(recent_.back().when - recent_.front().when).count();
  if (seconds <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(recent_.back().position - recent_.front().position) / seconds;
}

// Drawn only while the run has the terminal: a run sent to the background (Ctrl-Z, bg)
// must not write over the shell's prompt or what the person types there.
bool progress_meter::in_foreground() const {
  return tcgetpgrp(terminal_) == getpgrp();
}

// The terminal's width now, so that a resize is followed.
std::size_t progress_meter::columns() const {
  winsize size{};
  return ioctl(terminal_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col
                                                                     : assumed_columns;
}

void progress_meter::show(bool syncing) {
  if (!own_.valid() || !in_foreground()) {
    return;
  }
  const std::size_t columns_now = columns();
  const std::optional<double> rate =
      clock::now() - started_ >= quiet_start ? recent_rate() : std::nullopt;
  // One column is kept free, since some terminals wrap as soon as the last one is written.
  write_line(progress_line(position_, total_, rate, columns_now - 1, syncing), columns_now);
}

// A line that the terminal cannot take at once is skipped; one taken in part is drawn
// whole by the next, which starts at the row's beginning again.
void progress_meter::write_line(const std::string &line, std::size_t columns) {
  std::string text = to_line_start(shown_width_, columns);
  const std::size_t start = text.size();
  text.append(line);
  const std::string rest = rest_of_line(shown_width_, line.size(), columns);
  text.append(rest);
  const std::size_t drawn = rest.starts_with('\x1b') ? line.size() : line.size() + rest.size();
  // Set before the write: a Ctrl-C that answers the very first line must find it to erase.
  erase_on_interrupt(own_.get(), drawn);
  const ssize_t put = write(own_.get(), text.data(), text.size());
  if (put == static_cast<ssize_t>(text.size())) {
    shown_width_ = drawn;
  } else if (put > static_cast<ssize_t>(start)) {
    // Taken in part: the line's start now stands over what was shown, and the cursor is
    // back on its first row.
    shown_width_ = std::max(std::min(shown_width_, columns),
                            std::min(static_cast<std::size_t>(put) - start, line.size()));
  }
  erase_on_interrupt(own_.get(), shown_width_);
}

void progress_meter::erase() {
  if (shown_width_ == 0) {
    return;
  }
  if (own_.valid() && in_foreground()) {
    const std::size_t columns_now = columns();
    std::string blank = to_line_start(shown_width_, columns_now);
    blank.append(rest_of_line(shown_width_, 0, columns_now)).append("\r");
    write_within(own_.get(), blank, longest_erase_wait);
  }
  shown_width_ = 0;
  erase_on_interrupt(-1, 0);
}
