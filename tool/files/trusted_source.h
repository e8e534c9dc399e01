// SPDX-License-Identifier: Apache-2.0
// Files that a run takes bytes from for a device, besides the device itself: the copy
// "misc_backup" that a restore or a finishing run writes back, and the record of a cut
// write-back that says what to write. Backups often lie in directories that others may
// write (a line's share, /tmp), so such a file is trusted only where no one but the
// running user could have written it since it was made.
#ifndef TOOL_FILES_TRUSTED_SOURCE_H
#define TOOL_FILES_TRUSTED_SOURCE_H

#include "tool/device/device_path.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

// Why a file is not trusted.
enum class distrust_reason {
  unknown_status,   // its owner and mode cannot be read
  not_regular,      // it is no regular file
  another_owner,    // another user owns it
  others_may_write, // its group or others may write it
  more_names,       // it has another name, through which someone may write it
  owners_not_told,  // the file system shows every file as one user's: only a seal tells
};

struct distrust {
  distrust_reason reason;
  struct stat status; // the file's, where it could be read
};

// Why the file open on `fd`, a name in `directory` opened without following a link,
// may not be a source of a device's bytes; none where it may. It must be a regular file
// with one name, owned by the user running the tool and writable by no one else. An
// access control list that lets others write shows in the group bits, which hold its
// mask. Where the file system cannot tell owners or modes (a share that shows every file
// as one user's, with one mode), a file that the run makes in `directory` shows what
// this user's files look like there. A run that can seal (`sealing`) trusts no file on a
// share, or where that look is all there is, but one `sealed` for it, since nothing else
// tells the user's files from another's there; a sealed file must still pass where owners
// show. A run that cannot seal judges the file by that look.
std::optional<distrust> why_untrusted(int directory, int fd, bool sealing, bool sealed);

// For a person: `name` is not trusted, why, that nothing was changed, and what to do;
// `seal_advice` (a format of the device's path) says it where only a seal could tell.
std::string untrusted_text(const distrust &why, const char *name, const char *seal_advice,
                           std::string_view device);

// For a person: the device's path leads through `link`, which another user may point
// anywhere, that nothing was changed, and what to do.
std::string foreign_link_text(const foreign_link &link);

#endif
