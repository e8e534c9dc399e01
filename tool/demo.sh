#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Stamps a sample image and shows its version field before and after, then puts the
# backup back with verstamp-restore (the same program, started by its second name).
#   demo.sh VERSTAMP DIRECTORY
set -eu
tool=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

# 512 bytes: "M" everywhere but the version field, which holds a former version.
{
  head -c 160 /dev/zero | tr '\0' M
  printf '0.9.0-old\0\0\0\0\0\0'
  head -c 337 /dev/zero | tr '\0' M
} >sample.img

show_field() {
  echo "$1 (bytes 160 to 174 of $dir/sample.img):"
  od -A d -t x1z -j 160 -N 15 sample.img | head -n 1
}

show_field "before"
"$tool" --device sample.img --set_version 1.2.3-beta
show_field "after"
cmp -s misc_backup sample.img || echo "misc_backup holds the former content"
"$(dirname "$tool")/verstamp-restore" --device sample.img
show_field "put back"
