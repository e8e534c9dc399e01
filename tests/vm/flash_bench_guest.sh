# SPDX-License-Identifier: Apache-2.0
# The flash benchmark in the test VM: per chip, the device's write calls per stamp, the
# time from the erase to the end of the read-back (the window in which the run holds
# its ending signals), and the whole run; then the careful way by hand and the tool side
# by side on 1 MiB and 64 MiB partitions. /files/tool is the tool measured.

rounds=$(cat /files/rounds)
tool=/files/tool

# image FILE SIZE: SIZE bytes of the pattern, repeated, with a former version in the field.
image() {
  rm -f "$1"
  while [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -lt "$2" ]; do
    cat /files/pattern >>"$1"
  done
  truncate -s "$2" "$1"
  printf 'OLDVERSION0001\000' | dd of="$1" bs=1 seek=160 conv=notrunc 2>/dev/null
}

# put DEVICE: the device filled with the image of its size, erased first.
put() {
  size=$(cat "/sys/class/mtd/$(basename "$1")/size")
  image /tmp/image "$size"
  flash_erase -q "$1" 0 0
  if [ "$(cat "/sys/class/mtd/$(basename "$1")/type")" = nand ]; then
    nandwrite -q -p "$1" /tmp/image
  else
    dd if=/tmp/image of="$1" bs=65536 2>/dev/null
  fi
  rm -f /tmp/image
}

# seconds COMMAND...: the command's wall-clock time.
seconds() {
  timed "$@" 2>&1 >/dev/null | tail -n 1
}

# window NAME DEVICE: write calls, signal hold and whole run of one stamp of DEVICE.
window() {
  put "$2"
  rm -rf /root/w && mkdir /root/w && cd /root/w
  strace -f -o /tmp/writes -P "$2" -e trace=pwrite64,write "$tool" -d "$2" -s 2.0.0-rc1 2>/dev/null
  calls=$(grep -c 'write' /tmp/writes)
  rm -rf /root/w && mkdir /root/w && cd /root/w
  put "$2"
  strace -f --seccomp-bpf -ttt -o /tmp/holds -e trace=rt_sigprocmask "$tool" -d "$2" \
    -s 2.0.0-rc1 2>/dev/null
  held=$(awk '/SIG_BLOCK/ { start = $2 } /SIG_SETMASK/ && start { d = $2 - start; if (d > most) most = d; start = 0 } END { printf "%.6f", most }' /tmp/holds)
  rm -rf /root/w && mkdir /root/w && cd /root/w
  put "$2"
  whole=$(seconds "$tool" -d "$2" -s 2.0.0-rc1)
  cd /root && rm -rf /root/w
  echo "window $1: write calls $calls, erase to read-back ${held} s, whole run ${whole} s"
}

# The careful way by hand, DEVICE BLOCK: back up, sync, the stamped block erased and
# written, read back and compared.
cat >/tmp/by_hand.sh <<'BY_HAND'
cat "$1" >misc_backup && sync misc_backup &&
  head -c "$2" misc_backup >block && printf '2.0.0-rc1\000\000\000\000\000\000' |
  dd of=block bs=1 seek=160 conv=notrunc 2>/dev/null &&
  flash_erase -q "$1" 0 1 &&
  if [ "$(cat "/sys/class/mtd/$(basename "$1")/type")" = nand ]; then
    nandwrite -q -p "$1" block
  else
    dd if=block of="$1" bs="$2" conv=fsync 2>/dev/null
  fi && dd if="$1" bs="$2" count=1 2>/dev/null | cmp -s - block
BY_HAND

# side_by_side NAME DEVICE: ROUNDS of the way by hand and the tool, alternating, each
# from the same content in a directory of its own; the medians and their ratio.
side_by_side() {
  block=$(cat "/sys/class/mtd/$(basename "$2")/erasesize")
  : >/tmp/hand
  : >/tmp/tool
  round=0
  while [ "$round" -lt "$rounds" ]; do
    put "$2"
    rm -rf /root/s && mkdir /root/s && cd /root/s
    timed sh /tmp/by_hand.sh "$2" "$block" 2>&1 >/dev/null | tail -n 1 >>/tmp/hand
    put "$2"
    rm -rf /root/s && mkdir /root/s && cd /root/s
    timed "$tool" -d "$2" -s 2.0.0-rc1 2>&1 >/dev/null | tail -n 1 >>/tmp/tool
    cd /root && rm -rf /root/s
    round=$((round + 1))
  done
  hand=$(sort -n /tmp/hand | sed -n "$(((rounds + 1) / 2))p")
  mine=$(sort -n /tmp/tool | sed -n "$(((rounds + 1) / 2))p")
  echo "side by side $1: by hand ${hand} s, tool ${mine} s, ratio $(awk -v a="$mine" -v b="$hand" 'BEGIN { printf "%.2f", a / b }')"
}

# restore_side_by_side NAME DEVICE: ROUNDS of putting the backup back after a stamp, by
# hand (the whole partition erased and written, or flashcp on NOR) and by
# verstamp-restore, alternating; the medians and their ratio.
ln -sf "$tool" /tmp/verstamp-restore
restore_side_by_side() {
  : >/tmp/hand
  : >/tmp/tool
  round=0
  put "$2"
  rm -rf /root/r && mkdir /root/r && cd /root/r
  while [ "$round" -lt "$rounds" ]; do
    "$tool" -d "$2" -s 2.0.0-rc1 2>/dev/null
    if [ "$(cat "/sys/class/mtd/$(basename "$2")/type")" = nand ]; then
      timed sh -c 'flash_erase -q "$1" 0 0 && nandwrite -q -p "$1" misc_backup' sh "$2" 2>&1 \
        >/dev/null | tail -n 1 >>/tmp/hand
    else
      timed flashcp misc_backup "$2" 2>&1 >/dev/null | tail -n 1 >>/tmp/hand
    fi
    "$tool" -d "$2" -s 2.0.0-rc1 2>/dev/null
    timed /tmp/verstamp-restore -d "$2" 2>&1 >/dev/null | tail -n 1 >>/tmp/tool
    round=$((round + 1))
  done
  cd /root && rm -rf /root/r
  hand=$(sort -n /tmp/hand | sed -n "$(((rounds + 1) / 2))p")
  mine=$(sort -n /tmp/tool | sed -n "$(((rounds + 1) / 2))p")
  echo "restore side by side $1: by hand ${hand} s, verstamp-restore ${mine} s, ratio $(awk -v a="$mine" -v b="$hand" 'BEGIN { printf "%.2f", a / b }')"
}

# whole_side_by_side NAME DEVICE COUNT: ROUNDS of a whole restore over the device, stamped
# and with COUNT further erase blocks (every fourth) another board's: by hand, one read of
# the partition (what any comparison costs), then exactly those blocks erased and
# written; and verstamp-restore --whole, alternating; the medians and their ratio.
whole_side_by_side() {
  block=$(cat "/sys/class/mtd/$(basename "$2")/erasesize")
  : >/tmp/hand
  : >/tmp/tool
  put "$2"
  rm -rf /root/r && mkdir /root/r && cd /root/r
  "$tool" -d "$2" -s 2.0.0-rc1 2>/dev/null
  blocks=0
  i=1
  while [ "$i" -le "$3" ]; do
    blocks="$blocks $((i * 4))"
    i=$((i + 1))
  done
  for b in $blocks; do
    dd if=misc_backup of="/tmp/block_$b" bs="$block" skip="$b" count=1 2>/dev/null
    tr '\000-\377' '\001-\377\000' <"/tmp/block_$b" >"/tmp/other_$b"
  done
  # spoil: the stamp's field, and the other board's blocks
  spoil() {
    "$tool" -d "$2" -s 2.0.0-rc1 2>/dev/null
    for b in $blocks; do
      [ "$b" = 0 ] && continue
      flash_erase -q "$2" $((b * block)) 1
      nandwrite -q -p -s $((b * block)) "$2" "/tmp/other_$b"
    done
  }
  cat >/tmp/exact_blocks.sh <<'EXACT'
device=$1 block=$2
shift 2
cat "$device" >/dev/null &&
  for b in "$@"; do
    flash_erase -q "$device" $((b * block)) 1 &&
      nandwrite -q -p -s $((b * block)) "$device" "/tmp/block_$b" || exit 1
  done
EXACT
  round=0
  while [ "$round" -lt "$rounds" ]; do
    spoil "$1" "$2"
    timed sh /tmp/exact_blocks.sh "$2" "$block" $blocks 2>&1 >/dev/null | tail -n 1 >>/tmp/hand
    spoil "$1" "$2"
    timed /tmp/verstamp-restore --whole -d "$2" 2>&1 >/dev/null | tail -n 1 >>/tmp/tool
    cmp -s "$2" misc_backup || echo "whole side by side $1: not put back"
    round=$((round + 1))
  done
  cd /root && rm -rf /root/r /tmp/block_* /tmp/other_*
  hand=$(sort -n /tmp/hand | sed -n "$(((rounds + 1) / 2))p")
  mine=$(sort -n /tmp/tool | sed -n "$(((rounds + 1) / 2))p")
  echo "whole side by side $1: exact blocks by hand ${hand} s, verstamp-restore --whole ${mine} s, ratio $(awk -v a="$mine" -v b="$hand" 'BEGIN { printf "%.2f", a / b }')"
}

nand="first_id_byte=0x20 second_id_byte=0xaa third_id_byte=0x00 fourth_id_byte=0x15"

echo "@@case flash_bench"
load nandsim $nand parts=8,512
window "NAND 2 KiB pages, 128 KiB blocks" /dev/mtd0
side_by_side "NAND 1 MiB" /dev/mtd0
side_by_side "NAND 64 MiB" /dev/mtd1
restore_side_by_side "NAND 64 MiB" /dev/mtd1
whole_side_by_side "NAND 64 MiB, the field and 1 block" /dev/mtd1 1
whole_side_by_side "NAND 64 MiB, the field and 8 blocks" /dev/mtd1 8
rmmod nandsim

load mtdram total_size=1024 erase_size=64
window "RAM MTD, 64 KiB blocks" /dev/mtd0
side_by_side "RAM MTD 1 MiB" /dev/mtd0
rmmod mtdram
load mtdram total_size=1024 erase_size=128
window "RAM MTD, 128 KiB blocks" /dev/mtd0
rmmod mtdram
load mtdram total_size=65536 erase_size=128
side_by_side "RAM MTD 64 MiB" /dev/mtd0
rmmod mtdram

load virtio_pci
load virtio_blk
until [ -b /dev/vdb ]; do sleep 0.1; done
load block2mtd block2mtd=/dev/vda,64KiB block2mtd=/dev/vdb,128KiB
window "block2mtd, 64 KiB blocks" /dev/mtd0
window "block2mtd, 128 KiB blocks" /dev/mtd1
side_by_side "block2mtd 1 MiB" /dev/mtd0
side_by_side "block2mtd 64 MiB" /dev/mtd1
