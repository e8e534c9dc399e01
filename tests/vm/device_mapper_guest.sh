# SPDX-License-Identifier: Apache-2.0
# Device-mapper in the test VM, over partitions of a RAM disk: a linear device, the
# partition under it, a snapshot origin and its snapshot; and second nodes of raw flash
# and of a UBI volume while a run holds them. Each case prints "@@case NAME" and then
# what the host test checks.

# dm_node NAME: the device node of the mapped device NAME.
dm_node() {
  echo "/dev/dm-$(dmsetup info -c --noheadings -o minor "$1" | tr -d ' ')"
}

# restore_case CASE DIR DEVICE: puts misc_backup of /root/DIR back onto DEVICE, and
# reports whether DEVICE then holds it.
restore_case() {
  echo "@@case $1"
  (cd "/root/$2" && verstamp-restore -d "$3" >/tmp/output 2>/tmp/errors)
  echo "status $?"
  echo "@@stdout"
  cat /tmp/output
  echo "@@stderr"
  cat /tmp/errors
  echo "@@end"
  if cmp -s "$3" "/root/$2/misc_backup"; then echo "device holds misc_backup"; fi
}

# field DEVICE: the version field of DEVICE, in hexadecimal.
field() {
  od -A n -t x1 -j 160 -N 15 "$1" | tr -s ' \n' ' '
}

load brd rd_nr=1 rd_size=32768 max_part=8
printf 'o\nn\np\n1\n2048\n+8M\nn\np\n2\n20480\n+8M\nn\np\n3\n40960\n+8M\nw\n' |
  fdisk /dev/ram0 >/dev/null 2>&1
blockdev --rereadpt /dev/ram0 2>/dev/null
load dm_mod
load dm_snapshot
former /tmp/former 262144
dd if=/tmp/former of=/dev/ram0p1 bs=4096 conv=fsync 2>/dev/null
dd if=/tmp/former of=/dev/ram0p2 bs=4096 conv=fsync 2>/dev/null

# A linear device over the first partition: stamped and put back like any disk; the
# partition under it is held by device-mapper, so it is refused as in use.
dmsetup create linear --table "0 16384 linear /dev/ram0p1 0"
linear=$(dm_node linear)
stamp dm_linear "$linear" 2.0.0-rc1
restore_case dm_linear_restored dm_linear "$linear"
stamp dm_partition_under_linear /dev/ram0p1 2.0.0-rc1

# A snapshot of the second partition, its changes kept on the third: stamping the
# snapshot leaves the origin as it was, stamping the origin leaves the snapshot as it was;
# the partition under the origin is in use.
dmsetup create origin --table "0 16384 snapshot-origin /dev/ram0p2"
dmsetup create snapshot --table "0 16384 snapshot /dev/ram0p2 /dev/ram0p3 N 8"
origin=$(dm_node origin)
snapshot=$(dm_node snapshot)
stamp dm_snapshot "$snapshot" 2.0.0-snap
echo "@@case origin_after_the_snapshot_was_stamped"
echo "field$(field "$origin")"
stamp dm_origin "$origin" 3.0.0-origin
echo "@@case snapshot_after_the_origin_was_stamped"
echo "field$(field "$snapshot")"
stamp dm_partition_under_origin /dev/ram0p2 2.0.0-rc1

# second_node NAME DEVICE: a run through a second node of DEVICE, made with mknod as a
# container's /dev holds one, while another run holds DEVICE: refused. Then how the
# holding run ended.
second_node() {
  mknod "/root/$1-second" c $((0x$(stat -c %t "$2"))) $((0x$(stat -c %T "$2")))
  hold_run "$1_holder" "$2" 3.0.0-held
  stamp "$1_second_node" "$2" 2.4.2-final "/root/$1-second"
  wait "$held"
  held_status=$?
  echo "@@case $1_holder"
  echo "status $held_status"
}

load mtdram total_size=1024 erase_size=64
former /tmp/flash 262144
dd if=/tmp/flash of=/dev/mtd0 bs=4096 2>/dev/null
second_node mtd /dev/mtd0
flash_erase -q /dev/mtd0 0 0
load ubi
ubiattach -m 0 >/dev/null
ubimkvol /dev/ubi0 -N dynamic -s 262144 -t dynamic >/dev/null
former /tmp/volume 262144
ubiupdatevol /dev/ubi0_0 /tmp/volume
second_node ubi /dev/ubi0_0
