// SPDX-License-Identifier: Apache-2.0
#include "tool/programs/command_line.h"

#include "option_parser/option_parser.h"
#include "tool/basics/messages.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::int32_t help_id = 'h';
constexpr std::int32_t version_id = 'v';
constexpr std::int32_t device_id = 'd';
constexpr std::int32_t set_version_id = 's';
constexpr std::int32_t whole_id = 'w';
constexpr std::int32_t trust_backup_id = 't';

constexpr const char *help_names[] = {"help", "HELP", nullptr};
constexpr const char *version_names[] = {"version", nullptr};
constexpr const char *device_names[] = {"device", nullptr};
constexpr const char *set_version_names[] = {"set_version", nullptr};
constexpr const char *whole_names[] = {"whole", nullptr};
constexpr const char *trust_backup_names[] = {"trust-backup", nullptr};

[[noreturn]] void print_version(const char *line) {
  std::printf(line, VERSTAMP_VERSION);
  std::exit(0);
}

template <std::size_t lines>
[[noreturn]] void print_usage_text(const std::array<const char *, lines> &usage) {
  for (const char *line : usage) {
    std::fputs(line, stderr);
  }
  std::exit(1);
}

// The length test counts bytes, so a multi-byte character counts for each of its bytes.
void check_version_length(const char *version) {
  const std::size_t length = std::strlen(version);
  if (length < min_version_length || length > max_version_length) {
    std::fprintf(stderr, messages::bad_length, static_cast<int>(length));
    std::exit(1);
  }
}

} // namespace

void print_usage() {
  print_usage_text(messages::usage);
}

stamp_request settle_command_line(int argc, char **argv) {
  if (argc <= 1) {
    print_usage();
  }
  const option_spec table[] = {
      {help_id, 0, "h?", help_names},
      {version_id, 0, "v", version_names},
      {device_id, OPTION_TAKES_ARG, "d", device_names},
      {set_version_id, OPTION_TAKES_ARG, "s", set_version_names},
      {0, 0, nullptr, nullptr},
  };
  option_match *matches = parse_options(&argc, argv, table);

  bool usage_pending = count_option(matches, help_id) != 0;
  if (count_option(matches, version_id) != 0) {
    print_version(messages::version_line);
  }
  stamp_request request{nullptr, nullptr};
  if (first_option_arg(matches, device_id, &request.device) != 0) {
    std::fprintf(stderr, messages::device_line, request.device);
  }
  if (first_option_arg(matches, set_version_id, &request.version) != 0) {
    check_version_length(request.version);
    std::fprintf(stderr, messages::announcement, request.version);
  } else {
    usage_pending = true;
  }
  // There is no default device: a version alone is a misuse, like a missing version.
  if (usage_pending || request.device == nullptr) {
    print_usage();
  }
  // The texts point into argv, not into the list, so they outlive it.
  free_option_matches(matches);
  return request;
}

restore_request settle_restore_command_line(int argc, char **argv) {
  const option_spec table[] = {
      {help_id, 0, "h", help_names},
      {version_id, 0, "v", version_names},
      {device_id, OPTION_TAKES_ARG, "d", device_names},
      {whole_id, 0, "", whole_names},
      {trust_backup_id, 0, "", trust_backup_names},
      {0, 0, nullptr, nullptr},
  };
  option_match *matches = parse_options(&argc, argv, table);
  const bool usage_pending = count_option(matches, help_id) != 0;
  if (count_option(matches, version_id) != 0) {
    print_version(messages::restore::version_line);
  }
  restore_request request{nullptr, count_option(matches, whole_id) != 0,
                          count_option(matches, trust_backup_id) != 0};
  first_option_arg(matches, device_id, &request.device);
  free_option_matches(matches);
  // Operands are left in argv[1..argc-1]: a device named without -d is a misuse too.
  if (usage_pending || request.device == nullptr || argc > 1) {
    print_usage_text(messages::restore::usage);
  }
  std::fprintf(stderr, messages::device_line, request.device);
  return request;
}
