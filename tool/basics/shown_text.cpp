// SPDX-License-Identifier: Apache-2.0
#include "tool/basics/shown_text.h"

// Control bytes would break a record into lines that the next run might misread, or move
// a person's terminal.
std::string printable_text(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  }
  return shown;
}
