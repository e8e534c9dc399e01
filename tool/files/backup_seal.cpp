// SPDX-License-Identifier: Apache-2.0
#include "tool/files/backup_seal.h"

#include "tool/basics/file_io.h"
#include "tool/basics/messages.h"
#include "tool/basics/shown_text.h"
#include "tool/basics/unique_fd.h"
#include "tool/device/board_identity.h"
#include "tool/files/backup.h"
#include "tool/files/station_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace {

constexpr std::string_view seal_preamble =
    "# verstamp: the seals of misc_backup beside this file, which tell the copy this station\n"
    "# made of its device from any other. Keep this file beside misc_backup.\n";
constexpr std::string_view seal_key_text = "seal: ";
constexpr std::size_t key_digits = 16;
constexpr std::size_t seal_digits = 64;
// A seal file holds a few lines; anything longer is no seal file of this tool's.
constexpr std::size_t longest_seal_file = 64 << 10;

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

std::optional<seal_line> read_seal_line(std::string_view line) {
  if (!line.starts_with(seal_key_text)) {
    return std::nullopt;
  }
  line.remove_prefix(seal_key_text.size());
  if (line.size() < key_digits + seal_digits + 3 || line[key_digits] != ' ' ||
      line[key_digits + 1 + seal_digits] != ' ') {
    return std::nullopt;
  }
  seal_line read{std::string(line.substr(0, key_digits)),
                 std::string(line.substr(key_digits + 1, seal_digits)),
                 std::string(line.substr(key_digits + seal_digits + 2))};
  if (!is_hex(read.key) || !is_hex(read.seal)) {
    return std::nullopt;
  }
  return read;
}

std::string seal_line_text(const seal_line &line) {
  std::string text(seal_key_text);
  text.append(line.key).append(" ").append(line.seal).append(" ").append(line.identity);
  return text.append("\n");
}

namespace {

std::vector<seal_line> read_seal_lines(std::string_view text) {
  std::vector<seal_line> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (std::optional<seal_line> line = read_seal_line(text.substr(0, end))) {
      lines.push_back(std::move(*line));
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

} // namespace

std::optional<station> this_station(const held_device &held) {
  const std::optional<seal_key> key = station_key();
  if (!key) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> length = known_size(held.fd.get(), held.status);
  std::optional<std::string> identity = length ? board_identity(held, *length) : std::nullopt;
  if (!identity) {
    return std::nullopt;
  }
  return station{*key, std::move(*identity)};
}

std::string seal_refusal_text(const seal_judgement &judged, const char *name, const station &here,
                              const char *advice, std::string_view device) {
  std::string why;
  switch (judged.verdict) {
  case seal_verdict::other_key:
    why = messages::formatted(messages::trust::other_key, name, judged.theirs.c_str(),
                              key_name(here.key).c_str());
    break;
  case seal_verdict::other_device:
    why = messages::formatted(messages::trust::other_device, name,
                              printable_text(judged.theirs).c_str(),
                              printable_text(here.identity).c_str());
    break;
  case seal_verdict::broken:
  case seal_verdict::sealed:
  case seal_verdict::unsealed:
    why = messages::formatted(messages::trust::broken_seal, name);
    break;
  }
  return why + messages::formatted(advice, printable_text(device).c_str());
}

seal_judgement judge_seals(const std::vector<seal_line> &lines,
                           const std::optional<station> &here) {
  seal_judgement judged;
  if (!here || lines.empty()) {
    return judged;
  }
  const std::string ours = key_name(here->key);
  judged.verdict = seal_verdict::other_key;
  judged.theirs = lines.front().key;
  for (const seal_line &line : lines) {
    if (line.key != ours) {
      continue;
    }
    if (line.identity == here->identity) {
      judged.verdict = seal_verdict::sealed;
      judged.seals.push_back(line.seal);
    } else if (judged.verdict == seal_verdict::other_key) {
      judged.verdict = seal_verdict::other_device;
      judged.theirs = line.identity;
    }
  }
  return judged;
}

bool seal_fits(const seal_judgement &judged, const station &here, std::string_view purpose,
               const sealed_digest &digest) {
  const std::string seal =
      seal_of(here.key, purpose, here.identity, digest.length(), digest.value());
  return judged.verdict == seal_verdict::sealed &&
         std::ranges::find(judged.seals, seal) != judged.seals.end();
}

seal_line seal_line_of(const station &here, std::string_view purpose, const sealed_digest &digest) {
  return {key_name(here.key),
          seal_of(here.key, purpose, here.identity, digest.length(), digest.value()),
          here.identity};
}

outcome<std::vector<seal_line>> find_backup_seals(int directory) {
  const unique_fd file(
      openat(directory, seal_file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT || !failed_to_read(errno)) {
      return std::vector<seal_line>{};
    }
    return io_failure(messages::read_backup);
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0) {
    return io_failure(messages::read_backup);
  }
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > longest_seal_file) {
    return std::vector<seal_line>{};
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  const ssize_t got = read_at(file.get(), text.data(), text.size(), 0);
  if (got < 0) {
    return io_failure(messages::read_backup);
  }
  text.resize(static_cast<std::size_t>(got));
  return read_seal_lines(text);
}

step_result put_backup_seals(int directory, const std::vector<seal_line> &lines) {
  std::optional<backup_file> file = backup_file::create(directory);
  if (!file) {
    return io_failure(messages::close_backup);
  }
  std::string text(seal_preamble);
  for (const seal_line &line : lines) {
    text += seal_line_text(line);
  }
  if (!write_at(file->fd(), text.data(), text.size(), 0)) {
    return io_failure(messages::close_backup);
  }
  if (const step_result failed = file->put_in_place(seal_file_name)) {
    return failed;
  }
  return file->close() ? step_result{} : io_failure(messages::close_backup);
}

bool add_file_to(sealed_digest &digest, int fd, std::uint64_t length) {
  data_cursor data(fd, length);
  std::vector<char> buffer(sealed_digest::chunk_size);
  for (std::uint64_t at = 0; at < length;) {
    const std::uint64_t next = data.next_data(at);
    if (next >= length) {
      digest.add_zeros(length - at);
      break;
    }
    const std::uint64_t chunk_start = next / sealed_digest::chunk_size * sealed_digest::chunk_size;
    if (chunk_start > at) {
      digest.add_zeros(chunk_start - at);
      at = chunk_start;
    }
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(sealed_digest::chunk_size, length - at));
    const ssize_t got = read_at(fd, buffer.data(), size, at);
    if (got != static_cast<ssize_t>(size)) {
      return false;
    }
    digest.add({buffer.data(), size});
    at += size;
  }
  return true;
}
