// SPDX-License-Identifier: Apache-2.0
#include "tool/ubi_writer.h"

#include "tool/file_copy.h"
#include "tool/messages.h"
#include "tool/sysfs_attribute.h"

#include <mtd/ubi-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <vector>

namespace {

// The path of one attribute in the volume's sysfs folder.
std::string volume_attribute_path(const struct stat &status, const char *name) {
  return sysfs_folder(status) + "/" + name;
}

// Writes all of `bytes` to `out` as the data that UBI awaits after a request; the offset
// is UBI's, not the file's.
bool write_awaited(int out, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(out, bytes.data(), bytes.size());
    if (put <= 0) {
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return true;
}

std::vector<char> read_range(int fd, std::uint64_t start, std::uint64_t end) {
  std::vector<char> bytes(static_cast<std::size_t>(end - start));
  if (read_at(fd, bytes.data(), bytes.size(), start) != static_cast<ssize_t>(bytes.size())) {
    bytes.clear();
  }
  return bytes;
}

// The backup's bytes [start, end) with the field stamped; empty when they cannot be read.
std::vector<char> stamped_backup(int backup, std::uint64_t start, std::uint64_t end,
                                 const version_field &field) {
  std::vector<char> bytes = read_range(backup, start, end);
  if (bytes.size() == end - start) {
    stamp_block(bytes, start, field);
  }
  return bytes;
}

// The eraseblock that holds the field is changed in one step: after a power cut the
// volume holds the old block or the new one, never a mix.
step_result change_field_eraseblock(int out, int backup, std::uint64_t length,
                                    std::uint64_t eraseblock_size, const version_field &field) {
  const std::uint64_t number = version_field_offset / eraseblock_size;
  const std::uint64_t start = number * eraseblock_size;
  const std::uint64_t end = std::min(length, start + eraseblock_size);
  const std::vector<char> stamped = stamped_backup(backup, start, end, field);
  if (stamped.size() != end - start) {
    return io_failure(messages::read_backup);
  }
  // Each change costs an erase of the flash under it: a repeated version costs none.
  if (read_range(out, start, end) == stamped) {
    return {};
  }
  ubi_leb_change_req change{};
  change.lnum = static_cast<std::int32_t>(number);
  change.bytes = static_cast<std::int32_t>(stamped.size());
  change.dtype = 3; // long-term data, as UBI's own tools mark it
  // A refused request (a volume in use, or changed since) has written nothing.
  if (ioctl(out, UBI_IOCEBCH, &change) != 0) {
    return open_failure(messages::open_output);
  }
  if (!write_awaited(out, stamped) || !sync_fd(out) || read_range(out, start, end) != stamped) {
    return io_failure(messages::write_output);
  }
  return {};
}

// A static volume cannot change one eraseblock: it is updated whole, from the backup.
step_result update_whole_volume(int out, const struct stat &status, int backup,
                                std::uint64_t length, const version_field &field) {
  const std::uint64_t field_end = std::min(length, version_field_end);
  const std::vector<char> field_now = read_range(backup, version_field_offset, field_end);
  if (field_now.size() != field_end - version_field_offset) {
    return io_failure(messages::read_backup);
  }
  // The backup is what the volume held when it was read, unless an update was cut short
  // since (then the volume reads nothing): the volume itself must show the field too.
  if (std::equal(field_now.begin(), field_now.end(), field.bytes.begin()) &&
      read_range(out, version_field_offset, field_end) == field_now) {
    return {};
  }
  auto bytes = static_cast<std::int64_t>(length);
  if (ioctl(out, UBI_IOCVOLUP, &bytes) != 0) {
    // Refused before it began (a volume in use, or no longer large enough): nothing was
    // written. Once the volume is marked as being updated, its content is gone.
    return sysfs_number(volume_attribute_path(status, "upd_marker")) == 0
               ? open_failure(messages::open_output)
               : io_failure(messages::write_output);
  }
  for (std::uint64_t at = 0; at < length; at += copy_block_size) {
    const std::uint64_t end = std::min(length, at + copy_block_size);
    const std::vector<char> chunk = stamped_backup(backup, at, end, field);
    if (chunk.size() != end - at) {
      return io_failure(messages::read_backup);
    }
    if (!write_awaited(out, chunk)) {
      return io_failure(messages::write_output);
    }
  }
  if (!sync_fd(out)) {
    return io_failure(messages::write_output);
  }
  for (std::uint64_t at = 0; at < length; at += copy_block_size) {
    const std::uint64_t end = std::min(length, at + copy_block_size);
    if (read_range(out, at, end) != stamped_backup(backup, at, end, field)) {
      return io_failure(messages::write_output);
    }
  }
  return {};
}

} // namespace

bool is_ubi_volume(int fd, const struct stat &status) {
  std::int32_t eraseblock = 0;
  if (ioctl(fd, UBI_IOCEBISMAP, &eraseblock) >= 0) {
    return true;
  }
  // A volume whose update was cut short refuses the request until it is written again;
  // its sysfs folder says so.
  return errno == EBADF && ubi_update_unfinished(status);
}

bool ubi_update_unfinished(const struct stat &status) {
  return sysfs_number(volume_attribute_path(status, "upd_marker")) == 1;
}

std::optional<std::uint64_t> ubi_volume_size(const struct stat &status) {
  return sysfs_number(volume_attribute_path(status, "data_bytes"));
}

bool ubi_range_at_risk(const struct stat &status, std::uint64_t length,
                       std::optional<byte_range> &at_risk) {
  at_risk.reset();
  if (length <= version_field_offset) {
    return true; // nothing is written
  }
  const std::optional<std::string> type = sysfs_line(volume_attribute_path(status, "type"));
  if (type == "static") {
    at_risk = byte_range{0, length};
  }
  return type == "static" || type == "dynamic";
}

step_result write_field_to_ubi_volume(int out, const struct stat &status, int backup,
                                      std::uint64_t length, const version_field &field) {
  if (length <= version_field_offset) {
    return {};
  }
  const std::optional<std::string> type = sysfs_line(volume_attribute_path(status, "type"));
  if (type == "static") {
    return update_whole_volume(out, status, backup, length, field);
  }
  const std::optional<std::uint64_t> eraseblock_size =
      sysfs_number(volume_attribute_path(status, "usable_eb_size"));
  if (type != "dynamic" || !eraseblock_size || *eraseblock_size == 0) {
    return open_failure(messages::open_output);
  }
  return change_field_eraseblock(out, backup, length, *eraseblock_size, field);
}
