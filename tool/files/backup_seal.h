// SPDX-License-Identifier: Apache-2.0
// The seals of "misc_backup": ".misc_backup.seal" beside it, so that the copy itself
// stays a plain copy of the device. Each line seals one copy for one device under one
// station's key; a run that makes a copy puts its seal there before the copy takes the
// name, and keeps the line of the copy that had it, so that a cut between the two
// renames leaves whichever copy stands at the name sealed.
#ifndef TOOL_FILES_BACKUP_SEAL_H
#define TOOL_FILES_BACKUP_SEAL_H

#include "tool/basics/failure.h"
#include "tool/basics/sealed_digest.h"
#include "tool/device/device.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char *seal_file_name = ".misc_backup.seal";

// What seals this run's copies and records, and what it believes of theirs: the
// station's key and the device's identity. A run that has no key, or does not know its
// device's identity, seals nothing and believes no seal.
struct station {
  seal_key key;
  std::string identity;
};

// The station of a run on the device `held`; none where it has no key or does not know
// the device's identity or length. The device is asked nothing where there is no key.
std::optional<station> this_station(const held_device &held);

// What a seal says: under which key, the seal itself, and for which device.
struct seal_line {
  std::string key;
  std::string seal;
  std::string identity;

  friend bool operator==(const seal_line &, const seal_line &) = default;
};

// What the seals found say of a file.
enum class seal_verdict {
  unsealed,     // no seal of any key: judged by its owner and mode
  sealed,       // sealed for this device under this key: it holds if its bytes fit
  other_key,    // sealed under another station's or user's key only
  other_device, // sealed under this key, for another device only
  broken,       // sealed for this device under this key, but its bytes do not fit
};

struct seal_judgement {
  seal_verdict verdict = seal_verdict::unsealed;
  std::string theirs;             // the other key's name, or the other device's identity
  std::vector<std::string> seals; // the seals that may fit, where sealed
};

// What `lines` say of a file, to a run at `here`; unsealed where the run has no station.
seal_judgement judge_seals(const std::vector<seal_line> &lines, const std::optional<station> &here);

// For a person: why the file `name` is refused, as `judged` says (other_key,
// other_device or broken), then `advice`, a format of the device's path `device`.
std::string seal_refusal_text(const seal_judgement &judged, const char *name, const station &here,
                              const char *advice, std::string_view device);

// Whether one of the seals `judged` fits a file of `purpose` whose bytes gave `digest`.
bool seal_fits(const seal_judgement &judged, const station &here, std::string_view purpose,
               const sealed_digest &digest);

// The seal line of a file of `purpose` whose bytes gave `digest`, made at `here`.
seal_line seal_line_of(const station &here, std::string_view purpose, const sealed_digest &digest);

// The seal lines in `directory`: none where there is no seal file, or where it does not
// read as one; a failure where it is there but cannot be read.
outcome<std::vector<seal_line>> find_backup_seals(int directory);

// Puts `lines` in place of the seal file in `directory`, synced.
step_result put_backup_seals(int directory, const std::vector<seal_line> &lines);

// Adds the first `length` bytes of the file open on `fd`, read now, to `digest`; its
// holes cost no read. False where it cannot be read whole.
bool add_file_to(sealed_digest &digest, int fd, std::uint64_t length);

// A seal line as a file holds it ("seal: ", the key's name, the seal, the identity, a
// newline), and read back from a line without its newline.
std::string seal_line_text(const seal_line &line);
std::optional<seal_line> read_seal_line(std::string_view line);

// What seals a copy and a record: "misc_backup" and ".misc_backup.pending".
inline constexpr std::string_view sealed_copy = "misc_backup";
inline constexpr std::string_view sealed_record = ".misc_backup.pending";

#endif
