// SPDX-License-Identifier: Apache-2.0
#include "tool/media/medium.h"

#include "tool/basics/file_io.h"
#include "tool/device/ubi_volume_facts.h"
#include "tool/media/block_device.h"
#include "tool/media/raw_flash.h"
#include "tool/media/ubi_volume.h"

#include <fcntl.h>

step_result write_range(const held_device &held, int out, const wanted_content &wanted,
                        byte_range range) {
  switch (held.kind) {
  case device_kind::raw_flash:
    return write_range_to_flash(out, wanted, range);
  case device_kind::ubi_volume:
    return write_range_to_ubi_volume(out, held.status, wanted, range);
  case device_kind::image_file:
  case device_kind::block_device:
  case device_kind::other:
    break;
  }
  return write_range_to_blocks(held.path.c_str(), out, held.status, wanted, range);
}

write_risk range_at_risk(const held_device &held, std::uint64_t length, byte_range range) {
  switch (held.kind) {
  case device_kind::raw_flash:
    return flash_range_at_risk(held.fd.get(), length, range);
  case device_kind::ubi_volume:
    return ubi_range_at_risk(held.status, length, range);
  case device_kind::image_file:
  case device_kind::block_device:
  case device_kind::other:
    break;
  }
  return block_range_at_risk(length, range);
}

std::optional<std::uint64_t> unit_size(const held_device &held) {
  switch (held.kind) {
  case device_kind::raw_flash:
    return flash_erase_size(held.fd.get());
  case device_kind::ubi_volume:
    return ubi_eraseblock_size(held.status);
  case device_kind::image_file:
  case device_kind::block_device:
  case device_kind::other:
    break;
  }
  return device_block_size;
}

bool cut_by_sector(device_kind kind) {
  return kind == device_kind::image_file || kind == device_kind::block_device;
}

void make_reads_current(const held_device &held) {
  if (held.kind == device_kind::block_device) {
    // Written out first: what others wrote and did not sync would otherwise reach the
    // medium while the run reads, and move the counts that tell another writer.
    [[maybe_unused]] const bool synced = sync_fd(held.fd.get());
    [[maybe_unused]] const int dropped = posix_fadvise(held.fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  }
}

read_watch::read_watch(const held_device &held)
    : held_(held),
      failed_reads_(held.kind == device_kind::raw_flash ? uncorrectable_reads(held.fd.get())
                                                        : std::nullopt) {}

bool read_watch::all_good() const {
  if (held_.kind != device_kind::raw_flash) {
    return true;
  }
  return failed_reads_ && uncorrectable_reads(held_.fd.get()) == failed_reads_;
}
