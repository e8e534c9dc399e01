# SPDX-License-Identifier: Apache-2.0
# Putting backups back in the test VM: raw NAND with a bad block away from the field, the
# RAM MTD, and dynamic and static UBI volumes. Each case prints "@@case NAME" and then what
# the host test checks.

nand_2k="first_id_byte=0x20 second_id_byte=0xaa third_id_byte=0x00 fourth_id_byte=0x15 parts=32"
# Holds the run's first write to DEVICE for 3 s: on flash, once its erase is done.
held_write() {
  echo "strace -f -o /dev/null -P $1 -e trace=pwrite64,write -e inject=pwrite64,write:delay_enter=3000000:when=1"
}

# fill DEVICE: 256 KiB of the former content from the start; the rest stays erased.
fill() {
  former /tmp/former 262144
  dd if=/tmp/former of="$1" bs=2048 2>/dev/null
}

# other_board BLOCK_START SIZE: what another board holds in the erase block at
# BLOCK_START, in /tmp/other_block.
other_board() {
  dd if=/tmp/former bs=1 skip="$1" count="$2" 2>/dev/null | tr '\000-\377' '\001-\377\000' \
    >/tmp/other_block
}

# undone_then_another_board CHIP BLOCK: in /root/CHIP, a stamp of /dev/mtd0 undone, the
# same restore again (nothing to write), then the erase block at BLOCK (its size too)
# made another board's: refused, then put back with --whole.
undone_then_another_board() {
  quietly_stamp "$1" /dev/mtd0 2.0.0-rc1
  restore_run "$1_stamp_undone" "$1" /dev/mtd0
  restore_run "$1_already_back" "$1" /dev/mtd0
  other_board "$2" "$2"
  flash_erase -q /dev/mtd0 "$2" 1
  dd if=/tmp/other_block of=/dev/mtd0 bs=2048 seek=$(($2 / 2048)) 2>/dev/null
  restore_run "$1_other_board" "$1" /dev/mtd0
  restore_run "$1_other_board_whole" "$1" /dev/mtd0 --whole
}

load nandsim $nand_2k badblocks=5
fill /dev/mtd0
undone_then_another_board nand 131072
# A stamp from another directory holds the chip.
quietly_stamp nand /dev/mtd0 2.0.0-rc1
hold_run holder /dev/mtd0 3.0.0-held
restore_run nand_held_by_a_stamp nand /dev/mtd0
wait "$held"
# SIGTERM in the window between the erase and the read-back waits; the next run then
# finds the job done. (A background job of this shell ignores SIGINT, as the tool then
# does.)
restore_when TERM nand_interrupted nand /dev/mtd0 \
  '[ -e /root/nand/.misc_backup.pending ] && page_erased /dev/mtd0 0' $(held_write /dev/mtd0)
restore_run nand_interrupted_then_again nand /dev/mtd0
# A stamp cut once its erase was done: the restore puts the former content back.
cut nand_cut_stamp /dev/mtd0 4.0.0-cut \
  '[ -e /root/nand_cut_stamp/.misc_backup.pending ] && page_erased /dev/mtd0 0' \
  $(held_write /dev/mtd0)
restore_run nand_cut_stamp_restored nand_cut_stamp /dev/mtd0
# A restore cut once its erase was done, finished by the next restore, then by the next
# stamp.
quietly_stamp nand_cut_restore /dev/mtd0 5.0.0-rc1
restore_when KILL nand_cut_restore nand_cut_restore /dev/mtd0 \
  '[ -e /root/nand_cut_restore/.misc_backup.pending ] && page_erased /dev/mtd0 0' \
  $(held_write /dev/mtd0)
restore_run nand_cut_restore_then_restore nand_cut_restore /dev/mtd0
quietly_stamp nand_cut_restore /dev/mtd0 5.0.0-rc1
cp /root/nand_cut_restore/misc_backup /tmp/restore_former
restore_when KILL nand_cut_restore_again nand_cut_restore /dev/mtd0 \
  '[ -e /root/nand_cut_restore/.misc_backup.pending ] && page_erased /dev/mtd0 0' \
  $(held_write /dev/mtd0)
again nand_cut_restore_then_stamp nand_cut_restore /dev/mtd0 6.0.0-rc1 /tmp/restore_former
# Board A differs from its backup in erase blocks 0 and 2; its whole restore is killed
# once block 0 is erased. Board C, the same but for block 1 between them, which the
# restore never touched, is then at the node: both programs refuse it untouched.
quietly_stamp nand_board_c /dev/mtd0 7.0.0-rc1
other_board 0 131072
cp /tmp/other_block /tmp/board_a_block_0
flash_erase -q /dev/mtd0 0 1
dd if=/tmp/board_a_block_0 of=/dev/mtd0 bs=2048 2>/dev/null
flash_erase -q /dev/mtd0 262144 1
printf 'board A, block 2' | dd of=/dev/mtd0 bs=2048 seek=128 conv=sync 2>/dev/null
restore_options=--whole
restore_when KILL nand_board_a_cut nand_board_c /dev/mtd0 \
  '[ -e /root/nand_board_c/.misc_backup.pending ] && page_erased /dev/mtd0 0' \
  $(held_write /dev/mtd0)
restore_options=
flash_erase -q /dev/mtd0 0 2
dd if=/tmp/board_a_block_0 of=/dev/mtd0 bs=2048 2>/dev/null
other_board 131072 131072
dd if=/tmp/other_block of=/dev/mtd0 bs=2048 seek=64 2>/dev/null
restore_run nand_board_c nand_board_c /dev/mtd0
restore_run nand_board_c_whole nand_board_c /dev/mtd0 --whole
again nand_board_c_stamp nand_board_c /dev/mtd0 8.0.0-rc1 /tmp/before
# A size that cannot be read (MEMGETINFO fails from the restore's third request on) is
# a read error, not another device's length.
quietly_stamp nand_size /dev/mtd0 9.0.0-rc1
strace_faults=-einject=ioctl:error=EIO:when=3+
restore_run nand_size_unreadable nand_size /dev/mtd0
strace_faults=
rmmod nandsim

load mtdram total_size=1024 erase_size=64
fill /dev/mtd0
undone_then_another_board ram 65536
rmmod mtdram

load ubi
load mtdram total_size=4096 erase_size=128
ubiattach -m 0 >/dev/null
ubimkvol /dev/ubi0 -N dynamic -s 262144 -t dynamic >/dev/null
ubimkvol /dev/ubi0 -N static -s 300000 -t static >/dev/null
former /tmp/dynamic 262144
former /tmp/static 300000
ubiupdatevol /dev/ubi0_0 /tmp/dynamic
ubiupdatevol /dev/ubi0_1 /tmp/static
restore_run mtd_under_ubi dynamic /dev/mtd0
quietly_stamp dynamic /dev/ubi0_0 2.0.0-rc1
restore_run dynamic_stamp_undone dynamic /dev/ubi0_0
restore_run dynamic_already_back dynamic /dev/ubi0_0
cp /tmp/dynamic /tmp/other_dynamic
printf 'board B' | dd of=/tmp/other_dynamic bs=1 seek=200000 conv=notrunc 2>/dev/null
ubiupdatevol /dev/ubi0_0 /tmp/other_dynamic
restore_run dynamic_other_board dynamic /dev/ubi0_0
restore_run dynamic_other_board_whole dynamic /dev/ubi0_0 --whole
# A whole restore over two eraseblocks whose second change fails once the first changed
# the volume: a write error, the record kept; the next restore finishes the job.
cp /tmp/dynamic /tmp/two_blocks
printf 'block 0' | dd of=/tmp/two_blocks bs=1 seek=1000 conv=notrunc 2>/dev/null
printf 'block 1' | dd of=/tmp/two_blocks bs=1 seek=200000 conv=notrunc 2>/dev/null
ubiupdatevol /dev/ubi0_0 /tmp/two_blocks
strace_faults=-einject=ioctl:error=EIO:when=8
restore_run dynamic_second_change_fails dynamic /dev/ubi0_0 --whole
strace_faults=
restore_run dynamic_second_change_fails_then_restore dynamic /dev/ubi0_0
# The same again, then the next stamp finishes it from misc_backup.
ubiupdatevol /dev/ubi0_0 /tmp/two_blocks
strace_faults=-einject=ioctl:error=EIO:when=8
restore_run dynamic_second_change_fails_again dynamic /dev/ubi0_0 --whole
strace_faults=
cp /root/dynamic/misc_backup /tmp/dynamic_backup
again dynamic_second_change_fails_then_stamp dynamic /dev/ubi0_0 6.0.0-rc1 /tmp/dynamic_backup
(cd /root/dynamic && verstamp-restore -d /dev/ubi0_0 >/dev/null 2>&1)
# A whole restore killed at its second change, once the first changed the volume: the
# next restore finishes the job; so does the next stamp, the second time. (In a subshell
# whose errors go nowhere: the shell's notice of the kill would end up in a later report.)
ubiupdatevol /dev/ubi0_0 /tmp/two_blocks
strace_faults=-einject=write:signal=KILL:when=2
(restore_run dynamic_cut_at_second_change dynamic /dev/ubi0_0 --whole) 2>/dev/null
strace_faults=
restore_run dynamic_cut_at_second_change_then_restore dynamic /dev/ubi0_0
ubiupdatevol /dev/ubi0_0 /tmp/two_blocks
strace_faults=-einject=write:signal=KILL:when=2
(restore_run dynamic_cut_at_second_change_again dynamic /dev/ubi0_0 --whole) 2>/dev/null
strace_faults=
# A finishing run whose read of misc_backup, or of the record as it checks the volume,
# fails: a read error, nothing changed, the record kept.
strace_faults="-P /root/dynamic/misc_backup -etrace=pread64 -einject=pread64:error=EIO:when=1"
restore_run dynamic_cut_then_copy_unreadable dynamic /dev/ubi0_0
strace_faults="-P /root/dynamic/.misc_backup.pending -etrace=pread64 -einject=pread64:error=EIO:when=7"
restore_run dynamic_cut_then_record_unreadable dynamic /dev/ubi0_0
strace_faults=
again dynamic_cut_at_second_change_then_stamp dynamic /dev/ubi0_0 6.0.0-rc2 /tmp/dynamic_backup
(cd /root/dynamic && verstamp-restore -d /dev/ubi0_0 >/dev/null 2>&1)
strace_faults=-einject=ioctl:error=EIO:when=4+
restore_run dynamic_size_unreadable dynamic /dev/ubi0_0
strace_faults=
quietly_stamp dynamic /dev/ubi0_0 2.0.0-rc1
sleep 60 </dev/ubi0_0 &
restore_run dynamic_busy dynamic /dev/ubi0_0
kill $!
wait $! 2>/dev/null
quietly_stamp static /dev/ubi0_1 2.0.0-rc1
restore_run static_stamp_undone static /dev/ubi0_1
restore_run static_already_back static /dev/ubi0_1
# A restore of the static volume cut in its update (the volume then reads nothing),
# finished by the next restore, then by the next stamp.
quietly_stamp static /dev/ubi0_1 2.0.0-rc1
restore_when KILL static_cut_restore static /dev/ubi0_1 \
  '[ "$(cat /sys/class/ubi/ubi0_1/upd_marker)" = 1 ]' $(held_write /dev/ubi0_1)
restore_run static_cut_restore_then_restore static /dev/ubi0_1
quietly_stamp static /dev/ubi0_1 2.0.0-rc1
restore_when KILL static_cut_restore_again static /dev/ubi0_1 \
  '[ "$(cat /sys/class/ubi/ubi0_1/upd_marker)" = 1 ]' $(held_write /dev/ubi0_1)
again static_cut_restore_then_stamp static /dev/ubi0_1 6.0.0-rc1 /tmp/static
ubidetach -m 0
rmmod mtdram
