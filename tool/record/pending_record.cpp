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
#include <memory>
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
constexpr std::string_view restore_line = "written by: verstamp-restore\n";
constexpr std::string_view change_key = "change";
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

// The lines before the changes: what a person reads first.
std::string head_text(const pending_write_back &record) {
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
  return text;
}

// Appends the `count` low hex digits of `value`, in lower case: a record of a large
// restore holds millions of digests, which printf would format slowly.
void append_hex(std::string &text, std::uint64_t value, int count = 16) {
  constexpr std::string_view digits = "0123456789abcdef";
  for (int shift = 4 * (count - 1); shift >= 0; shift -= 4) {
    text += digits[(value >> shift) & 0xf];
  }
}

void append_number(std::string &text, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  text.append(digits.data(), error == std::errc() ? end : digits.data());
}

void append_change_line(std::string &text, const recorded_change &change) {
  text += change_key;
  text += ": bytes ";
  append_number(text, change.unit.start);
  text += " to ";
  append_number(text, change.unit.end - 1);
  text += ", former xxh64";
  for (const std::uint64_t digest : change.former) {
    text += ' ';
    append_hex(text, digest);
  }
  text += '\n';
}

// The lines after the changes.
std::string tail_text(const pending_write_back &record) {
  std::string text;
  if (record.restore) {
    text += restore_line;
  }
  for (const version_field &field : record.finishing_fields) {
    text += finishing_key;
    text += ": ";
    for (const char byte : field.bytes) {
      append_hex(text, static_cast<unsigned char>(byte), 2);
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

// Writes a record's text into its file in large steps, whatever the number of its lines.
class record_writer {
public:
  explicit record_writer(int fd) : fd_(fd) {}

  // Adds `text`; false once a write failed or a line ran past what a reader reads.
  bool add(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      line_ += end - at;
      if (line_ > longest_record_line) {
        good_ = false;
      }
      if (end < text.size()) {
        line_ = 0;
      }
      at = end + 1;
    }
    pending_ += text;
    if (pending_.size() >= step) {
      flush();
    }
    return good_;
  }

  // Writes what is left; whether every write went through.
  bool finish() {
    flush();
    return good_;
  }

private:
  static constexpr std::size_t step = 1 << 20;

  void flush() {
    if (good_ && !pending_.empty()) {
      good_ = write_at(fd_, pending_.data(), pending_.size(), written_);
      written_ += pending_.size();
    }
    pending_.clear();
  }

  int fd_;
  std::string pending_;
  std::uint64_t written_ = 0;
  std::size_t line_ = 0;
  bool good_ = true;
};

// Reads a record's file a line at a time, in large steps.
class line_reader {
public:
  explicit line_reader(int fd) : fd_(fd) {}

  // The next line, without its newline; none at the end, where a read failed
  // (`failed()`), or where a line runs past what a record holds.
  std::optional<std::string_view> next() {
    while (true) {
      const std::size_t end = buffer_.find('\n', used_);
      if (end != std::string::npos) {
        const std::string_view line(buffer_.data() + used_, end - used_);
        used_ = end + 1;
        return line;
      }
      if (buffer_.size() - used_ > longest_record_line) {
        too_long_ = true;
        return std::nullopt;
      }
      if (at_end_) {
        if (used_ == buffer_.size()) {
          return std::nullopt;
        }
        const std::string_view last(buffer_.data() + used_, buffer_.size() - used_);
        used_ = buffer_.size();
        return last;
      }
      buffer_.erase(0, used_);
      used_ = 0;
      const std::size_t kept = buffer_.size();
      buffer_.resize(kept + step);
      const ssize_t got = read_at(fd_, buffer_.data() + kept, step, offset_);
      buffer_.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got < 0) {
        failed_ = true;
        return std::nullopt;
      }
      offset_ += static_cast<std::uint64_t>(got);
      at_end_ = got == 0;
    }
  }

  bool failed() const { return failed_; }
  bool too_long() const { return too_long_; }

private:
  static constexpr std::size_t step = 1 << 20;

  int fd_;
  std::string buffer_;
  std::size_t used_ = 0;
  std::uint64_t offset_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
  bool too_long_ = false;
};

// The value of `line` where it starts with `key` and ": ".
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
  if (line.size() > key.size() + 1 && line.starts_with(key) && line[key.size()] == ':' &&
      line[key.size() + 1] == ' ') {
    return line.substr(key.size() + 2);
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

// Digests as the record shows them: 16 hex digits each, after a space.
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

// A change line's value: a unit within the recorded range, after the one before (which
// ended at `after`), with its digests.
std::optional<recorded_change> read_change(std::string_view value, device_kind kind,
                                           byte_range may_change, std::uint64_t &after) {
  const std::string_view prefix = ", former xxh64";
  const std::size_t cut = value.find(prefix);
  recorded_change change;
  std::uint64_t last = 0;
  if (cut == std::string_view::npos ||
      !matches(value.substr(0, cut), "bytes # to #", {&change.unit.start, &last}) ||
      last < change.unit.start || change.unit.start < after || last >= may_change.end) {
    return std::nullopt;
  }
  change.unit.end = last + 1;
  std::optional<std::vector<std::uint64_t>> former =
      read_digests(value.substr(cut + prefix.size()));
  if (!former || former->size() != digests_in(kind, change.unit)) {
    return std::nullopt;
  }
  change.former = std::move(*former);
  after = change.unit.end;
  return change;
}

// What a sealed record's text gave when it was first read, under the station's key: each
// later reading must give it again, or the record was written meanwhile.
struct sealed_text {
  seal_key key;
  sealed_digest::chain digest;
};

// Adds a record's line to the digest of its text, unless it is the seal itself.
void add_line(sealed_digest &digest, std::string_view line) {
  if (!read_seal_line(line)) {
    digest.add(line);
    digest.add(std::string_view("\n"));
  }
}

// The changes of the record in `file`, read from it each time they are listed.
change_source changes_in(std::shared_ptr<const unique_fd> file, device_kind kind,
                         byte_range may_change, std::optional<sealed_text> sealed) {
  return [file = std::move(file), kind, may_change,
          sealed = std::move(sealed)](const change_listener &hear) {
    line_reader lines(file->get());
    std::optional<sealed_digest> digest;
    if (sealed) {
      digest.emplace(sealed->key);
    }
    std::uint64_t after = may_change.start;
    while (const std::optional<std::string_view> line = lines.next()) {
      if (digest) {
        add_line(*digest, *line);
      }
      const std::optional<std::string_view> value = value_of(*line, change_key);
      if (!value) {
        continue;
      }
      const std::optional<recorded_change> change = read_change(*value, kind, may_change, after);
      if (!change) {
        return listing::malformed;
      }
      if (!hear(*change)) {
        return listing::stopped;
      }
    }
    if (lines.failed()) {
      return listing::record_unreadable;
    }
    if (lines.too_long() || (digest && digest->value() != sealed->digest)) {
      return listing::malformed;
    }
    return listing::whole;
  };
}

// The field of a finishing stamp, as 30 hex digits.
std::optional<version_field> read_finishing_field(std::string_view value) {
  if (value.size() != 2 * version_field_size) {
    return std::nullopt;
  }
  version_field field{};
  for (std::size_t at = 0; at < version_field_size; ++at) {
    unsigned byte = 0;
    const char *const first = value.data() + 2 * at;
    const auto [stop, error] = std::from_chars(first, first + 2, byte, 16);
    if (error != std::errc() || stop != first + 2) {
      return std::nullopt;
    }
    field.bytes[at] = static_cast<char>(byte);
  }
  return field;
}

// The lines of a record that a run reads, but its changes: each key's first value.
constexpr std::array<std::string_view, 9> record_keys = {
    "device",  "kind",   "identity",      "length",       "may change",
    "version", "backup", "backup digest", "in that range"};

struct record_lines {
  std::array<std::optional<std::string>, record_keys.size()> values;
  std::vector<std::string> finishing_fields;
  bool lists_changes = false;

  const std::optional<std::string> &value(std::string_view key) const {
    const auto found = std::ranges::find(record_keys, key);
    return values[static_cast<std::size_t>(found - record_keys.begin())];
  }
};

// Reads the record's lines in one pass; a line's key is told apart up to its ": ".
void note_line(std::string_view line, record_lines &read) {
  if (value_of(line, change_key)) {
    read.lists_changes = true;
    return;
  }
  if (const std::optional<std::string_view> value = value_of(line, finishing_key)) {
    read.finishing_fields.emplace_back(*value);
    return;
  }
  for (std::size_t index = 0; index < record_keys.size(); ++index) {
    const std::optional<std::string_view> value = value_of(line, record_keys[index]);
    if (value && !read.values[index]) {
      read.values[index] = std::string(*value);
    }
  }
}

// The record that the lines say, but its changes; none where they do not read as one.
std::optional<pending_write_back> record_of(const record_lines &read) {
  pending_write_back record;
  const auto &kind = read.value("kind");
  const auto &identity = read.value("identity");
  const auto &length = read.value("length");
  const auto &range = read.value("may change");
  const auto &backup = read.value("backup");
  const auto &digest = read.value("backup digest");
  std::uint64_t last = 0;
  if (!kind || !kind_named(*kind) || !identity || !read_identity(*identity, record) || !length ||
      !matches(*length, "#", {&record.length}) || !range ||
      !matches(*range, "bytes # to #", {&record.may_change.start, &last}) ||
      last < record.may_change.start || last >= record.length || !backup ||
      !read_backup(*backup, record) || !digest || digest->empty()) {
    return std::nullopt;
  }
  record.backup_digest = *digest;
  record.kind = *kind_named(*kind);
  record.may_change.end = last + 1;
  record.device_path = read.value("device").value_or("");
  record.version = read.value("version").value_or("");
  record.earlier_form = read.value("in that range").has_value();
  for (const std::string &value : read.finishing_fields) {
    const std::optional<version_field> field = read_finishing_field(value);
    if (!field) {
      return std::nullopt;
    }
    record.finishing_fields.push_back(*field);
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

change_source listed_changes(std::vector<recorded_change> changes) {
  auto held = std::make_shared<const std::vector<recorded_change>>(std::move(changes));
  return [held = std::move(held)](const change_listener &hear) {
    for (const recorded_change &change : *held) {
      if (!hear(change)) {
        return listing::stopped;
      }
    }
    return listing::whole;
  };
}

record_lookup find_pending_record(int directory, const std::optional<station> &here,
                                  bool takes_unsealed) {
  struct stat status {};
  if (fstatat(directory, pending_record_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return {errno != ENOENT, false, std::nullopt, std::nullopt, false, std::nullopt};
  }
  auto file = std::make_shared<unique_fd>(
      openat(directory, pending_record_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file->valid() && S_ISREG(status.st_mode) && failed_to_read(errno)) {
    return {false, true, std::nullopt, std::nullopt, true, std::nullopt};
  }
  if (!file->valid() || !S_ISREG(status.st_mode)) {
    return {false, true, std::nullopt, std::nullopt, false, std::nullopt};
  }
  record_lines read;
  std::optional<sealed_digest> digest;
  if (here) {
    digest.emplace(here->key);
  }
  std::vector<seal_line> seals;
  line_reader lines(file->get());
  while (const std::optional<std::string_view> line = lines.next()) {
    if (std::optional<seal_line> seal = read_seal_line(*line)) {
      seals.push_back(std::move(*seal));
    }
    if (digest) {
      add_line(*digest, *line);
    }
    note_line(*line, read);
  }
  if (lines.failed()) {
    return {false, true, std::nullopt, std::nullopt, true, std::nullopt};
  }
  // What it says decides what is written onto the device.
  const bool believes_seals = here && !takes_unsealed;
  seal_judgement judged = judge_seals(seals, believes_seals ? here : std::nullopt);
  if (judged.verdict == seal_verdict::sealed && !seal_fits(judged, *here, sealed_record, *digest)) {
    judged.verdict = seal_verdict::broken;
  }
  const bool sealed = judged.verdict == seal_verdict::sealed;
  if (std::optional<distrust> untrusted =
          why_untrusted(directory, file->get(), believes_seals, sealed)) {
    return {false, true, untrusted, std::nullopt, false, std::nullopt};
  }
  if (!sealed && judged.verdict != seal_verdict::unsealed) {
    return {false, true, std::nullopt, std::nullopt, false, judged};
  }
  std::optional<pending_write_back> record = lines.too_long() ? std::nullopt : record_of(read);
  if (!record || !read.lists_changes) {
    return {false, true, std::nullopt, record, false, std::nullopt};
  }
  record->restore = true;
  std::optional<sealed_text> text;
  if (sealed) {
    text = sealed_text{here->key, digest->value()};
  }
  record->changes = changes_in(std::move(file), record->kind, record->may_change, std::move(text));
  // Read through once: a record whose changes do not read as such is no record.
  switch (record->changes([](const recorded_change &) { return true; })) {
  case listing::record_unreadable:
  case listing::device_unreadable:
    return {false, true, std::nullopt, std::nullopt, true, std::nullopt};
  case listing::malformed:
    return {false, true, std::nullopt, std::nullopt, false, std::nullopt};
  case listing::whole:
  case listing::stopped:
    break;
  }
  return {false, true, std::nullopt, record, false, std::nullopt};
}

step_result put_pending_record(int directory, const pending_write_back &record,
                               const std::optional<station> &here) {
  std::optional<backup_file> file = backup_file::create(directory);
  if (!file) {
    return io_failure(messages::close_backup);
  }
  record_writer writer(file->fd());
  std::optional<sealed_digest> digest;
  if (here) {
    digest.emplace(here->key);
  }
  const auto add = [&](std::string_view text) {
    if (digest) {
      digest->add(text);
    }
    return writer.add(text);
  };
  add(head_text(record));
  if (record.restore) {
    std::string line;
    const listing listed = record.changes([&](const recorded_change &change) {
      line.clear();
      append_change_line(line, change);
      return add(line);
    });
    if (listed == listing::device_unreadable) {
      return io_failure(messages::read_input);
    }
    if (listed == listing::record_unreadable) {
      return io_failure(messages::read_backup);
    }
    if (listed != listing::whole) {
      return io_failure(messages::close_backup); // never written where it could not be read
    }
  }
  add(tail_text(record));
  if (digest) {
    writer.add(seal_line_text(seal_line_of(*here, sealed_record, *digest)));
  }
  if (!writer.finish()) {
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
