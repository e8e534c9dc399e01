// SPDX-License-Identifier: Apache-2.0
#include "tool/files/file_copy.h"

#include "tool/basics/messages.h"
#include "tool/basics/sealed_digest.h"
#include "tool/files/content_digest.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace {

constexpr std::uint64_t most_per_call = std::uint64_t{1} << 30;

std::size_t chunk(std::uint64_t offset, std::uint64_t end, std::uint64_t most) {
  return static_cast<std::size_t>(std::min(end - offset, most));
}

// What one call of the kernel's copies may move: as much as it takes, or a step that
// keeps a watched meter moving.
std::size_t step(std::uint64_t offset, std::uint64_t end, const progress_meter *meter) {
  return chunk(offset, end, meter != nullptr ? meter->step() : most_per_call);
}

// Where a person watches, the bytes counted are bytes on their way to the disk: each
// step's pages are sent to the disk at once, and the steps before are waited for, so the
// cache holds little, the rate is the disk's and the final sync is short. Copies that
// dirty no pages (clones, holes) cost nothing here; a fault shows at the final sync.
void report(progress_meter *meter, int out, std::uint64_t from, std::uint64_t to) {
  if (meter == nullptr) {
    return;
  }
  if (to > from) {
    sync_file_range(out, file_offset(from), file_offset(to - from), SYNC_FILE_RANGE_WRITE);
    sync_file_range(out, 0, file_offset(from), SYNC_FILE_RANGE_WAIT_BEFORE);
  }
  meter->advance_to(to);
}

// Moves bytes with copy_file_range, which lets the file system share the blocks (XFS
// and btrfs clone them) or copy them without leaving the kernel. Regular files only.
bool copy_with_copy_file_range(int in, int out, std::uint64_t &offset, std::uint64_t end,
                               progress_meter *meter) {
  while (offset < end) {
    off_t in_position = file_offset(offset);
    auto out_position = in_position;
    const ssize_t moved =
        copy_file_range(in, &in_position, out, &out_position, step(offset, end, meter), 0);
    if (moved <= 0) {
      // Some files report no bytes rather than an error: the next way finds out.
      return false;
    }
    report(meter, out, offset, offset + static_cast<std::uint64_t>(moved));
    offset += static_cast<std::uint64_t>(moved);
  }
  return true;
}

// Moves bytes with sendfile, which also reads block devices. Returns false when the
// kernel cannot do it or meets a fault, leaving the rest to the buffered copy.
bool copy_with_sendfile(int in, int out, std::uint64_t &offset, std::uint64_t end,
                        progress_meter *meter) {
  if (lseek(out, file_offset(offset), SEEK_SET) < 0) {
    return false;
  }
  while (offset < end) {
    auto position = file_offset(offset);
    const ssize_t moved = sendfile(out, in, &position, step(offset, end, meter));
    if (moved < 0) {
      return false;
    }
    if (moved == 0) {
      break;
    }
    report(meter, out, offset, offset + static_cast<std::uint64_t>(moved));
    offset += static_cast<std::uint64_t>(moved);
  }
  return true;
}

step_result copy_through_buffer(int in, int out, std::uint64_t &offset, std::uint64_t end,
                                const copy_messages &messages, progress_meter *meter,
                                content_digest *digest = nullptr,
                                sealed_digest *sealing = nullptr) {
  const auto buffer = std::make_unique<char[]>(copy_block_size);
  while (offset < end) {
    const ssize_t got = read_at(in, buffer.get(), chunk(offset, end, copy_block_size), offset);
    if (got < 0) {
      return io_failure(messages.read_error);
    }
    if (got == 0) {
      break;
    }
    if (!write_at(out, buffer.get(), static_cast<std::size_t>(got), offset)) {
      return io_failure(messages.write_error);
    }
    if (digest != nullptr) {
      digest->add({buffer.get(), static_cast<std::size_t>(got)});
    }
    if (sealing != nullptr) {
      sealing->add({buffer.get(), static_cast<std::size_t>(got)});
    }
    report(meter, out, offset, offset + static_cast<std::uint64_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

} // namespace

step_result copy_range(int in, int out, std::uint64_t &offset, std::uint64_t end,
                       const copy_messages &messages, progress_meter *meter) {
  // Each way goes on from where the one before it stopped.
  if (copy_with_copy_file_range(in, out, offset, end, meter) ||
      copy_with_sendfile(in, out, offset, end, meter)) {
    return {};
  }
  return copy_through_buffer(in, out, offset, end, messages, meter);
}

namespace {

constexpr copy_messages backup_copy = {messages::read_input, messages::write_backup};

// Copies an image's data extents only, so that its holes stay holes in the backup. A
// file that ends before its size says ends the copy as a read fault. A `sealing` digest
// hears every byte, a hole's as zeros: the bytes then pass through the buffer, read once.
step_result copy_data_extents(int device, int backup, std::uint64_t size, progress_meter *meter,
                              sealed_digest *sealing) {
  std::uint64_t from = 0;
  while (const std::optional<data_extent> extent = next_data_extent(device, from, size)) {
    std::uint64_t offset = extent->start;
    if (sealing != nullptr) {
      sealing->add_zeros(offset - from);
    }
    if (const step_result failed =
            sealing != nullptr
                ? copy_through_buffer(device, backup, offset, extent->end, backup_copy, meter,
                                      nullptr, sealing)
                : copy_range(device, backup, offset, extent->end, backup_copy, meter)) {
      return failed;
    }
    if (offset < extent->end) {
      return io_failure(messages::read_input);
    }
    from = extent->end;
  }
  if (sealing != nullptr) {
    sealing->add_zeros(size - std::min(from, size));
  }
  return {};
}

// Shares the whole of an image's blocks with its backup, where the file system can (XFS,
// btrfs): a reflink costs no copy, so only the digest reads the bytes.
bool clone_whole_file(int device, int backup) {
  return ioctl(backup, FICLONE, device) == 0;
}

// Adds the first `length` bytes of `file` to `sealing`, its holes as zeros.
bool digest_copy(int file, std::uint64_t length, sealed_digest &sealing) {
  data_cursor data(file, length);
  const auto buffer = std::make_unique<char[]>(copy_block_size);
  for (std::uint64_t at = 0; at < length;) {
    const std::uint64_t next = std::min(data.next_data(at), length);
    sealing.add_zeros(next - at);
    at = next;
    while (at < length && data.next_data(at) == at) {
      const std::size_t size = chunk(at, length, copy_block_size);
      if (read_at(file, buffer.get(), size, at) != static_cast<ssize_t>(size)) {
        return false;
      }
      sealing.add({buffer.get(), size});
      at += size;
    }
  }
  return true;
}

// Some files hold more than their size says (procfs gives 0): one read at the end finds
// out, and such a file is copied to its real end. An ordinary file costs that one read.
step_result copy_past_the_size(int device, int backup, std::uint64_t &length,
                               progress_meter *meter) {
  std::array<char, 4096> probe;
  const ssize_t got = read_at(device, probe.data(), probe.size(), length);
  if (got < 0) {
    return io_failure(messages::read_input);
  }
  if (got == 0) {
    return {};
  }
  if (!write_at(backup, probe.data(), static_cast<std::size_t>(got), length)) {
    return io_failure(messages::write_backup);
  }
  length += static_cast<std::uint64_t>(got);
  return copy_range(device, backup, length, to_the_end, backup_copy, meter);
}

// Some file systems (FAT through FUSE) refuse to set a file to the length it already
// has, so the length is set only where it differs: a copy that ends in a hole.
bool set_length(int fd, std::uint64_t length) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return false;
  }
  return static_cast<std::uint64_t>(status.st_size) == length ||
         ftruncate(fd, file_offset(length)) == 0;
}

// Copies an image whole and sets the backup's exact length. An image whose size changed
// while it was copied was being written by someone else: its copy is no backup. A
// `sealing` digest hears the copy's every byte: as they are copied, or, where the blocks
// are shared or the file held more than its size said, read from the copy after.
step_result copy_regular_file(int device, std::uint64_t size, int backup, std::uint64_t &length,
                              progress_meter *meter, sealed_digest *sealing) {
  length = size;
  const bool cloned = sealing != nullptr && clone_whole_file(device, backup);
  if (!cloned) {
    if (const step_result failed = copy_data_extents(device, backup, size, meter, sealing)) {
      return failed;
    }
    if (!set_length(backup, size)) {
      return io_failure(messages::write_backup);
    }
  }
  if (const step_result failed = copy_past_the_size(device, backup, length, meter)) {
    return failed;
  }
  struct stat after {};
  if (fstat(device, &after) != 0 || static_cast<std::uint64_t>(after.st_size) != size) {
    return io_failure(messages::read_input);
  }
  if (sealing != nullptr && (cloned || length != size)) {
    sealing->restart();
    if (!digest_copy(backup, length, *sealing)) {
      return io_failure(messages::read_backup);
    }
  }
  return {};
}

} // namespace

namespace {

step_result copy_whole_device(int device, const struct stat &status, int backup,
                              std::uint64_t &length, progress_meter *meter, content_digest *digest,
                              sealed_digest *sealing) {
  if (S_ISREG(status.st_mode)) {
    return copy_regular_file(device, static_cast<std::uint64_t>(status.st_size), backup, length,
                             meter, sealing);
  }
  // The bytes pass through the buffer anyway where the device splices nothing (raw flash,
  // UBI), so the digest costs no second read; a device's seal is taken the same way, so
  // that a large device is read once, whatever the memory left to cache its copy.
  if (digest != nullptr || sealing != nullptr) {
    return copy_through_buffer(device, backup, length, to_the_end, backup_copy, meter, digest,
                               sealing);
  }
  return copy_range(device, backup, length, to_the_end, backup_copy, meter);
}

} // namespace

outcome<std::uint64_t> copy_device(int device, const struct stat &status, int backup,
                                   progress_meter *meter, content_digest *digest,
                                   sealed_digest *sealing) {
  std::uint64_t length = 0;
  if (const step_result failed =
          copy_whole_device(device, status, backup, length, meter, digest, sealing)) {
    return *failed;
  }
  return length;
}
