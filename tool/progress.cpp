#include "tool/progress.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace {

using namespace std::chrono_literals;

constexpr auto quiet_start = 1s;        // a short copy shows nothing
constexpr auto between_updates = 250ms; // a few updates a second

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

} // namespace

std::string progress_line(std::uint64_t done, std::optional<std::uint64_t> known_total,
                          std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (!known_total) {
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::string line = "Backing up: ";
    line.append(human_bytes(static_cast<double>(done))).append(", ");
    line.append(human_bytes(rate)).append("/s");
    return line;
  }
  const std::uint64_t total = *known_total;
  done = std::min(done, total);
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  const unsigned percent =
      total == 0
          ? 100
          : static_cast<unsigned>(static_cast<double>(done) * 100 / static_cast<double>(total));
  std::string line = "Backing up: " + human_bytes(static_cast<double>(done)) + " of " +
                     human_bytes(static_cast<double>(total)) + " (" + std::to_string(percent) +
                     "%), " + human_bytes(rate) + "/s, ";
  if (rate > 0) {
    line +=
        human_time(static_cast<std::uint64_t>(static_cast<double>(total - done) / rate)) + " left";
  } else {
    line += "time left unknown";
  }
  return line;
}

bool progress_meter::watched(int fd) {
  return isatty(fd) == 1;
}

progress_meter::progress_meter(int terminal, std::optional<std::uint64_t> total)
    : terminal_(terminal), total_(total), started_(clock::now()), last_shown_(started_) {}

progress_meter::progress_meter(progress_meter &&other) noexcept
    : terminal_(other.terminal_), total_(other.total_), started_(other.started_),
      last_shown_(other.last_shown_), shown_width_(std::exchange(other.shown_width_, 0)),
      broken_(other.broken_) {}

progress_meter::~progress_meter() {
  erase();
}

void progress_meter::advance_to(std::uint64_t position) {
  const clock::time_point now = clock::now();
  if (broken_ || now - started_ < quiet_start ||
      (shown_width_ > 0 && now - last_shown_ < between_updates)) {
    return;
  }
  last_shown_ = now;
  show(progress_line(position, total_, now - started_));
}

// A terminal that refuses a write costs the run nothing but its progress line.
void progress_meter::show(const std::string &line) {
  std::string text = "\r";
  text.append(line);
  if (line.size() < shown_width_) {
    text.append(shown_width_ - line.size(), ' '); // covers the end of a longer line
  }
  if (write(terminal_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    broken_ = true;
  }
  shown_width_ = std::max(shown_width_, line.size());
}

void progress_meter::erase() {
  if (shown_width_ == 0 || broken_) {
    return;
  }
  std::string blank(shown_width_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  if (write(terminal_, blank.data(), blank.size()) != static_cast<ssize_t>(blank.size())) {
    broken_ = true;
  }
  shown_width_ = 0;
}
