#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Drives the bash completion of verstamp in a real bash, as bash itself would call it:
# COMP_WORDS and COMP_CWORD set, the function that complete -p names called, and
# COMPREPLY read back.
#   completion_test.sh COMPLETION_FILE
set -u
# shellcheck source=/dev/null
source "$1" || exit 1
passed=0 failed=0

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
touch image.img imx.bin other 'my image'
mkdir images

# The completion function's replies for the words given, the last one being completed;
# sorted and joined by "|".
replies() {
  local spec function
  spec=$(complete -p "$1") || return
  function=${spec#*-F }
  function=${function%% *}
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd'|'
}

check() {
  local name=$1 expected=$2 got
  shift 2
  got=$(replies "$@")
  if [ "$got" = "$expected" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED $name: words ($*): expected '$expected', got '$got'"
  fi
}

spec=$(complete -p verstamp)
if [ "$spec" = "complete -F _verstamp verstamp" ]; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAILED registration: complete -p says '$spec'"
fi

files='image.img|images|imx.bin|my image|other'
check every_option '--HELP|--device|--help|--set_version|--version|-?|-d|-h|-s|-v' verstamp -
check long_options '--HELP|--device|--help|--set_version|--version' verstamp --
check one_long_option '--device' verstamp --de
check after_other_options '--set_version' verstamp -d image.img --s
check files_after_d 'image.img|images|imx.bin' verstamp -d im
check files_after_device 'image.img|images|imx.bin' verstamp --device im
check files_after_abbreviation 'my image' verstamp --dev my
check every_file_after_d "$files" verstamp -s 1.2.3.4 -d ''
check split_at_equals 'image.img|images|imx.bin' verstamp --device = im
check right_after_equals "$files" verstamp --device =
check unsplit_equals '--device=image.img|--device=images|--device=imx.bin' verstamp --device=im
check device_nodes '/dev/null' verstamp -d /dev/nul
check nothing_after_s '' verstamp -s 1.2
check nothing_after_set_version '' verstamp --set_version ''
check nothing_after_set_version_equals '' verstamp --set_version = 1
check nothing_for_an_operand '' verstamp -d image.img ot
check restore_options '--HELP|--device|--help|--trust-backup|--version|--whole|-d|-h|-v' verstamp-restore -
check restore_whole '--whole' verstamp-restore --w
check restore_files_after_d 'image.img|images|imx.bin' verstamp-restore --whole -d im
if [ -b /dev/loop0 ]; then
  got=$(replies verstamp -d /dev/loop)
  case "|$got|" in
    *'|/dev/loop0|'*) passed=$((passed + 1)) ;;
    *) failed=$((failed + 1)) && echo "FAILED block_devices: got '$got'" ;;
  esac
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
