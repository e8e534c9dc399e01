# SPDX-License-Identifier: Apache-2.0
# Raw flash in the test VM: NAND simulated by nandsim, NOR-like RAM by mtdram. Each case
# prints "@@case NAME" and then what the host test checks.

# fill DEVICE SKIP: writes the former content from page SKIP on, in whole pages; the rest
# of the chip stays erased (0xFF).
fill() {
  page=$(cat "/sys/class/mtd/$(basename "$1")/writesize")
  [ "$page" -ge 512 ] || page=512
  former /tmp/former 262144
  dd if=/tmp/former of="$1" bs="$page" skip="$2" seek="$2" 2>/dev/null
}

nand_2k="first_id_byte=0x20 second_id_byte=0xaa third_id_byte=0x00 fourth_id_byte=0x15 parts=32"
nand_512="first_id_byte=0x20 second_id_byte=0x33 parts=256"
# Holds the run's first write to the chip for 3 s: once its erase is done, before its
# program.
held_program="strace -f -o /dev/null -P /dev/mtd0 -e trace=pwrite64 -e inject=pwrite64:delay_enter=3000000:when=1"

load nandsim $nand_2k
fill /dev/mtd0 0
stamp nand_2k_pages /dev/mtd0 2.0.0-rc1
stamp nand_2k_pages_shorter_version /dev/mtd0 1.0.0-a
stamp read_only_node /dev/mtd0 3.0.0-ro /dev/mtd0ro
rmmod nandsim

load nandsim $nand_512
fill /dev/mtd0 0
stamp nand_512_pages /dev/mtd0 2.0.0-rc1
stamp nand_512_pages_shorter_version /dev/mtd0 1.0.0-a
rmmod nandsim

# Block 0 takes one erase only: the second run must erase nothing.
load nandsim $nand_2k weakblocks=0:1
fill /dev/mtd0 0
stamp one_erase_first_run /dev/mtd0 2.0.0-rc1
stamp one_erase_same_version /dev/mtd0 2.0.0-rc1
rmmod nandsim

load nandsim $nand_2k badblocks=0
stamp bad_block /dev/mtd0 2.0.0-rc1
rmmod nandsim

load nandsim $nand_2k weakblocks=0:0
fill /dev/mtd0 0
stamp erase_fails /dev/mtd0 2.0.0-rc1
rmmod nandsim

# Page 0 takes no write at all: the former content starts at page 1.
load nandsim $nand_2k weakpages=0:0
fill /dev/mtd0 1
stamp page_write_fails /dev/mtd0 2.0.0-rc1
rmmod nandsim

load mtdram total_size=1024 erase_size=64
fill /dev/mtd0 0
stamp ram_mtd /dev/mtd0 2.0.0-rc1
stamp ram_mtd_shorter_version /dev/mtd0 1.0.0-a
rmmod mtdram

# Page 0 takes no further program: the write-back fails, and so does the run that
# finds its record on the same chip. The chip's bytes then moved to sound flash, the
# next run finishes the job from misc_backup.
load nandsim $nand_2k weakpages=0:1
fill /dev/mtd0 0
stamp weak_page /dev/mtd0 2.0.0-rc1
cp /tmp/job_former /tmp/weak_former
again weak_page_again weak_page /dev/mtd0 2.0.0-rc1 /tmp/weak_former
cat /dev/mtd0 >/tmp/chip
rmmod nandsim
load nandsim $nand_2k
dd if=/tmp/chip of=/dev/mtd0 bs=2048 2>/dev/null
again weak_page_on_sound_flash weak_page /dev/mtd0 2.0.0-rc1 /tmp/weak_former
rmmod nandsim

# A run cut once block 0 is erased, before its program (strace holds the chip's write),
# then another chip given in its directory (refused), another board at the same node, and
# misc_backup written over in place (refused, nothing changed); then the state that a cut
# in the middle of the program leaves, a finishing run cut as well, and the same command
# again (the job finished). A run killed before its first erase, held after its record is
# in place, leaves the chip whole.
load nandsim $nand_2k
load mtdram total_size=1024 erase_size=64
fill /dev/mtd0 0
cut cut_in_the_write_back /dev/mtd0 2.0.0-rc1 \
  '[ -e /root/cut_in_the_write_back/.misc_backup.pending ] && page_erased /dev/mtd0 0' \
  $held_program
echo "@@case cut_leaves_the_block_erased"
page_erased /dev/mtd0 0 && page_erased /dev/mtd0 63 && ! page_erased /dev/mtd0 64 &&
  echo "block 0 erased"
cp /tmp/job_former /tmp/cut_former
cp /tmp/expected /tmp/cut_expected
fill /dev/mtd2 0
again cut_then_another_chip cut_in_the_write_back /dev/mtd2 2.0.0-rc1 /tmp/cut_former
# Board B: the same model, so the same bytes past block 0, but its own block 0.
head -c 131072 /files/pattern | tr '\000-\377' '\001-\377\000' >/tmp/board_b_block
dd if=/tmp/board_b_block of=/dev/mtd0 bs=2048 2>/dev/null
again cut_then_another_board_at_the_node cut_in_the_write_back /dev/mtd0 2.0.0-rc1 \
  /tmp/cut_former
flash_erase -q /dev/mtd0 0 1
cd /root/cut_in_the_write_back
cat /dev/mtd0 >misc_backup
again cut_then_backup_written_over_with_the_chip cut_in_the_write_back /dev/mtd0 2.0.0-rc1 \
  /tmp/cut_former
cp /tmp/cut_former /tmp/older_copy
printf 'older' | dd of=/tmp/older_copy bs=1 seek=70000 conv=notrunc 2>/dev/null
cat /tmp/older_copy >misc_backup
again cut_then_backup_written_over_with_an_older_copy cut_in_the_write_back /dev/mtd0 \
  2.0.0-rc1 /tmp/cut_former
cat /tmp/cut_former >misc_backup
cd /root
# Pages 0 to 31 programmed, page 31 with bits still set as a program cut short leaves
# them, the rest erased.
head -c 65536 /tmp/cut_expected >/tmp/half_programmed
dd if=/dev/zero bs=1024 count=1 2>/dev/null | tr '\000' '\377' |
  dd of=/tmp/half_programmed bs=1 seek=64512 conv=notrunc 2>/dev/null
dd if=/tmp/half_programmed of=/dev/mtd0 bs=2048 2>/dev/null
echo "@@case cut_mid_program_leaves_the_block_in_part"
page_erased /dev/mtd0 63 && ! page_erased /dev/mtd0 0 && echo "programmed in part"
cut_in cut_again_while_finishing_it cut_in_the_write_back /dev/mtd0 1.0.0-a /tmp/cut_former \
  '[ "$(pidof verstamp)" ] && page_erased /dev/mtd0 0' $held_program
again cut_then_the_same_command cut_in_the_write_back /dev/mtd0 1.0.0-a /tmp/cut_former
cut killed_before_writing /dev/mtd0 2.0.0-rc1 \
  '[ -e /root/killed_before_writing/.misc_backup.pending ]' strace -f -o /dev/null \
  -e trace=renameat -e inject=renameat:delay_exit=5000000:when=2
cp /tmp/job_former /tmp/killed_former
again killed_before_writing_then_again killed_before_writing /dev/mtd0 2.0.0-rc1 \
  /tmp/killed_former
# A run killed once its stamp was read back, before its record was removed: the next run
# finds the stamp in place and ends the job.
cut killed_before_removing_the_record /dev/mtd0 2.0.0-rc1 \
  '[ -e /root/killed_before_removing_the_record/.misc_backup.pending ] &&
   cmp -s /dev/mtd0 /tmp/expected' \
  strace -f -o /dev/null -e trace=unlinkat -e inject=unlinkat:delay_enter=5000000
cp /tmp/job_former /tmp/read_back_former
again killed_before_removing_the_record_then_again killed_before_removing_the_record \
  /dev/mtd0 2.0.0-rc1 /tmp/read_back_former
# A page programmed twice (its ECC no longer fits): one such page is what a cut in its
# program leaves, and the job is finished; two are another chip's.
flash_erase -q /dev/mtd0 0 0
fill /dev/mtd0 0
cut unreadable_page_cut /dev/mtd0 2.0.0-rc1 \
  '[ -e /root/unreadable_page_cut/.misc_backup.pending ] && page_erased /dev/mtd0 0' \
  $held_program
cp /tmp/job_former /tmp/unreadable_former
dd if=/tmp/unreadable_former of=/dev/mtd0 bs=2048 count=2 2>/dev/null
dd if=/dev/zero of=/dev/mtd0 bs=2048 count=2 2>/dev/null
again two_unreadable_pages unreadable_page_cut /dev/mtd0 2.0.0-rc1 /tmp/unreadable_former
flash_erase -q /dev/mtd0 0 1
dd if=/tmp/unreadable_former of=/dev/mtd0 bs=2048 count=1 2>/dev/null
dd if=/dev/zero of=/dev/mtd0 bs=2048 count=1 2>/dev/null
again one_unreadable_page unreadable_page_cut /dev/mtd0 2.0.0-rc1 /tmp/unreadable_former
rmmod mtdram
rmmod nandsim

# The chip's layout cannot be read when the run weighs what its write-back puts at risk
# (its sixth request to the chip, MEMGETINFO, fails): nothing is written, no record is
# made, and a cut at the first write to the chip finds nothing to cut. The same command
# then stamps. Before that, no backup is made where the chip's ECC count cannot be read
# (the fourth request, ECCGETSTATS): what was read cannot be trusted then.
ecc_count_unreadable="strace -f -o /dev/null -P /dev/mtd0 -e trace=ioctl -e inject=ioctl:error=EIO:when=4"
layout_unreadable="strace -f -o /dev/null -P /dev/mtd0 -e trace=ioctl,pwrite64 -e inject=ioctl:error=EIO:when=6"
cut_at_the_first_write="-e inject=pwrite64:signal=SIGKILL:when=1"
for chip in nand ram_mtd; do
  if [ "$chip" = nand ]; then load nandsim $nand_2k; else load mtdram total_size=1024 erase_size=64; fi
  fill /dev/mtd0 0
  stamp_under "${chip}_ecc_count_unreadable" /dev/mtd0 2.0.0-rc1 $ecc_count_unreadable
  stamp_under "${chip}_layout_unreadable" /dev/mtd0 2.0.0-rc1 $layout_unreadable
  stamp_under "${chip}_layout_unreadable_and_cut" /dev/mtd0 2.0.0-rc1 $layout_unreadable \
    $cut_at_the_first_write
  cp /tmp/job_former /tmp/layout_former
  again "${chip}_layout_unreadable_then_again" "${chip}_layout_unreadable_and_cut" /dev/mtd0 \
    2.0.0-rc1 /tmp/layout_former
  if [ "$chip" = nand ]; then rmmod nandsim; else rmmod mtdram; fi
done

# The RAM MTD takes a write without an erase: a cut leaves its block as it was, or with
# the field in part. Another board at the node is refused; the board cut is finished.
load mtdram total_size=1024 erase_size=64
fill /dev/mtd0 0
echo "@@case ram_mtd_write_calls"
mkdir -p /root/ram_mtd_write_calls && cd /root/ram_mtd_write_calls
# A sanitized tool cannot look for leaks under a tracer.
ASAN_OPTIONS=detect_leaks=0 strace -f -o /tmp/trace -P /dev/mtd0 -e trace=pwrite64,write \
  verstamp -d /dev/mtd0 -s 2.0.0-rc1 2>/dev/null
echo "status $?"
echo "device writes $(grep -c 'write' /tmp/trace)"
cd /root
fill /dev/mtd0 0
cut ram_mtd_cut /dev/mtd0 2.0.0-rc1 \
  '[ -e /root/ram_mtd_cut/.misc_backup.pending ] && sleep 0.5' $held_program
cp /tmp/job_former /tmp/ram_former
head -c 32768 /files/pattern | tr '\000-\377' '\001-\377\000' >/tmp/board_b_block
dd if=/tmp/board_b_block of=/dev/mtd0 bs=256 2>/dev/null
again ram_mtd_cut_then_another_board ram_mtd_cut /dev/mtd0 2.0.0-rc1 /tmp/ram_former
dd if=/tmp/ram_former of=/dev/mtd0 bs=256 count=128 2>/dev/null
printf '2.0.0' | dd of=/dev/mtd0 bs=1 seek=160 conv=notrunc 2>/dev/null
again ram_mtd_cut_then_the_same_command ram_mtd_cut /dev/mtd0 2.0.0-rc1 /tmp/ram_former
rmmod mtdram

# The README's ways of putting a backup back, after a write-back that left the field's
# erase block erased: raw NAND, a NAND block alone, and NOR-like flash.
load nandsim $nand_2k
fill /dev/mtd0 0
stamp restore_nand /dev/mtd0 2.0.0-rc1
cd /root/restore_nand
echo "@@case put_back_with_nandwrite"
flash_erase -q /dev/mtd0 0 1 && flash_erase -q /dev/mtd0 0 0 &&
  nandwrite -q -p /dev/mtd0 misc_backup >/dev/null 2>&1 && cmp /dev/mtd0 misc_backup && echo "misc_backup put back"
echo "@@case put_back_one_block"
flash_erase -q /dev/mtd0 0 1 && flash_erase -q /dev/mtd0 0 1 &&
  dd if=misc_backup of=/dev/mtd0 bs=131072 count=1 2>/dev/null && cmp /dev/mtd0 misc_backup &&
  echo "misc_backup put back"
cd /root
rmmod nandsim
load mtdram total_size=1024 erase_size=64
fill /dev/mtd0 0
stamp restore_nor /dev/mtd0 2.0.0-rc1
cd /root/restore_nor
echo "@@case put_back_with_flashcp"
flash_erase -q /dev/mtd0 0 1 && flashcp misc_backup /dev/mtd0 && cmp /dev/mtd0 misc_backup &&
  echo "misc_backup put back"
cd /root
rmmod mtdram

# Page 0 programmed a second time with other bytes: NAND ANDs data and ECC alike, so
# its ECC no longer fits and the chip cannot correct the read. The backup fails.
load nandsim $nand_2k
fill /dev/mtd0 0
dd if=/dev/zero of=/dev/mtd0 bs=2048 count=1 2>/dev/null
stamp uncorrectable_page /dev/mtd0 2.0.0-rc1
rmmod nandsim

# SIGTERM after the erase, while strace holds the program, waits until the block is
# written and read back.
load nandsim $nand_2k
fill /dev/mtd0 0
signal_when TERM sigterm_after_the_erase /dev/mtd0 2.0.0-rc1 \
  '[ -e /root/sigterm_after_the_erase/.misc_backup.pending ] && page_erased /dev/mtd0 0' \
  $held_program

# Two runs on one chip from two directories: the first is held after its backup, the
# second is refused; the chip's driver cannot be unloaded under the first meanwhile.
rmmod nandsim
load nandsim $nand_2k
fill /dev/mtd0 0
hold_run first_run /dev/mtd0 2.0.0-rc1
stamp second_run_refused /dev/mtd0 1.0.0-a
echo "@@case driver_held_under_a_run"
rmmod nandsim 2>/dev/null && echo "driver unloaded" || echo "driver held"
wait $held
echo "first run status $?"
rmmod nandsim

# Progress on a terminal: the whole 256 MiB chip, read for long enough to show the line.
load nandsim first_id_byte=0x20 second_id_byte=0xaa third_id_byte=0x00 fourth_id_byte=0x15
echo "@@case progress_on_a_terminal"
mkdir -p /root/progress && cd /root/progress
script -q -c "verstamp -d /dev/mtd0 -s 2.0.0-rc1" /dev/null
echo "status $?"
cd /root
rmmod nandsim
