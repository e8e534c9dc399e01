#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# How often the read-back switches a buffered loop to direct I/O (its second resort):
# RUNS stamps of a loop device over an image file on ext4 (4 KiB and 1 KiB blocks) and
# on XFS, each loop-mounted in a private mount namespace; the LOOP_SET_DIRECT_IO calls
# are counted with strace. As root, with strace, e2fsprogs and xfsprogs.
#   bench/second_resort.sh TOOL [RUNS]
set -eu
tool=$(realpath "$1")
runs=${2:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare -m --propagation private sh -eu -c '
  tool=$1 runs=$2 work=$3
  for fs in ext4-4k ext4-1k xfs; do
    truncate -s 512M "$work/$fs.img"
    case $fs in
      ext4-4k) mkfs.ext4 -q -F -b 4096 "$work/$fs.img" ;;
      ext4-1k) mkfs.ext4 -q -F -b 1024 "$work/$fs.img" ;;
      xfs) mkfs.xfs -q -f "$work/$fs.img" ;;
    esac
    mkdir "$work/$fs" "$work/$fs.run"
    mount -o loop "$work/$fs.img" "$work/$fs"
    head -c 4194304 /dev/urandom >"$work/$fs/misc.img"
    loop=$(losetup -f --show --direct-io=off "$work/$fs/misc.img")
    switches=0 failures=0 run=0
    while [ "$run" -lt "$runs" ]; do
      (cd "$work/$fs.run" && strace -f -o "$work/trace" -e trace=ioctl "$tool" -d "$loop" \
        -s "2.0.0-run$run" 2>/dev/null) || failures=$((failures + 1))
      if grep -q LOOP_SET_DIRECT_IO "$work/trace"; then switches=$((switches + 1)); fi
      run=$((run + 1))
    done
    echo "$fs: second resort in $switches of $runs runs, $failures failed"
    losetup -d "$loop"
    umount "$work/$fs"
  done
' sh "$tool" "$runs" "$work"
