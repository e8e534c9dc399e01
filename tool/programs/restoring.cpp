// SPDX-License-Identifier: Apache-2.0
#include "tool/programs/restoring.h"

#include "tool/basics/file_io.h"
#include "tool/basics/messages.h"
#include "tool/basics/shown_text.h"
#include "tool/basics/unique_fd.h"
#include "tool/basics/wanted_content.h"
#include "tool/device/device.h"
#include "tool/device/device_writes.h"
#include "tool/files/backup.h"
#include "tool/files/backup_seal.h"
#include "tool/files/content_digest.h"
#include "tool/files/trusted_source.h"
#include "tool/media/medium.h"
#include "tool/record/pending_record.h"
#include "tool/write_back/write_back.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Writes the first line of a refusal: the device, then `why` and what to do.
void say_refused(std::string_view device, const std::string &why) {
  std::fprintf(stderr, messages::restore::refused, printable_text(device).c_str(), why.c_str());
}

// Refuses a file named `name` that another user could have written, before anything is
// written, created or removed.
failure refuse_untrusted(std::string_view device, const distrust &why, const char *name) {
  say_refused(device, untrusted_text(why, name, messages::trust::restore_advice, device));
  return open_failure(messages::open_backup);
}

// Refuses a file named `name` whose seal is another's, or that does not fit its seal.
failure refuse_sealed(std::string_view device, const seal_judgement &judged, const char *name,
                      const station &here) {
  say_refused(device,
              seal_refusal_text(judged, name, here, messages::trust::restore_advice, device));
  return open_failure(messages::open_backup);
}

// What a restore believes: the station's seals, unless the person takes the files as
// they are.
struct belief {
  std::optional<station> here;
  bool takes_unsealed = false;
};

// What a person is told of a shared step's refusal, by its reason.
struct refusal_text {
  failure_reason reason;
  const char *why;
};
constexpr std::array<refusal_text, 5> refusal_texts = {{
    {failure_reason::device_in_use, messages::restore::in_use},
    {failure_reason::device_locked, messages::restore::device_held},
    {failure_reason::directory_locked, messages::restore::directory_held},
    {failure_reason::device_refuses_writes, messages::restore::not_writable},
    {failure_reason::directory_unusable, messages::restore::no_directory},
}};

// Writes the first line of a refusal that a shared step ended the run with.
step_result explained(std::string_view device, step_result failed) {
  for (const refusal_text &text : refusal_texts) {
    if (failed && failed->reason == text.reason) {
      say_refused(device, text.why);
      break;
    }
  }
  return failed;
}

// Where the device and misc_backup differ.
struct differences {
  std::uint64_t outside_field = 0;          // bytes that differ outside the version field, where
                                            // they are counted
  std::uint64_t first_outside = 0;          // the first of them
  byte_range span;                          // from the first differing byte to the last
  std::vector<byte_range> blocks;           // the runs of 4 KiB blocks that differ
  std::optional<std::string> backup_digest; // where every byte of the backup was read
};

// Adds the 4 KiB block at `offset`, whose bytes `found` and `wanted` differ, to what was
// seen; its bytes are counted one by one only where the count is wanted.
void add_differing_block(std::span<const char> found, std::span<const char> wanted,
                         std::uint64_t offset, bool count_bytes, differences &seen) {
  const auto first = static_cast<std::size_t>(
      std::mismatch(found.begin(), found.end(), wanted.begin()).first - found.begin());
  const auto last = static_cast<std::size_t>(
      found.rend() - std::mismatch(found.rbegin(), found.rend(), wanted.rbegin()).first);
  seen.span = hull(seen.span, {offset + first, offset + last});
  const byte_range block{offset, offset + found.size()};
  if (!seen.blocks.empty() && seen.blocks.back().end >= block.start) {
    seen.blocks.back().end = std::max(seen.blocks.back().end, block.end);
  } else {
    seen.blocks.push_back(block);
  }
  if (!count_bytes) {
    return;
  }
  for (std::size_t at = first; at < last; ++at) {
    const std::uint64_t byte = offset + at;
    if (found[at] != wanted[at] && (byte < version_field_offset || byte >= version_field_end)) {
      seen.first_outside = seen.outside_field == 0 ? byte : seen.first_outside;
      ++seen.outside_field;
    }
  }
}

// Adds where the chunk at `start` differs, and returns whether it does: most chunks are
// equal, and one comparison of the whole chunk passes them at memory speed; a chunk that
// differs is compared a block at a time.
bool count_differences(std::span<const char> found, std::span<const char> wanted,
                       std::uint64_t start, bool count_bytes, differences &seen) {
  if (std::ranges::equal(found, wanted)) {
    return false;
  }
  constexpr auto block = static_cast<std::size_t>(device_block_size);
  for (std::size_t at = 0; at < wanted.size(); at += block) {
    const std::size_t size = std::min(block, wanted.size() - at);
    const std::span<const char> found_block = found.subspan(at, size);
    const std::span<const char> wanted_block = wanted.subspan(at, size);
    if (!std::ranges::equal(found_block, wanted_block)) {
      add_differing_block(found_block, wanted_block, start + at, count_bytes, seen);
    }
  }
  return true;
}

// Where the device's and the backup's data lie: where both have a hole, both read as
// zeros.
struct data_in_either {
  data_cursor device;
  data_cursor backup;

  std::uint64_t next(std::uint64_t at, std::uint64_t length) {
    return std::min(std::min(device.next_data(at), backup.next_data(at)), length);
  }
};

// Adds `size` zeros to `digest`.
void add_zeros(content_digest &digest, std::uint64_t size) {
  const std::vector<char> zeros(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, copy_block_size)));
  for (std::uint64_t left = size; left > 0;) {
    const std::uint64_t part = std::min<std::uint64_t>(left, zeros.size());
    digest.add({zeros.data(), static_cast<std::size_t>(part)});
    left -= part;
  }
}

// Compares the whole device open on `device` with the backup, a chunk at a time; an
// image's holes that the backup shares are passed over. `checked` hears each chunk of the
// backup that a write may take bytes from, as it was compared. Where every byte of the backup is
// read, or `whole` asks for a record of many units, the backup's digest, which a record carries, is
// taken on the way: a shared hole counts as zeros there, which costs no read.
bool compare_with_backup(const held_device &held, int backup, std::uint64_t length, bool whole,
                         differences &seen, checked_copy &checked, sealed_digest *sealing) {
  const int device = held.fd.get();
  const bool image = held.kind == device_kind::image_file;
  const bool digesting = !image || whole;
  const bool count_bytes = !whole;
  content_digest digest;
  data_in_either data_at{{device, length}, {backup, length}};
  for (std::uint64_t at = 0; at < length;) {
    if (image) {
      // The chunks before the one that holds the next data are holes in both.
      const std::uint64_t data = data_at.next(at, length);
      const std::uint64_t next = data >= length ? length : data / copy_block_size * copy_block_size;
      checked.saw_zeros(at, next);
      if (digesting && next > at) {
        add_zeros(digest, next - at);
      }
      if (sealing != nullptr && next > at) {
        sealing->add_zeros(next - at);
      }
      at = std::max(at, next);
      if (at >= length) {
        break;
      }
    }
    const byte_range chunk{at, std::min(length, at + copy_block_size)};
    const std::vector<char> found = read_bytes(device, chunk);
    const std::vector<char> wanted = read_bytes(backup, chunk);
    if (found.empty() || wanted.empty()) {
      return false;
    }
    // Only a chunk that differs is written from, on a device whose units lie within a
    // chunk; on flash and volumes a unit that differs may take in a chunk that does not.
    if (count_differences(found, wanted, chunk.start, count_bytes, seen) ||
        !cut_by_sector(held.kind)) {
      checked.saw(chunk.start, wanted);
    }
    if (digesting) {
      digest.add(wanted);
    }
    if (sealing != nullptr) {
      sealing->add(wanted);
    }
    at = chunk.end;
  }
  if (digesting) {
    seen.backup_digest = digest.text();
  }
  return true;
}

// Reads what differs, where every read of the device hands over what it holds.
outcome<differences> find_differences(const held_device &held, int backup, std::uint64_t length,
                                      bool whole, checked_copy &checked, sealed_digest *sealing) {
  make_reads_current(held);
  const read_watch watch(held);
  const std::vector<std::uint64_t> writes_before = writes_seen(held);
  differences seen;
  if (!compare_with_backup(held, backup, length, whole, seen, checked, sealing) ||
      !watch.all_good()) {
    return io_failure(messages::read_input);
  }
  if (writes_seen(held) != writes_before) {
    say_refused(held.path, messages::restore::written_while_compared);
    return open_failure(messages::open_output);
  }
  return seen;
}

// "misc_backup" open as the copy that may be put back, its length, and what its seals
// say, where they are to be checked against its bytes.
struct opened_backup {
  unique_fd fd;
  std::uint64_t length;
  std::optional<seal_judgement> sealed;
};

// Opens "misc_backup" and checks that it may be this device's copy: a regular file, not
// the device itself, sealed for it here (which its bytes must then fit) or trusted by
// its owner and mode, as long as the device.
outcome<opened_backup> open_backup_for(const held_device &held, int directory,
                                       const belief &believed) {
  const std::string &device = held.path;
  unique_fd backup(openat(directory, backup_file_name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!backup.valid() || fstat(backup.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    say_refused(device, messages::restore::no_backup);
    return open_failure(messages::open_backup);
  }
  if (backup_is_the_device(held.fd.get(), held.status, directory)) {
    say_refused(device, messages::restore::same_file);
    return io_failure(messages::same_file);
  }
  const outcome<std::vector<seal_line>> seals = find_backup_seals(directory);
  if (seals.failed()) {
    return *seals.failed();
  }
  const std::optional<station> &here = believed.here;
  const bool sealing = here && !believed.takes_unsealed;
  const seal_judgement judged = judge_seals(*seals, sealing ? here : std::nullopt);
  const bool sealed = judged.verdict == seal_verdict::sealed;
  if (const std::optional<distrust> untrusted =
          why_untrusted(directory, backup.get(), sealing, sealed)) {
    return refuse_untrusted(device, *untrusted, backup_file_name);
  }
  if (judged.verdict == seal_verdict::other_key || judged.verdict == seal_verdict::other_device) {
    return refuse_sealed(device, judged, backup_file_name, *here);
  }
  const auto length = static_cast<std::uint64_t>(status.st_size);
  const std::optional<std::uint64_t> device_length = known_size(held.fd.get(), held.status);
  // A size that cannot be read is no size: nothing is known of the device.
  if (!device_length) {
    return io_failure(messages::read_input);
  }
  if (*device_length != length) {
    say_refused(device, messages::formatted(messages::restore::other_length,
                                            static_cast<unsigned long long>(length),
                                            static_cast<unsigned long long>(*device_length)));
    return open_failure(messages::open_backup);
  }
  return opened_backup{std::move(backup), length,
                       sealed ? std::optional<seal_judgement>(judged) : std::nullopt};
}

// A restore that finds the record of a cut write-back: the backup's bytes go back over
// all that the cut may have torn, where the device and the copy are the ones recorded.
step_result finish_cut_write_back(held_device &held, int directory,
                                  const std::optional<pending_write_back> &record,
                                  const belief &believed) {
  const std::string &device = held.path;
  const recorded_copy_check found = open_recorded_copy(held, directory, record, std::nullopt,
                                                       believed.here, believed.takes_unsealed);
  if (found.refused_seal) {
    return refuse_sealed(device, *found.refused_seal, backup_file_name, *believed.here);
  }
  if (found.untrusted) {
    return refuse_untrusted(device, *found.untrusted, backup_file_name);
  }
  if (found.unreadable) {
    return found.unreadable;
  }
  if (!found.copy) {
    say_refused(device, messages::restore::not_recorded);
    return refuse_to_finish(record);
  }
  sweep_leftovers(directory, held);
  const wanted_content wanted{found.copy->fd.get(), record->length, std::nullopt,
                              &found.copy->checked};
  return explained(device, finish_recorded(held, directory, wanted, record->may_change));
}

// Puts the backup back where nothing records a cut write-back: only what differs is
// written, and, unless `whole`, only where it differs inside the version field. Returns
// whether anything was to be changed.
outcome<bool> put_back_differences(held_device &held, int directory, bool whole,
                                   const belief &believed) {
  const std::string &device = held.path;
  const outcome<opened_backup> backup = open_backup_for(held, directory, believed);
  if (backup.failed()) {
    return *backup.failed();
  }
  const std::uint64_t length = backup->length;
  checked_copy checked(length);
  std::optional<sealed_digest> sealing;
  if (backup->sealed) {
    sealing.emplace(believed.here->key);
  }
  // Only a refusal tells the bytes that differ outside the field; --whole writes blocks.
  const outcome<differences> found = find_differences(held, backup->fd.get(), length, whole,
                                                      checked, sealing ? &*sealing : nullptr);
  if (found.failed()) {
    return *found.failed();
  }
  if (sealing && !seal_fits(*backup->sealed, *believed.here, sealed_copy, *sealing)) {
    seal_judgement broken = *backup->sealed;
    broken.verdict = seal_verdict::broken;
    return refuse_sealed(device, broken, backup_file_name, *believed.here);
  }
  const differences &seen = *found;
  if (seen.outside_field != 0 && !whole) {
    const std::string shown = printable_text(device);
    say_refused(device, messages::formatted(messages::restore::differs,
                                            static_cast<unsigned long long>(seen.outside_field),
                                            seen.outside_field == 1 ? "byte" : "bytes",
                                            static_cast<unsigned long long>(seen.first_outside),
                                            shown.c_str()));
    return open_failure(messages::open_backup);
  }
  // Past every refusal: what killed runs left goes, as the stamp's run removes it.
  sweep_leftovers(directory, held);
  if (seen.span.start >= seen.span.end) {
    return false;
  }
  // A partition that is in use is never written under, and found so before the record.
  if (!clear_of_claims(held, whole_units(seen.span, device_block_size, length))) {
    return *explained(device, open_failure(messages::open_input, failure_reason::device_in_use));
  }
  const wanted_content wanted{backup->fd.get(), length, std::nullopt, &checked, &seen.blocks};
  const outcome<std::optional<pending_write_back>> record =
      plan_record(held, wanted, seen.span, seen.backup_digest, &seen.blocks);
  if (record.failed()) {
    return *explained(device, record.failed());
  }
  if (const step_result failed =
          explained(device, write_back_recorded(held, directory, wanted, seen.span, *record,
                                                believed.here))) {
    return *failed;
  }
  return true;
}

// With the device and the directory held: finishes a cut write-back, or puts the backup
// back. Returns whether anything was to be changed.
outcome<bool> put_back_held(held_device &held, int directory, bool whole, const belief &believed) {
  const std::string &device = held.path;
  const record_lookup found =
      find_pending_record(directory, believed.here, believed.takes_unsealed);
  if (found.unknown) {
    say_refused(device, messages::restore::record_unknown);
    return open_failure(messages::open_backup);
  }
  if (found.refused_seal) {
    return refuse_sealed(device, *found.refused_seal, pending_record_name, *believed.here);
  }
  if (found.untrusted) {
    return refuse_untrusted(device, *found.untrusted, pending_record_name);
  }
  if (found.unreadable) {
    return io_failure(messages::read_backup);
  }
  if (found.present) {
    if (const step_result failed = finish_cut_write_back(held, directory, found.record, believed)) {
      return *failed;
    }
    return true;
  }
  return put_back_differences(held, directory, whole, believed);
}

} // namespace

step_result put_backup_back(const char *device, bool whole, bool takes_unsealed) {
  const walked_path walked = walk_device_path(device);
  if (walked.foreign) {
    say_refused(device, foreign_link_text(*walked.foreign));
    return open_failure(messages::open_input);
  }
  opened_device opened = open_device_for_reading(device, walked);
  if (opened.why == device_refusal::missing || opened.why == device_refusal::not_a_device) {
    say_refused(device, opened.why == device_refusal::missing ? messages::restore::missing
                                                              : messages::restore::not_a_device);
    return open_failure(messages::open_input);
  }
  if (!opened.held) {
    return explained(device, open_failure(messages::open_input, failure_reason::device_in_use));
  }
  held_device &held = *opened.held;
  if (const step_result failed = lock_device(held)) {
    return explained(device, failed);
  }
  // Held until the end, so that no other file can take the device's inode number.
  const unique_fd pinned = pin(held);
  if (!pinned.valid()) {
    return explained(device, open_failure(messages::open_input, failure_reason::device_in_use));
  }
  const unique_fd directory(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    return explained(device,
                     open_failure(messages::open_backup, failure_reason::directory_unusable));
  }
  const outcome<unique_fd> lock = hold_working_directory(directory.get());
  if (lock.failed()) {
    return explained(device, lock.failed());
  }
  const belief believed{this_station(held), takes_unsealed};
  const outcome<bool> changed = put_back_held(held, directory.get(), whole, believed);
  if (changed.failed()) {
    return changed.failed();
  }
  if (held.fd.valid() && !held.fd.close()) {
    return io_failure(messages::close_input);
  }
  std::printf(*changed ? messages::restore::put_back : messages::restore::already_back,
              printable_text(device).c_str());
  return {};
}
