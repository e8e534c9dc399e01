// SPDX-License-Identifier: Apache-2.0
// The kernel's attributes in sysfs: short text files of one value each, read without
// the stream library, which would bring its whole locale machinery into a static build.
#ifndef TOOL_BASICS_SYSFS_ATTRIBUTE_H
#define TOOL_BASICS_SYSFS_ATTRIBUTE_H

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The sysfs folder of the device node whose status is `status`: /sys/dev/block/M:m or
// /sys/dev/char/M:m.
std::string sysfs_folder(const struct stat &status);

// The subsystem that the device of the node whose status is `status` belongs to ("mtd",
// "ubi", "tty", "mem"...); none where sysfs does not tell.
std::optional<std::string> sysfs_subsystem(const struct stat &status);

// The names listed in the sysfs folder at `path`: none where there is no such folder, and
// no list at all where it is there but cannot be read.
std::optional<std::vector<std::string>> sysfs_entries(const std::string &path);

// The first line of the attribute at `path`, without its newline; none where it cannot
// be read.
std::optional<std::string> sysfs_line(const std::string &path);

// The attribute at `path` as a decimal number; none where it holds anything else.
std::optional<std::uint64_t> sysfs_number(const std::string &path);

// The value of `key` in the attribute at `path` that holds KEY=value lines (uevent).
std::optional<std::string> sysfs_value(const std::string &path, std::string_view key);

// The device number in the attribute at `path` that holds "major:minor" (dev).
std::optional<dev_t> sysfs_device_number(const std::string &path);

#endif
