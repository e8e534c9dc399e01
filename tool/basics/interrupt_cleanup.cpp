// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/interrupt_cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace {

constexpr std::array<int, 4> ending_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t widest_line = 512;

// A signal handler reaches nothing but what is static: the one temporary of this process
// and the one progress line, written only while the signals are held back.
struct pending_cleanup {
  int directory = -1;
  int file = -1;
  std::array<char, 64> name{};
  int terminal = -1;
  std::size_t line_width = 0;
  std::array<struct sigaction, ending_signals.size()> former{};
  std::array<bool, ending_signals.size()> handled{};
  bool installed = false;
};
pending_cleanup cleanup;

sigset_t ending_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : ending_signals) {
    sigaddset(&set, signal_number);
  }
  return set;
}

// Async-signal-safe calls only. The line goes first, so that the shell's prompt that
// follows stands on a clean row; the file is emptied before it is unlinked, since on some
// full file systems even an unlink needs room.
extern "C" void clean_up_and_end(int signal_number) {
  if (cleanup.terminal >= 0) {
    static const std::array<char, widest_line> spaces = [] {
      std::array<char, widest_line> blank{};
      blank.fill(' ');
      return blank;
    }();
    [[maybe_unused]] ssize_t put = write(cleanup.terminal, "\r", 1);
    put = write(cleanup.terminal, spaces.data(), cleanup.line_width);
    put = write(cleanup.terminal, "\r", 1);
  }
  if (cleanup.file >= 0) {
    [[maybe_unused]] const int emptied = ftruncate(cleanup.file, 0);
    unlinkat(cleanup.directory, cleanup.name.data(), 0);
  }
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void install_handlers() {
  if (cleanup.installed) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = clean_up_and_end;
  action.sa_mask = ending_signal_set();
  for (std::size_t i = 0; i < ending_signals.size(); ++i) {
    sigaction(ending_signals[i], nullptr, &cleanup.former[i]);
    // A run started with a signal ignored (nohup, a background job) keeps ignoring it.
    cleanup.handled[i] = cleanup.former[i].sa_handler != SIG_IGN;
    if (cleanup.handled[i]) {
      sigaction(ending_signals[i], &action, nullptr);
    }
  }
  cleanup.installed = true;
}

// Gives the signals back their former actions once nothing is left to clean up.
void restore_handlers_when_idle() {
  if (!cleanup.installed || cleanup.file >= 0 || cleanup.terminal >= 0) {
    return;
  }
  for (std::size_t i = 0; i < ending_signals.size(); ++i) {
    if (cleanup.handled[i]) {
      sigaction(ending_signals[i], &cleanup.former[i], nullptr);
      cleanup.handled[i] = false;
    }
  }
  cleanup.installed = false;
}

} // namespace

interrupts_held::interrupts_held() {
  const sigset_t set = ending_signal_set();
  sigprocmask(SIG_BLOCK, &set, &former_mask_);
}

// The mask as it was, not a plain unblock: signals that the caller blocked stay blocked,
// and an outer hold stays in force when an inner one ends.
interrupts_held::~interrupts_held() {
  sigprocmask(SIG_SETMASK, &former_mask_, nullptr);
}

void remove_on_interrupt(int directory, int file, const char *name) {
  const interrupts_held held;
  cleanup.directory = directory;
  cleanup.file = file;
  cleanup.name = {};
  std::strncpy(cleanup.name.data(), name, cleanup.name.size() - 1);
  install_handlers();
}

void forget_on_interrupt() {
  const interrupts_held held;
  cleanup.file = -1;
  restore_handlers_when_idle();
}

void erase_on_interrupt(int terminal, std::size_t width) {
  const interrupts_held held;
  cleanup.terminal = width > 0 ? terminal : -1;
  cleanup.line_width = std::min(width, widest_line);
  if (cleanup.terminal >= 0) {
    install_handlers();
  } else {
    restore_handlers_when_idle();
  }
}
