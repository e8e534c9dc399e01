// SPDX-License-Identifier: Apache-2.0
// Every text the tool writes, in one place so that code and tests share them.
#ifndef TOOL_BASICS_MESSAGES_H
#define TOOL_BASICS_MESSAGES_H

#include <array>
#include <cstdio>
#include <string>

namespace messages {

// `format` with `values` filled in, as printf would write it.
template <typename... Values> std::string formatted(const char *format, Values... values) {
  const int needed = std::snprintf(nullptr, 0, format, values...);
  std::string text(needed > 0 ? static_cast<std::size_t>(needed) : 0, '\0');
  std::snprintf(text.data(), text.size() + 1, format, values...);
  return text;
}

inline constexpr std::array<const char *, 6> usage = {
    "verstamp usage:\n",
    "verstamp [-h|-?|--help] [-v|--version] [-s|--set_version <VERSION>]\n",
    "\t-h | -? | --help: display this message\n",
    "\t-v | --version: display program version\n",
    "\t-d | --device <DEVICE>: device on which to set the version\n",
    "\t-s | --set_version <VERSION>:  set the version in misc to the 10-char long VERSION\n",
};

inline constexpr const char *version_line = "verstamp version: %s\n";
inline constexpr const char *device_line = "Device specified is: %s\n";
inline constexpr const char *announcement = "--set_version set. VERSION will be changed to: %s\n";
inline constexpr const char *bad_length =
    "Error: VERSION must be a 7-14 character string. Length of specified string: %d\n";

inline constexpr const char *open_input = "Error opening input file.\n";
inline constexpr const char *open_backup = "Error opening backup file.\n";
inline constexpr const char *open_lock = "Error opening lock file .misc_backup.lock.\n";
inline constexpr const char *open_output = "Error opening output file.\n";
inline constexpr const char *read_input = "Error reading input file.\n";
inline constexpr const char *write_backup = "Error writing backup file.\n";
inline constexpr const char *read_backup = "Error reading backup file.\n";
inline constexpr const char *write_output = "Error writing output file.\n";
inline constexpr const char *close_input = "Error closing input file.\n";
inline constexpr const char *close_backup = "Error closing backup file.\n";
inline constexpr const char *close_output = "Error closing output file.\n";
inline constexpr const char *same_file = "Error: device and backup file are the same file.\n";
inline constexpr const char *unfinished =
    "Error: misc_backup holds a device whose stamping did not finish. Put it back onto that "
    "device first, or move misc_backup and .misc_backup.pending away.\n"
    "Error opening backup file.\n";
inline constexpr const char *record_unknown =
    "Error: could not look for .misc_backup.pending in this directory, so it is not known "
    "whether the last write-back from here finished. Nothing was changed; run verstamp again.\n";
inline constexpr const char *unfinished_on =
    "Error: misc_backup holds %s as it was before a stamping that did not finish. Put it back "
    "onto %s first, or move misc_backup and .misc_backup.pending away.\n";
inline constexpr const char *unfinished_restore_on =
    "Error: putting misc_backup back onto %s did not finish. Finish it first with "
    "verstamp-restore -d %s in this directory, or move misc_backup and .misc_backup.pending "
    "away.\n";
inline constexpr const char *backup_kept =
    "Error: misc_backup could not be replaced, and the backup it held is gone or going. This "
    "device's backup is kept as %s.\n";
inline constexpr const char *device_busy = "Error: another run is stamping this device.\n";
// Why the device was not opened or written: the first line of such a refusal, whose last
// is the device's message.
inline constexpr const char *device_missing =
    "Error: %s does not exist. Nothing was changed; check the path, then run again.\n";
inline constexpr const char *not_a_device =
    "Error: %s is not a device to stamp: only an image file, a block device, raw flash or a "
    "UBI volume is. Nothing was changed.\n";
inline constexpr const char *mounted_at =
    "Error: %s is in use: a file system on it is mounted at %s. Nothing was changed; unmount "
    "it, then run again.\n";
inline constexpr const char *device_in_use =
    "Error: %s is in use (mounted, perhaps in another mount namespace, swapped on, held by "
    "another driver, or under an attached UBI device). Nothing was changed; free it, then run "
    "again.\n";
inline constexpr const char *read_only_disk =
    "Error: %s is read-only, so it was not written; misc_backup holds its content. Make it "
    "writable (blockdev --setrw %s), then run again.\n";
inline constexpr const char *read_only_image =
    "Error: %s cannot be written by this user (it is read-only, or its file system is), so it "
    "was not written; misc_backup holds its content. Make it writable (chmod u+w, or mount its "
    "file system read-write), then run again.\n";
inline constexpr const char *written_while_copied =
    "Error: %s was written by another program while it was copied, so the copy would hold "
    "bytes that it never held at one time. Nothing was changed; stop the program that "
    "writes it, then run again.\n";
inline constexpr const char *written_since_copied =
    "Error: %s was written by another program since it was copied: where the stamp goes it "
    "no longer holds what misc_backup holds. Nothing was written onto it; misc_backup holds "
    "it as it was copied. Stop the program that writes it, then run again.\n";
inline constexpr const char *busy = "Error: another run is using misc_backup in this directory.\n";

// A file that another user could have written, which no byte of goes onto a device. The
// first line of such a refusal; its last is the backup's message.
namespace trust {

inline constexpr const char *refused = "Error: %s\n";
// The advice makes a new file: one whose owner or mode is changed in place keeps every
// descriptor that was opened on it before, and whoever holds one still writes it.
inline constexpr const char *untrusted =
    "%s is not trusted: %s. Nothing was changed; check it, then put a copy of your own, "
    "which only you can write, in its place ((umask 077 && cp %s %s.new) && mv %s.new %s), "
    "then run again.";
inline constexpr const char *unknown_status = "its owner and mode cannot be read";
inline constexpr const char *not_regular = "it is not a regular file";
inline constexpr const char *another_owner =
    "it belongs to uid %u, not to uid %u, who runs this, so another user could have "
    "written it";
inline constexpr const char *others_may_write =
    "its mode %04o lets users other than its owner, uid %u, write it";
inline constexpr const char *more_names =
    "it has %ju names, so another user could have written it through another one";
inline constexpr const char *foreign_link =
    "%s is a symbolic link of uid %u, not of root or of uid %u, who runs this, so another "
    "user could point it at any file. Nothing was changed; name the device by a path "
    "without it, then run again.";

// A file that a seal refuses, or that has none where the file system cannot tell its
// owner. The first sentence of such a refusal; the advice follows, by program.
inline constexpr const char *other_key =
    "%s is sealed with another key (%s) than this user's on this station (%s), so it was made "
    "on another station or by another user.";
inline constexpr const char *other_device =
    "%s is sealed for another device (%s), not for this one (%s).";
inline constexpr const char *broken_seal =
    "%s does not fit its seal: it was changed since it was sealed, or put here from another "
    "directory.";
inline constexpr const char *owners_not_told =
    "%s has no seal, and on this file system (a share, or one that keeps no owners) its owner "
    "and mode do not show who could have written it.";
inline constexpr const char *restore_advice =
    " Nothing was changed; if you know it to be this device's, run verstamp-restore "
    "--trust-backup -d %s.";
inline constexpr const char *stamp_advice =
    " Nothing was changed; if you know it to be this device's, finish it with "
    "verstamp-restore --trust-backup -d %s in this directory, or move misc_backup and "
    ".misc_backup.pending away.";

} // namespace trust

// Putting a backup back (verstamp-restore). A refusal's first line names the device and
// says what to do; its last line is one of the messages above.
namespace restore {

inline constexpr std::array<const char *, 7> usage = {
    "verstamp-restore usage:\n",
    "verstamp-restore [-h|--help] [-v|--version] [--whole] [--trust-backup] -d|--device "
    "<DEVICE>\n",
    "\t-h | --help: display this message\n",
    "\t-v | --version: display program version\n",
    "\t-d | --device <DEVICE>: device onto which to put misc_backup of this directory back\n",
    "\t--whole: put it back even where the device differs from it outside the version field\n",
    "\t--trust-backup: take misc_backup and its record though no seal of this station's "
    "shows them to be this device's\n",
};
inline constexpr const char *version_line = "verstamp-restore version: %s\n";

inline constexpr const char *put_back = "misc_backup is back on %s.\n";
inline constexpr const char *already_back = "%s holds misc_backup already; nothing was written.\n";

// The first line of a refusal: the device, then why and what to do.
inline constexpr const char *refused = "Error: misc_backup was not put back onto %s: %s\n";
inline constexpr const char *missing =
    "it does not exist. Nothing was changed; check the path, then run verstamp-restore again.";
inline constexpr const char *not_a_device =
    "it is not a device to put a backup onto: only an image file, a block device, raw flash or "
    "a UBI volume is. Nothing was changed.";
inline constexpr const char *in_use =
    "it cannot be opened, or it is in use (mounted, swapped on, held by another driver, or "
    "under an attached UBI device). Nothing was changed; free it, then run verstamp-restore "
    "again.";
inline constexpr const char *device_held =
    "another run holds it. Nothing was changed; let that run end, then run verstamp-restore "
    "again.";
inline constexpr const char *directory_held =
    "another run is using misc_backup in this directory. Nothing was changed; let it end, "
    "then run verstamp-restore again.";
inline constexpr const char *not_writable =
    "it cannot be written: it is read-only, a bad erase block or a busy volume would have to "
    "be written, or it is no longer the device that was read. Nothing was changed.";
inline constexpr const char *no_directory =
    "this directory, or its lock file .misc_backup.lock, cannot be opened. Nothing was "
    "changed; run verstamp-restore in the directory that holds the device's misc_backup.";
inline constexpr const char *no_backup =
    "there is no misc_backup file in this directory that can be read. Nothing was changed; "
    "run verstamp-restore in the directory that holds the device's misc_backup.";
inline constexpr const char *record_unknown =
    "could not look for .misc_backup.pending in this directory, so it is not known whether the "
    "last write-back from here finished. Nothing was changed; run verstamp-restore again.";
inline constexpr const char *not_recorded =
    "the unfinished write-back recorded in this directory was not onto this device, or the "
    "device or misc_backup changed since.";
inline constexpr const char *same_file =
    "misc_backup is this device itself (another name or link of it, or the file behind it). "
    "Nothing was changed; run verstamp-restore in the directory that holds the device's "
    "misc_backup.";
inline constexpr const char *other_length =
    "misc_backup holds %llu bytes and the device %llu, so it is another device's copy. Nothing "
    "was changed.";
inline constexpr const char *written_while_compared =
    "it was written by another program while it was compared with misc_backup. Nothing was "
    "changed; stop the program that writes it, then run verstamp-restore again.";
inline constexpr const char *differs =
    "they differ in %llu %s outside the version field, the first at byte %llu, so "
    "misc_backup may be another device's copy. Nothing was changed; to put it back all the "
    "same, run verstamp-restore --whole -d %s.";

} // namespace restore

} // namespace messages

#endif
