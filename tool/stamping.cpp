#include "tool/stamping.h"

#include "tool/messages.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

[[noreturn]] void fail(const char *message) {
  std::fputs(message, stderr);
  std::exit(1);
}

int report_open_failure(const char *message) {
  std::fputs(message, stderr);
  return -1;
}

// Objects such as /dev/null cannot be synced; that is no failure of the data.
bool sync_fd(int fd) {
  return fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
}

// A new name is durable only once the directory that holds it is synced.
bool sync_current_directory() {
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool synced = sync_fd(fd);
  return close(fd) == 0 && synced;
}

bool same_file(const struct stat &a, const struct stat &b) {
  const bool both_devices =
      (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) || (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode));
  return (a.st_dev == b.st_dev && a.st_ino == b.st_ino) || (both_devices && a.st_rdev == b.st_rdev);
}

// Emptying "misc_backup" when it is the device would destroy the data to be saved.
void refuse_device_as_backup(std::FILE *device) {
  struct stat device_status {};
  struct stat backup_status {};
  if (fstat(fileno(device), &device_status) != 0 || stat(backup_file_name, &backup_status) != 0) {
    return;
  }
  if (same_file(device_status, backup_status)) {
    fail(messages::same_file);
  }
}

// A writing stream over `fd`, or null (and `fd` closed) when either cannot be had.
std::FILE *writing_stream(int fd) {
  std::FILE *stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (stream == nullptr && fd >= 0) {
    close(fd);
  }
  return stream;
}

// The tool runs as root in a directory that others may write to: a link planted at the
// name must not redirect the copy, and the copy of a protected device is not for all.
std::FILE *create_backup() {
  return writing_stream(open(
      backup_file_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
}

// Opens the device for writing in place: never created, never truncated, so an
// interrupted write-back cannot shorten an image and a mistyped path makes no file.
std::FILE *open_device_for_writing(const char *device) {
  return writing_stream(open(device, O_WRONLY | O_CLOEXEC));
}

// Moves what is left of `in` to `out` inside the kernel, sparing the copy through user
// memory. Adds the bytes moved to `offset`; returns false when the kernel cannot do it
// or meets a fault, so that the plain copy goes on from there and meets the fault
// itself, telling a read from a write.
bool copy_in_kernel(std::FILE *in, std::FILE *out, std::uint64_t &offset) {
  constexpr std::size_t most_per_call = std::size_t{1} << 30;
  const int in_fd = fileno(in);
  const int out_fd = fileno(out);
  if (in_fd < 0 || out_fd < 0) {
    return false;
  }
  for (;;) {
    const ssize_t moved = sendfile(out_fd, in_fd, nullptr, most_per_call);
    if (moved <= 0) {
      return moved == 0;
    }
    offset += static_cast<std::uint64_t>(moved);
  }
}

int back_up(const char *device) {
  std::FILE *in = std::fopen(device, "rb");
  if (in == nullptr) {
    return report_open_failure(messages::open_input);
  }
  refuse_device_as_backup(in);
  std::FILE *out = create_backup();
  if (out == nullptr) {
    return report_open_failure(messages::open_backup);
  }
  copy_stream(in, out, backup_stage, nullptr);
  close_input(in, backup_stage.close_input);
  close_output_durably(out, backup_stage.close_output);
  if (!sync_current_directory()) {
    fail(backup_stage.close_output);
  }
  return 0;
}

int write_back(const char *device, const version_field &field) {
  std::FILE *in = std::fopen(backup_file_name, "rb");
  if (in == nullptr) {
    return report_open_failure(messages::open_backup);
  }
  std::FILE *out = open_device_for_writing(device);
  if (out == nullptr) {
    return report_open_failure(messages::open_output);
  }
  copy_stream(in, out, stamping_stage, &field);
  close_input(in, stamping_stage.close_input);
  close_output_durably(out, stamping_stage.close_output);
  return 0;
}

} // namespace

version_field make_version_field(std::string_view version) {
  version_field field{};
  std::copy_n(version.begin(), std::min(version.size(), version_field_size - 1),
              field.bytes.begin());
  return field;
}

void stamp_block(std::span<char> block, std::uint64_t offset, const version_field &field) {
  const std::uint64_t first = std::max(offset, version_field_offset);
  const std::uint64_t last = std::min(offset + block.size(), version_field_end);
  for (std::uint64_t at = first; at < last; ++at) {
    block[at - offset] = field.bytes[at - version_field_offset];
  }
}

void copy_stream(std::FILE *in, std::FILE *out, const stage_messages &messages,
                 const version_field *field) {
  // Whole blocks go straight to the system: stdio's small buffer would only split them.
  std::setvbuf(in, nullptr, _IONBF, 0);
  std::setvbuf(out, nullptr, _IONBF, 0);
  const auto buffer = std::make_unique<char[]>(copy_block_size);
  std::uint64_t offset = 0;
  bool kernel_may_copy = true;
  while (!std::feof(in)) {
    // The field is stamped in user memory; the kernel may move everything after it.
    if (kernel_may_copy && (field == nullptr || offset >= version_field_end)) {
      if (copy_in_kernel(in, out, offset)) {
        return;
      }
      kernel_may_copy = false;
    }
    const std::size_t got = std::fread(buffer.get(), 1, copy_block_size, in);
    if (field != nullptr) {
      stamp_block({buffer.get(), got}, offset, *field);
    }
    if (got > 0 && std::fwrite(buffer.get(), 1, got, out) != got) {
      fail(messages.write_error);
    }
    if (std::ferror(in)) {
      fail(messages.read_error);
    }
    offset += got;
  }
}

void close_input(std::FILE *in, const char *message) {
  if (std::fclose(in) != 0) {
    fail(message);
  }
}

void close_output_durably(std::FILE *out, const char *message) {
  const bool flushed = std::fflush(out) == 0 && sync_fd(fileno(out));
  if (std::fclose(out) != 0 || !flushed) {
    fail(message);
  }
}

int back_up_and_stamp(const char *device, const version_field &field) {
  if (back_up(device) != 0) {
    return -1;
  }
  return write_back(device, field);
}
