# SPDX-License-Identifier: Apache-2.0
# UBI volumes in the test VM, on a RAM MTD and on simulated NAND, made and filled with
# mtd-utils. Each case prints "@@case NAME" and then what the host test checks.

# filled_volumes STATIC_BYTES: a dynamic volume of 256 KiB (/dev/ubi0_0) and a static one
# of STATIC_BYTES (/dev/ubi0_1), filled with the former content (/tmp/dynamic and
# /tmp/static).
filled_volumes() {
  ubimkvol /dev/ubi0 -N dynamic -s 262144 -t dynamic >/dev/null
  ubimkvol /dev/ubi0 -N static -s "$1" -t static >/dev/null
  former /tmp/dynamic 262144
  former /tmp/static "$1"
  ubiupdatevol /dev/ubi0_0 /tmp/dynamic
  ubiupdatevol /dev/ubi0_1 /tmp/static
}

# volumes PREFIX: the filled volumes with a static one of 100,000 bytes, and a dynamic one
# that was never written (/dev/ubi0_2); then the cases.
volumes() {
  filled_volumes 100000
  ubimkvol /dev/ubi0 -N blank -s 262144 -t dynamic >/dev/null
  stamp "$1_dynamic" /dev/ubi0_0 2.0.0-rc1
  stamp "$1_dynamic_shorter_version" /dev/ubi0_0 1.0.0-a
  stamp "$1_dynamic_same_version" /dev/ubi0_0 1.0.0-a
  stamp "$1_static" /dev/ubi0_1 2.0.0-rc1
  stamp "$1_static_shorter_version" /dev/ubi0_1 1.0.0-a
  stamp "$1_static_same_version" /dev/ubi0_1 1.0.0-a
  stamp "$1_never_written" /dev/ubi0_2 2.0.0-rc1
  # The MTD under the attached UBI device: refused before anything is made.
  stamp "$1_mtd_under_ubi" /dev/mtd0 2.0.0-rc1
  # A volume that another process holds open: UBI refuses the request, nothing is written.
  sleep 60 </dev/ubi0_1 &
  stamp "$1_busy_static" /dev/ubi0_1 3.0.0-busy
  kill $!
  sleep 60 </dev/ubi0_0 &
  stamp "$1_busy_dynamic" /dev/ubi0_0 3.0.0-busy
  kill $!
}

load ubi
load mtdram total_size=4096 erase_size=128
ubiattach -m 0 >/dev/null
volumes ram
# A run held after its backup: the volume cannot be removed under it, and the run ends
# well.
hold_run held_run /dev/ubi0_0 2.0.0-rc1
echo "@@case volume_held_under_a_run"
ubirmvol /dev/ubi0 -n 0 2>/dev/null && echo "volume removed" || echo "volume held"
wait $held
echo "run status $?"
ubidetach -m 0
rmmod mtdram

load nandsim first_id_byte=0x20 second_id_byte=0xaa third_id_byte=0x00 fourth_id_byte=0x15 parts=64
ubiattach -m 0 >/dev/null
volumes nand
ubidetach -m 0
rmmod nandsim

# A static volume of five eraseblocks whose update is cut (5 ms a page: it is killed once
# the volume is marked as being updated), then the other
# volume given in its directory (refused), then the same command again (the job
# finished); after another cut, the README's way of putting the backup back.
load nandsim first_id_byte=0x20 second_id_byte=0xaa third_id_byte=0x00 fourth_id_byte=0x15 parts=64 do_delays=1 programm_delay=5000
ubiattach -m 0 >/dev/null
filled_volumes 600000
cut static_cut /dev/ubi0_1 2.0.0-rc1 '[ "$(cat /sys/class/ubi/ubi0_1/upd_marker)" = 1 ]'
echo "@@case static_cut_leaves_the_update_unfinished"
echo "upd_marker $(cat /sys/class/ubi/ubi0_1/upd_marker)"
again static_cut_then_another_volume static_cut /dev/ubi0_0 2.0.0-rc1 /tmp/static
again static_cut_then_the_same_command static_cut /dev/ubi0_1 1.0.0-a /tmp/static
# Another cut; then the volume rewritten whole, as a person reflashes a board, and made
# anew at the same node with another board's bytes: each readable, each refused untouched.
cut static_cut_then_changed /dev/ubi0_1 2.0.0-rc1 \
  '[ "$(cat /sys/class/ubi/ubi0_1/upd_marker)" = 1 ]'
cp /tmp/job_former /tmp/changed_former
cp /tmp/changed_former /tmp/rewritten.img
printf 'reflashed' | dd of=/tmp/rewritten.img bs=1 seek=5000 conv=notrunc 2>/dev/null
ubiupdatevol /dev/ubi0_1 /tmp/rewritten.img
again static_rewritten_after_the_cut static_cut_then_changed /dev/ubi0_1 2.0.0-rc1 \
  /tmp/changed_former
ubirmvol /dev/ubi0 -n 1
ubimkvol /dev/ubi0 -n 1 -N other -s 600000 -t static >/dev/null
tr '\000-\377' '\001-\377\000' </tmp/changed_former >/tmp/other_board.img
ubiupdatevol /dev/ubi0_1 /tmp/other_board.img
again static_made_anew_after_the_cut static_cut_then_changed /dev/ubi0_1 2.0.0-rc1 \
  /tmp/changed_former
cp /dev/ubi0_1 /tmp/static_stamped
cut static_cut_to_put_back /dev/ubi0_1 2.0.0-rc1 \
  '[ "$(cat /sys/class/ubi/ubi0_1/upd_marker)" = 1 ]'
echo "@@case put_back_static_volume"
(cd /root/static_cut_to_put_back && ubiupdatevol /dev/ubi0_1 misc_backup &&
  cmp /dev/ubi0_1 misc_backup && cmp misc_backup /tmp/static_stamped) && echo "misc_backup put back"
stamp dynamic_to_put_back /dev/ubi0_0 2.0.0-rc1
echo "@@case put_back_dynamic_volume"
(cd /root/dynamic_to_put_back && ubiupdatevol /dev/ubi0_0 misc_backup && cmp /dev/ubi0_0 misc_backup) && echo "misc_backup put back"
# A run killed once UBI has taken its eraseblock change request, before any byte of it
# (strace holds its first write to the volume): the volume keeps its former content, and
# the same command again stamps it, with misc_backup the former content.
ubiupdatevol /dev/ubi0_0 /tmp/dynamic
cat /dev/ubi0_0 >/tmp/dynamic_volume
cut dynamic_killed_after_the_request /dev/ubi0_0 2.0.0-rc1 \
  '[ -e /root/dynamic_killed_after_the_request/misc_backup ] && sleep 1' \
  strace -f -o /dev/null -P /dev/ubi0_0 -e trace=write -e inject=write:delay_enter=5000000
again dynamic_killed_then_the_same_command dynamic_killed_after_the_request /dev/ubi0_0 \
  2.0.0-rc1 /tmp/dynamic_volume
# The static volume's type cannot be read when the run weighs what its write-back puts at
# risk (the third open among the volume's node and its type attribute fails): nothing is
# written, no record is made, and a cut at the first write to the volume finds nothing to
# cut. The same command then stamps.
type_attribute=/sys/dev/char/$(cat /sys/class/ubi/ubi0_1/dev)/type
type_unreadable="strace -f -o /dev/null -P /dev/ubi0_1 -P $type_attribute -e trace=openat,write -e inject=openat:error=EIO:when=3"
stamp_under static_type_unreadable /dev/ubi0_1 2.0.0-rc1 $type_unreadable
stamp_under static_type_unreadable_and_cut /dev/ubi0_1 2.0.0-rc1 $type_unreadable \
  -e inject=write:signal=SIGKILL:when=1
cp /tmp/job_former /tmp/type_former
again static_type_unreadable_then_again static_type_unreadable_and_cut /dev/ubi0_1 2.0.0-rc1 \
  /tmp/type_former
ubidetach -m 0
