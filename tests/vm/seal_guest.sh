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
seal_users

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

boards
serve_and_mount
for share in no_root_squash root_squash all_squash; do
  for runner in root op; do
    sealed_share_cases "${share}_$runner" "/export/$share/$runner" "/mnt/$share/$runner" "$runner"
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
