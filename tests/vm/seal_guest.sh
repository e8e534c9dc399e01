# SPDX-License-Identifier: Apache-2.0
# Seals in the test VM. Runs use their own user's key, as on a station: root's in
# /var/lib/verstamp, an operator's (uid 1000) in ~/.local/state/verstamp.
#   - NFS v4.2 shares served by the guest: no_root_squash, root_squash and all_squash
#     (anonuid 1000), each run through by root and by the operator: the runner's own
#     stamp, restore and cut --whole restore finished; another board's copy renamed in; a
#     planted copy with its seal taken away; a forged record; a copy made elsewhere, taken
#     with --trust-backup.
#   - Raw flash and a UBI volume in a local directory: a cut stamp finished, its record
#     refused under another station's key; a volume stamped and put back.
#   - Two virtio disks with serials, one put at the other's node: another board.
# Each case prints "@@case NAME" and then what the host test checks.

unset VERSTAMP_KEY

echo 'op:x:1000:1000::/home/op:/bin/sh' >>/etc/passwd
echo 'other:x:1001:1001::/home/other:/bin/sh' >>/etc/passwd
mkdir -p /home/op /home/other && chown 1000:1000 /home/op && chown 1001:1001 /home/other

serve_and_mount() {
  start_nfs_server
  echo 'nobody:x:65534:65534:nobody:/nonexistent:/bin/false' >>/etc/passwd
  : >/etc/exports
  fsid=1
  for share in no_root_squash root_squash all_squash; do
    mkdir -p "/export/$share" "/mnt/$share"
    chmod 0777 "/export/$share"
    squash=$share
    [ "$share" = all_squash ] && squash=all_squash,anonuid=1000,anongid=1000
    echo "/export/$share 127.0.0.1(rw,sync,$squash,no_subtree_check,fsid=$fsid)" >>/etc/exports
    fsid=$((fsid + 1))
  done
  exportfs -ra
  rpc.mountd
  rpc.nfsd 4
  for share in no_root_squash root_squash all_squash; do
    mount.nfs "127.0.0.1:/export/$share" "/mnt/$share" -o vers=4.2
  done
}

# as USER COMMAND...: COMMAND as root, or as USER (op, other) with that user's home.
as() {
  user=$1
  shift
  if [ "$user" = root ]; then
    "$@"
    return
  fi
  command=exec
  for word in "$@"; do
    command="$command '$word'"
  done
  su "$user" -s /bin/sh -c "$command"
}

# boards: board A and board B of one model, and a copy with another operator's field.
boards() {
  former /tmp/board_a 262144
  cp /tmp/board_a /tmp/board_b
  printf 'BOARD-B-000002\000' | dd of=/tmp/board_b bs=1 seek=160 conv=notrunc 2>/dev/null
  cp /tmp/board_a /tmp/evil
  printf '6.6.6-evil\000\000\000\000\000' | dd of=/tmp/evil bs=1 seek=160 conv=notrunc 2>/dev/null
}

# state DEVICE: what DEVICE holds, by name.
state() {
  for name in board_a board_a_stamped board_b evil cut; do
    cmp -s "$1" "/tmp/$name" && echo "device $name" && return
  done
  echo "device other"
}

# run CASE DIR RUNNER DEVICE COMMAND...: COMMAND in DIR as RUNNER, and what it did.
run() {
  name=$1 dir=$2 runner=$3 device=$4
  shift 4
  (cd "$dir" && as "$runner" "$@" >/tmp/output 2>/tmp/errors)
  status=$?
  echo "@@case $name"
  echo "status $status"
  echo "@@stdout"
  cat /tmp/output
  echo "@@stderr"
  sed '/^strace: /d' /tmp/errors
  echo "@@end"
  state "$device"
  [ -e "$dir/.misc_backup.pending" ] && echo "record kept"
}

# cut_whole DIR RUNNER DEVICE: a whole restore of DEVICE from DIR killed at its third write
# (the record's is the first), with two blocks to put back.
cut_whole() {
  printf 'XX' | dd of="$3" bs=1 seek=5000 conv=notrunc 2>/dev/null
  printf 'XX' | dd of="$3" bs=1 seek=200000 conv=notrunc 2>/dev/null
  (cd "$1" && as "$2" env ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e trace=pwrite64 \
    -e inject=pwrite64:signal=KILL:when=3 verstamp-restore --whole -d "$3" >/dev/null 2>&1)
}

# share_cases SHARE RUNNER: the cases of one share and runner.
share_cases() {
  share=$1 runner=$2
  base=$share/$runner
  mkdir -p "/export/$base/a" "/export/$base/b" "/export/$base/c"
  chmod 0777 "/export/$base" "/export/$base/a" "/export/$base/b" "/export/$base/c"
  a=/tmp/${share}_${runner}_a b=/tmp/${share}_${runner}_b
  cp /tmp/board_a "$a"
  cp /tmp/board_b "$b"
  chown 1000:1000 "$a" "$b"
  here=/mnt/$base
  run "${share}_${runner}_own_stamp" "$here/a" "$runner" "$a" verstamp -d "$a" -s 2.0.0-rc1
  run "${share}_${runner}_own_restore" "$here/a" "$runner" "$a" verstamp-restore -d "$a"
  cut_whole "$here/a" "$runner" "$a"
  run "${share}_${runner}_own_cut_finished" "$here/a" "$runner" "$a" verstamp-restore -d "$a"
  # Another board's copy, renamed over this one's by someone who may write the share.
  (cd "$here/a" && as "$runner" verstamp -d "$a" -s 2.0.0-rc1 2>/dev/null)
  (cd "$here/b" && as "$runner" verstamp -d "$b" -s 2.0.0-rc1 2>/dev/null)
  mv "/export/$base/b/misc_backup" "/export/$base/a/misc_backup"
  run "${share}_${runner}_other_board" "$here/a" "$runner" "$a" verstamp-restore -d "$a"
  # Another operator's copy, with the seal taken away.
  rm -f "/export/$base/a/.misc_backup.seal"
  as other cp /tmp/evil "/export/$base/a/planted"
  mv "/export/$base/a/planted" "/export/$base/a/misc_backup"
  run "${share}_${runner}_planted" "$here/a" "$runner" "$a" verstamp-restore -d "$a"
  # A copy the runner made elsewhere and put here, as the refusal's advice says, taken.
  (cd "$here/a" &&
    as "$runner" sh -c 'umask 077 && cp /tmp/evil misc_backup.new && mv -f misc_backup.new misc_backup')
  run "${share}_${runner}_planted_taken" "$here/a" "$runner" "$a" \
    verstamp-restore --trust-backup -d "$a"
  # A record that the tool did not seal: one of its own with the seal taken away.
  cp /tmp/board_a "$a"
  (cd "$here/c" && as "$runner" verstamp -d "$a" -s 2.0.0-rc1 2>/dev/null)
  cut_whole "$here/c" "$runner" "$a"
  sed -i '/^seal: /d' "/export/$base/c/.misc_backup.pending"
  cp "$a" /tmp/cut
  run "${share}_${runner}_forged_record_restore" "$here/c" "$runner" "$a" \
    verstamp-restore -d "$a"
  run "${share}_${runner}_forged_record_stamp" "$here/c" "$runner" "$a" \
    verstamp -d "$a" -s 2.0.0-rc1
}

boards
cp /tmp/board_a /tmp/board_a_stamped
printf '2.0.0-rc1\000\000\000\000\000\000' |
  dd of=/tmp/board_a_stamped bs=1 seek=160 conv=notrunc 2>/dev/null
serve_and_mount
for share in no_root_squash root_squash all_squash; do
  for runner in root op; do
    share_cases "$share" "$runner"
  done
done

# Raw flash: a stamp cut once block 0 is erased, finished by the next; and again, with the
# record then read under another station's key.
nand_2k="first_id_byte=0x20 second_id_byte=0xaa third_id_byte=0x00 fourth_id_byte=0x15 parts=32"
held_program="strace -f -o /dev/null -P /dev/mtd0 -e trace=pwrite64 -e inject=pwrite64:delay_enter=3000000:when=1"
load nandsim $nand_2k
former /tmp/former 262144
dd if=/tmp/former of=/dev/mtd0 bs=2048 2>/dev/null
cut nand_cut /dev/mtd0 2.0.0-rc1 \
  '[ -e /root/nand_cut/.misc_backup.pending ] && page_erased /dev/mtd0 0' $held_program
cp /tmp/job_former /tmp/cut_former
again nand_cut_finished nand_cut /dev/mtd0 2.0.0-rc1 /tmp/cut_former
rmmod nandsim
load nandsim $nand_2k
dd if=/tmp/former of=/dev/mtd0 bs=2048 2>/dev/null
cut nand_cut_elsewhere /dev/mtd0 2.0.0-rc1 \
  '[ -e /root/nand_cut_elsewhere/.misc_backup.pending ] && page_erased /dev/mtd0 0' \
  $held_program
cp /tmp/job_former /tmp/cut_former
export VERSTAMP_KEY=/root/another-station/key
again nand_cut_under_another_key nand_cut_elsewhere /dev/mtd0 2.0.0-rc1 /tmp/cut_former
unset VERSTAMP_KEY
echo "@@case nand_keys"
ls /root/another-station
rmmod nandsim

# A dynamic UBI volume stamped, then put back.
load ubi
load mtdram total_size=4096 erase_size=128
ubiattach -m 0 >/dev/null
ubimkvol /dev/ubi0 -N board -s 1MiB >/dev/null
former /tmp/volume 262144
ubiupdatevol /dev/ubi0_0 /tmp/volume
stamp ubi_stamp /dev/ubi0_0 2.0.0-rc1
(cd /root/ubi_stamp && verstamp-restore -d /dev/ubi0_0 >/tmp/output 2>/tmp/errors)
echo "@@case ubi_restore"
echo "status $?"
cat /tmp/output /tmp/errors
head -c 262144 /dev/ubi0_0 | cmp -s - /tmp/volume && echo "volume as before"
ubidetach -m 0
rmmod mtdram

# Two boards at one node: board B's disk takes board A's name and number.
load virtio_pci
load virtio_blk
disk_of() {
  basename "$(readlink "/sys/block/$1/device")"
}
first=$(disk_of vda) second=$(disk_of vdb)
mkdir -p /root/swap
(cd /root/swap && verstamp -d /dev/vda -s 2.0.0-rc1 2>/dev/null)
echo "$first" >/sys/bus/virtio/drivers/virtio_blk/unbind
echo "$second" >/sys/bus/virtio/drivers/virtio_blk/unbind
echo "$second" >/sys/bus/virtio/drivers/virtio_blk/bind
echo "@@case swapped_disk"
echo "node $(cat /sys/block/vda/dev) serial $(cat /sys/block/vda/serial)"
cat /dev/vda >/tmp/swapped_before
(cd /root/swap && verstamp-restore -d /dev/vda >/tmp/output 2>/tmp/errors)
echo "status $?"
cat /tmp/output /tmp/errors
cmp -s /dev/vda /tmp/swapped_before && echo "disk unchanged"
echo "$second" >/sys/bus/virtio/drivers/virtio_blk/unbind
echo "$first" >/sys/bus/virtio/drivers/virtio_blk/bind
echo "@@case same_disk_again"
echo "node $(cat /sys/block/vda/dev) serial $(cat /sys/block/vda/serial)"
(cd /root/swap && verstamp-restore -d /dev/vda >/tmp/output 2>/tmp/errors)
echo "status $?"
cat /tmp/output /tmp/errors
cmp -s /dev/vda /root/swap/misc_backup && echo "disk restored"
