// SPDX-License-Identifier: Apache-2.0
// The key that a run seals its copies and records with: made on first use and kept
// outside every working directory, readable by the running user alone. Root's lies in
// /var/lib/verstamp, another user's in $XDG_STATE_HOME/verstamp (~/.local/state/verstamp
// by default). Stations of a line that share their backups share a key: VERSTAMP_KEY
// names its file, which each station then uses instead.
#ifndef TOOL_FILES_STATION_KEY_H
#define TOOL_FILES_STATION_KEY_H

#include "tool/basics/sealed_digest.h"

#include <optional>
#include <string>

// Where this user's key lies; empty where no place is known (no home, say).
std::string station_key_path();

// This user's key, made where there is none yet; none where it cannot be read or kept (a
// root file system mounted read-only, a board right after boot), or where its file is not
// this user's alone: then nothing is sealed and no seal is believed.
std::optional<seal_key> station_key();

#endif
