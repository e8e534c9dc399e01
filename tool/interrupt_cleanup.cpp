#include "tool/interrupt_cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>

namespace {

constexpr std::array<int, 4> ending_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal handler reaches nothing but what is static: the one temporary of this process,
// written only while the signals are held back.
struct pending_removal {
  int directory = -1;
  int file = -1;
  std::array<char, 64> name{};
  std::array<struct sigaction, ending_signals.size()> former{};
  std::array<bool, ending_signals.size()> handled{};
};
pending_removal removal;

sigset_t ending_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : ending_signals) {
    sigaddset(&set, signal_number);
  }
  return set;
}

// Async-signal-safe calls only. The file is emptied first: on some full file systems even
// an unlink needs room.
extern "C" void remove_and_end(int signal_number) {
  if (removal.file >= 0) {
    [[maybe_unused]] const int emptied = ftruncate(removal.file, 0);
    unlinkat(removal.directory, removal.name.data(), 0);
  }
  signal(signal_number, SIG_DFL);
  raise(signal_number);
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
  removal.directory = directory;
  removal.file = file;
  removal.name = {};
  std::strncpy(removal.name.data(), name, removal.name.size() - 1);
  struct sigaction action {};
  action.sa_handler = remove_and_end;
  action.sa_mask = ending_signal_set();
  for (std::size_t i = 0; i < ending_signals.size(); ++i) {
    sigaction(ending_signals[i], nullptr, &removal.former[i]);
    // A run started with a signal ignored (nohup, a background job) keeps ignoring it.
    removal.handled[i] = removal.former[i].sa_handler != SIG_IGN;
    if (removal.handled[i]) {
      sigaction(ending_signals[i], &action, nullptr);
    }
  }
}

void forget_on_interrupt() {
  const interrupts_held held;
  for (std::size_t i = 0; i < ending_signals.size(); ++i) {
    if (removal.handled[i]) {
      sigaction(ending_signals[i], &removal.former[i], nullptr);
      removal.handled[i] = false;
    }
  }
  removal.file = -1;
}
