// SPDX-License-Identifier: Apache-2.0
// How a path or a version is shown in a message or a record.
#ifndef TOOL_BASICS_SHOWN_TEXT_H
#define TOOL_BASICS_SHOWN_TEXT_H

#include <string>
#include <string_view>

// `text` (a path or a version) as a person may be shown it: control bytes as '?'.
std::string printable_text(std::string_view text);

#endif
