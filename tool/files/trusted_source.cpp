// SPDX-License-Identifier: Apache-2.0
#include "tool/files/trusted_source.h"

#include "tool/basics/messages.h"
#include "tool/basics/shown_text.h"
#include "tool/files/backup.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <cstdint>

namespace {

constexpr mode_t others_write = S_IWGRP | S_IWOTH;

// Whom, and with which write bits, the file system shows a file as it makes one: where
// it shows this user and no one else's write, owners and modes are what they are.
struct shown_own_file {
  uid_t owner;
  mode_t others_write;
};

std::optional<shown_own_file> how_own_files_show(int directory) {
  const std::optional<backup_file> probe = backup_file::create(directory);
  struct stat status {};
  if (!probe || fstat(probe->fd(), &status) != 0) {
    return std::nullopt;
  }
  return shown_own_file{status.st_uid, status.st_mode & others_write};
}

std::optional<distrust_reason> reason_against(const struct stat &status, uid_t owner,
                                              mode_t others_write_allowed) {
  if (status.st_uid != owner) {
    return distrust_reason::another_owner;
  }
  if ((status.st_mode & others_write & ~others_write_allowed) != 0) {
    return distrust_reason::others_may_write;
  }
  return std::nullopt;
}

// File systems whose owners and modes do not show who could have written a file: shares,
// where a client's root or the server's mapping decides what is shown (and a share may
// show every file as yours), and those that keep no owners at all.
constexpr std::array<std::uint32_t, 10> shown_owners_unsure = {
    0x6969,     // NFS
    0x517b,     // SMB1
    0xff534d42, // CIFS
    0xfe534d42, // SMB2 and 3
    0x4d44,     // FAT
    0x2011bab0, // exFAT
    0x5346544e, // NTFS
    0x65735546, // FUSE
    0x01021997, // 9P
    0x00c36400, // Ceph
};

bool owners_shown_truly(int directory) {
  struct statfs facts {};
  if (fstatfs(directory, &facts) != 0) {
    return false;
  }
  const auto type = static_cast<std::uint32_t>(facts.f_type);
  return std::ranges::find(shown_owners_unsure, type) == shown_owners_unsure.end();
}

} // namespace

std::optional<distrust> why_untrusted(int directory, int fd, bool sealing, bool sealed) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return distrust{distrust_reason::unknown_status, {}};
  }
  if (!S_ISREG(status.st_mode)) {
    return distrust{distrust_reason::not_regular, status};
  }
  if (status.st_nlink != 1) {
    return distrust{distrust_reason::more_names, status};
  }
  // On a share, an owner says nothing that a seal does not say better.
  if (sealing && !owners_shown_truly(directory)) {
    return sealed ? std::nullopt
                  : std::optional<distrust>(distrust{distrust_reason::owners_not_told, status});
  }
  const std::optional<distrust_reason> against = reason_against(status, geteuid(), 0);
  if (!against) {
    return std::nullopt;
  }
  // Only a file that fails is judged again, by what a file of this run's shows, so that a
  // file that passes costs nothing more.
  const std::optional<shown_own_file> own = how_own_files_show(directory);
  if (own && (own->owner != geteuid() || own->others_write != 0) &&
      !reason_against(status, own->owner, own->others_write)) {
    if (sealing && !sealed) {
      return distrust{distrust_reason::owners_not_told, status};
    }
    return std::nullopt;
  }
  return distrust{*against, status};
}

std::string untrusted_text(const distrust &why, const char *name, const char *seal_advice,
                           std::string_view device) {
  const auto owner = static_cast<unsigned>(why.status.st_uid);
  if (why.reason == distrust_reason::owners_not_told) {
    return messages::formatted(messages::trust::owners_not_told, name) +
           messages::formatted(seal_advice, printable_text(device).c_str());
  }
  std::string reason;
  switch (why.reason) {
  case distrust_reason::unknown_status:
    reason = messages::trust::unknown_status;
    break;
  case distrust_reason::not_regular:
    reason = messages::trust::not_regular;
    break;
  case distrust_reason::another_owner:
    reason = messages::formatted(messages::trust::another_owner, owner,
                                 static_cast<unsigned>(geteuid()));
    break;
  case distrust_reason::others_may_write:
    reason = messages::formatted(messages::trust::others_may_write,
                                 static_cast<unsigned>(why.status.st_mode & 07777), owner);
    break;
  case distrust_reason::more_names:
    reason = messages::formatted(messages::trust::more_names,
                                 static_cast<std::uintmax_t>(why.status.st_nlink));
    break;
  case distrust_reason::owners_not_told:
    break;
  }
  return messages::formatted(messages::trust::untrusted, name, reason.c_str(), name, name, name,
                             name);
}

std::string foreign_link_text(const foreign_link &link) {
  return messages::formatted(messages::trust::foreign_link, printable_text(link.path).c_str(),
                             static_cast<unsigned>(link.owner), static_cast<unsigned>(geteuid()));
}
