// SPDX-License-Identifier: Apache-2.0
// The path a person names the device by, walked one name at a time as the kernel would,
// so that no symbolic link that another user owns leads the run to a file of theirs
// choosing. Devices often lie in directories that others may write (an image on a
// line's share), where the kernel follows anyone's link (fs.protected_symlinks guards
// only sticky directories).
#ifndef TOOL_DEVICE_DEVICE_PATH_H
#define TOOL_DEVICE_DEVICE_PATH_H

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

// A symbolic link on the way that neither root nor the running user owns.
struct foreign_link {
  std::string path; // the link's path, as reached from the path given
  uid_t owner;
};

// Where a walk of the device's path ended.
struct walked_path {
  // The status of the file at the last name, reached through no link but those followed;
  // none where nothing is there.
  std::optional<struct stat> last;
  std::optional<foreign_link> foreign; // the link that stopped the walk
  bool missing = false; // a name on the way is not there; not set where a look failed
};

// Walks `path` to its last name, following only the symbolic links that root or the
// running user owns, with each directory on the way held open so that none can be
// swapped for a link once passed. A file opened by `path` afterwards is the one the walk
// found only where it is the file of `last`.
walked_path walk_device_path(std::string_view path);

#endif
