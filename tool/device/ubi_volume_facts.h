// SPDX-License-Identifier: Apache-2.0
// What UBI tells of a volume, through a request that changes nothing and its sysfs folder.
#ifndef TOOL_DEVICE_UBI_VOLUME_FACTS_H
#define TOOL_DEVICE_UBI_VOLUME_FACTS_H

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

// Whether the character device open on `fd` (status `status`) is a UBI volume: it
// answers a request that only volumes take, and that changes nothing, or it is a volume
// whose update was cut short.
bool is_ubi_volume(int fd, const struct stat &status);

// The volume's size as reading gives it: the reserved eraseblocks of a dynamic volume,
// the data of a static one.
std::optional<std::uint64_t> ubi_volume_size(const struct stat &status);

// The size of the volume's logical eraseblocks (status `status`); none where it cannot be
// read.
std::optional<std::uint64_t> ubi_eraseblock_size(const struct stat &status);

// "static" or "dynamic"; none where it cannot be read.
std::optional<std::string> ubi_volume_type(const struct stat &status);

// The volume's update marker: 1 while an update that was begun is not finished; none
// where it cannot be read.
std::optional<std::uint64_t> ubi_update_marker(const struct stat &status);

// Whether the update of the volume (status `status`) was cut short: it then reads
// nothing until it is written whole again.
bool ubi_update_unfinished(const struct stat &status);

#endif
