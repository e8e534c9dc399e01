// SPDX-License-Identifier: Apache-2.0
#include "tool/record/pending_record.h"

#include "tool/basics/file_io.h"
#include "tool/basics/messages.h"
#include "tool/basics/shown_text.h"
#include "tool/basics/unique_fd.h"
#include "tool/files/backup.h"
#include "tool/files/content_digest.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <vector>

namespace {

// The record is text for a person first; the lines the next run reads are these.
constexpr std::string_view record_preamble =
    "# verstamp: writing misc_backup back onto the device below did not finish.\n"
    "# misc_backup, beside this file, holds the device's former content. Run verstamp\n"
    "# here again with the same device to finish the job, or put misc_backup back onto\n"
    "# the device (see verstamp(1)) and then move misc_backup and this file away.\n";
constexpr const char *device_line = "device: %s\n";
constexpr const char *kind_line = "kind: %s\n";
constexpr const char *node_line = "identity: %s %u:%u\n";
constexpr const char *file_line = "identity: file %u:%u inode %" PRIu64 "\n";
constexpr const char *length_line = "length: %" PRIu64 "\n";
constexpr const char *range_line = "may change: bytes %" PRIu64 " to %" PRIu64 "\n";
constexpr const char *change_line = "change: bytes %" PRIu64 " to %" PRIu64 ", former xxh64";
constexpr const char *former_digest = " %016" PRIx64;
constexpr std::string_view restore_line = "written by: verstamp-restore\n";
constexpr std::string_view finishing_key = "finishing field";
constexpr const char *version_line = "version: %s\n";
constexpr const char *backup_line =
    "backup: misc_backup, file %u:%u inode %" PRIu64 ", %" PRIu64 " bytes\n";
constexpr const char *digest_line = "backup digest: %s\n";

struct kind_name {
  device_kind kind;
  std::string_view name;
};
constexpr std::array<kind_name, 4> kind_names = {{{device_kind::image_file, "image file"},
                                                  {device_kind::block_device, "block device"},
                                                  {device_kind::raw_flash, "raw flash"},
                                                  {device_kind::ubi_volume, "UBI volume"}}};

std::string_view name_of(device_kind kind) {
  for (const kind_name &entry : kind_names) {
    if (entry.kind == kind) {
      return entry.name;
    }
  }
  return "other";
}

std::optional<device_kind> kind_named(std::string_view name) {
  for (const kind_name &entry : kind_names) {
    if (entry.name == name) {
      return entry.kind;
    }
  }
  return std::nullopt;
}

char type_of(const struct stat &status) {
  if (S_ISBLK(status.st_mode)) {
    return 'b';
  }
  return S_ISCHR(status.st_mode) ? 'c' : 'f';
}

std::string record_text(const pending_write_back &record) {
  std::string text(record_preamble);
  text += messages::formatted(device_line, printable_text(record.device_path).c_str());
  text += messages::formatted(kind_line, std::string(name_of(record.kind)).c_str());
  const auto number = static_cast<dev_t>(record.device_number);
  if (record.type == 'f') {
    text += messages::formatted(file_line, major(number), minor(number), record.inode);
  } else {
    text += messages::formatted(node_line, record.type == 'b' ? "block" : "character",
                                major(number), minor(number));
  }
  text += messages::formatted(length_line, record.length);
  text += messages::formatted(range_line, record.may_change.start, record.may_change.end - 1);
  for (const recorded_change &change : record.changes) {
    text += messages::formatted(change_line, change.unit.start, change.unit.end - 1);
    for (const std::uint64_t digest : change.former) {
      text += messages::formatted(former_digest, digest);
    }
    text += '\n';
  }
  if (!record.changes.empty()) {
    text += restore_line;
  }
  for (const version_field &field : record.finishing_fields) {
    text += finishing_key;
    text += ": ";
    for (const char byte : field.bytes) {
      text += messages::formatted("%02x", static_cast<unsigned>(static_cast<unsigned char>(byte)));
    }
    text += '\n';
  }
  text += messages::formatted(version_line, printable_text(record.version).c_str());
  const auto backup_number = static_cast<dev_t>(record.backup_device);
  text += messages::formatted(backup_line, major(backup_number), minor(backup_number),
                              record.backup_inode, record.backup_length);
  text += messages::formatted(digest_line, record.backup_digest.c_str());
  return text;
}

// The value of the line that starts with `key` (up to ": "), without its newline.
std::optional<std::string_view> line_value(std::string_view text, std::string_view key) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > key.size() + 1 && line.starts_with(key) && line[key.size()] == ':' &&
        line[key.size() + 1] == ' ') {
      return line.substr(key.size() + 2);
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Whether `value` reads as `pattern`, where each '#' stands for a decimal number, stored
// in turn into `numbers`. Written out rather than scanned, so that a static build needs
// no scanf.
bool matches(std::string_view value, std::string_view pattern,
             std::initializer_list<std::uint64_t *> numbers) {
  auto number = numbers.begin();
  const char *at = value.data();
  const char *const end = value.data() + value.size();
  for (const char expected : pattern) {
    if (expected != '#') {
      if (at == end || *at != expected) {
        return false;
      }
      ++at;
      continue;
    }
    if (number == numbers.end() || at == end || *at < '0' || *at > '9') {
      return false;
    }
    const auto [stop, error] = std::from_chars(at, end, **number++);
    if (error != std::errc()) {
      return false;
    }
    at = stop;
  }
  return at == end && number == numbers.end();
}

// A device number from its two parts as the record shows them; none where a part does not
// fit.
std::optional<std::uint64_t> device_number(std::uint64_t major_number, std::uint64_t minor_number) {
  constexpr std::uint64_t widest = std::numeric_limits<unsigned>::max();
  if (major_number > widest || minor_number > widest) {
    return std::nullopt;
  }
  return makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
}

bool read_identity(std::string_view value, pending_write_back &record) {
  std::uint64_t major_number = 0;
  std::uint64_t minor_number = 0;
  std::uint64_t inode = 0;
  if (matches(value, "file #:# inode #", {&major_number, &minor_number, &inode})) {
    record.type = 'f';
    record.inode = inode;
  } else if (matches(value, "block #:#", {&major_number, &minor_number})) {
    record.type = 'b';
  } else if (matches(value, "character #:#", {&major_number, &minor_number})) {
    record.type = 'c';
  } else {
    return false;
  }
  const std::optional<std::uint64_t> number = device_number(major_number, minor_number);
  record.device_number = number.value_or(0);
  return number.has_value();
}

bool read_backup(std::string_view value, pending_write_back &record) {
  std::uint64_t major_number = 0;
  std::uint64_t minor_number = 0;
  if (!matches(value, "misc_backup, file #:# inode #, # bytes",
               {&major_number, &minor_number, &record.backup_inode, &record.backup_length})) {
    return false;
  }
  const std::optional<std::uint64_t> number = device_number(major_number, minor_number);
  record.backup_device = number.value_or(0);
  return number.has_value();
}

// The values of every line that starts with `key`, in order.
std::vector<std::string_view> line_values(std::string_view text, std::string_view key) {
  std::vector<std::string_view> values;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (const std::optional<std::string_view> value = line_value(text.substr(at, end - at), key)) {
      values.push_back(*value);
    }
    at = end + 1;
  }
  return values;
}

// Digests as the record shows them: 16 lower-case hex digits each, after a space.
std::optional<std::vector<std::uint64_t>> read_digests(std::string_view text) {
  std::vector<std::uint64_t> digests;
  while (!text.empty()) {
    if (text.size() < 17 || text[0] != ' ') {
      return std::nullopt;
    }
    std::uint64_t digest = 0;
    const char *const first = text.data() + 1;
    const auto [stop, error] = std::from_chars(first, first + 16, digest, 16);
    if (error != std::errc() || stop != first + 16) {
      return std::nullopt;
    }
    digests.push_back(digest);
    text.remove_prefix(17);
  }
  return digests;
}

// The number of former digests a change of `unit` on a device of `kind` carries.
std::uint64_t digests_in(device_kind kind, byte_range unit) {
  const bool sectors = kind == device_kind::image_file || kind == device_kind::block_device;
  const std::uint64_t size = unit.end - unit.start;
  return sectors ? (size + recorded_sector_size - 1) / recorded_sector_size : 1;
}

// A restore's changes: units in order, each within the recorded range and the device,
// none overlapping the next, each with its digests.
bool read_changes(std::string_view text, pending_write_back &record) {
  const std::string_view prefix = ", former xxh64";
  std::uint64_t after = record.may_change.start;
  for (const std::string_view value : line_values(text, "change")) {
    const std::size_t cut = value.find(prefix);
    recorded_change change;
    std::uint64_t last = 0;
    if (cut == std::string_view::npos ||
        !matches(value.substr(0, cut), "bytes # to #", {&change.unit.start, &last}) ||
        last < change.unit.start || change.unit.start < after || last >= record.may_change.end) {
      return false;
    }
    change.unit.end = last + 1;
    std::optional<std::vector<std::uint64_t>> former =
        read_digests(value.substr(cut + prefix.size()));
    if (!former || former->size() != digests_in(record.kind, change.unit)) {
      return false;
    }
    change.former = std::move(*former);
    after = change.unit.end;
    record.changes.push_back(std::move(change));
  }
  return true;
}

// The fields of finishing stamps, each as 30 lower-case hex digits.
bool read_finishing_fields(std::string_view text, pending_write_back &record) {
  for (const std::string_view value : line_values(text, finishing_key)) {
    if (value.size() != 2 * version_field_size) {
      return false;
    }
    version_field field{};
    for (std::size_t at = 0; at < version_field_size; ++at) {
      unsigned byte = 0;
      const char *const first = value.data() + 2 * at;
      const auto [stop, error] = std::from_chars(first, first + 2, byte, 16);
      if (error != std::errc() || stop != first + 2) {
        return false;
      }
      field.bytes[at] = static_cast<char>(byte);
    }
    record.finishing_fields.push_back(field);
  }
  return true;
}

std::optional<pending_write_back> parse_record(std::string_view text) {
  pending_write_back record;
  const auto kind = line_value(text, "kind");
  const auto identity = line_value(text, "identity");
  const auto length = line_value(text, "length");
  const auto range = line_value(text, "may change");
  const auto backup = line_value(text, "backup");
  const auto digest = line_value(text, "backup digest");
  std::uint64_t last = 0;
  if (!kind || !kind_named(*kind) || !identity || !read_identity(*identity, record) || !length ||
      !matches(*length, "#", {&record.length}) || !range ||
      !matches(*range, "bytes # to #", {&record.may_change.start, &last}) ||
      last < record.may_change.start || last >= record.length || !backup ||
      !read_backup(*backup, record) || !digest || digest->empty()) {
    return std::nullopt;
  }
  record.backup_digest = std::string(*digest);
  record.kind = *kind_named(*kind);
  record.may_change.end = last + 1;
  record.device_path = std::string(line_value(text, "device").value_or(""));
  record.version = std::string(line_value(text, "version").value_or(""));
  record.earlier_form = line_value(text, "in that range").has_value();
  if (!read_changes(text, record) || !read_finishing_fields(text, record)) {
    return std::nullopt;
  }
  return record;
}

} // namespace

pending_write_back describe_write_back(std::string_view device, const struct stat &status,
                                       device_kind kind, std::uint64_t length,
                                       byte_range may_change, const version_field &field,
                                       const struct stat &backup, const std::string &digest) {
  pending_write_back record;
  record.device_path = std::string(device);
  record.kind = kind;
  record.type = type_of(status);
  record.device_number = record.type == 'f' ? status.st_dev : status.st_rdev;
  record.inode = record.type == 'f' ? status.st_ino : 0;
  record.length = length;
  record.may_change = may_change;
  const std::string_view bytes(field.bytes.data(), field.bytes.size());
  record.version = std::string(bytes.substr(0, bytes.find('\0')));
  record.backup_device = backup.st_dev;
  record.backup_inode = backup.st_ino;
  record.backup_length = static_cast<std::uint64_t>(backup.st_size);
  record.backup_digest = digest;
  return record;
}

record_lookup find_pending_record(int directory) {
  struct stat status {};
  if (fstatat(directory, pending_record_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return {errno != ENOENT, false, std::nullopt, std::nullopt};
  }
  const unique_fd file(
      openat(directory, pending_record_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // What it says decides what is written onto the device.
  if (file.valid() && S_ISREG(status.st_mode)) {
    if (std::optional<distrust> untrusted = why_untrusted(directory, file.get())) {
      return {false, true, untrusted, std::nullopt};
    }
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (!file.valid() && S_ISREG(status.st_mode) && failed_to_read(errno)) {
    return {false, true, std::nullopt, std::nullopt, true};
  }
  if (!file.valid() || !S_ISREG(status.st_mode) || size > longest_record) {
    return {false, true, std::nullopt, std::nullopt};
  }
  // One byte more than it held: a record that grew meanwhile is not read as whole.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  const ssize_t got = read_at(file.get(), text.data(), text.size(), 0);
  if (got < 0) {
    return {false, true, std::nullopt, std::nullopt, true};
  }
  if (static_cast<std::size_t>(got) == text.size()) {
    return {false, true, std::nullopt, std::nullopt};
  }
  text.resize(static_cast<std::size_t>(got));
  return {false, true, std::nullopt, parse_record(text)};
}

std::uint64_t record_length(const pending_write_back &record) {
  return record_text(record).size();
}

step_result put_pending_record(int directory, const pending_write_back &record) {
  const std::string text = record_text(record);
  if (text.size() > longest_record) {
    return io_failure(messages::close_backup); // never written where it could not be read
  }
  std::optional<backup_file> file = backup_file::create(directory);
  if (!file || !write_at(file->fd(), text.data(), text.size(), 0)) {
    return io_failure(messages::close_backup);
  }
  if (const step_result failed = file->put_in_place(pending_record_name)) {
    return failed;
  }
  return file->close() ? step_result{} : io_failure(messages::close_backup);
}

step_result remove_pending_record(int directory) {
  if (unlinkat(directory, pending_record_name, 0) != 0 || !sync_fd(directory)) {
    return io_failure(messages::close_backup);
  }
  return {};
}
