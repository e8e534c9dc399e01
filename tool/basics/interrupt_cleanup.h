// SPDX-License-Identifier: Apache-2.0
// A run ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT (Ctrl-C, a closed terminal, a line
// controller stopping a job, Ctrl-\) erases its progress line and removes the temporary
// its backup is being written under, then ends as the signal would have.
#ifndef TOOL_BASICS_INTERRUPT_CLEANUP_H
#define TOOL_BASICS_INTERRUPT_CLEANUP_H

#include <signal.h>

#include <cstddef>

// Until forget_on_interrupt(), one of the signals empties `file` and removes `name` (at
// most 63 bytes) in `directory`. Signals that the run was started ignoring stay ignored.
void remove_on_interrupt(int directory, int file, const char *name);

// The name is no longer removed; the signals get their former actions back once nothing
// is left to clean up.
void forget_on_interrupt();

// Until called again with a width of 0, one of the signals first blanks `width` columns
// of the row on `terminal` where the progress line stands.
void erase_on_interrupt(int terminal, std::size_t width);

// Holds the signals back within its scope, so that a name is never removed after it
// was renamed, nor half forgotten; a signal that came meanwhile acts at the scope's end.
class interrupts_held {
public:
  interrupts_held();
  ~interrupts_held();
  interrupts_held(const interrupts_held &) = delete;
  interrupts_held &operator=(const interrupts_held &) = delete;

private:
  sigset_t former_mask_;
};

#endif
