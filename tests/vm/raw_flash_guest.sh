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

# Progress on a terminal: the whole 256 MiB chip, read for long enough to show the line.
load nandsim first_id_byte=0x20 second_id_byte=0xaa third_id_byte=0x00 fourth_id_byte=0x15
echo "@@case progress_on_a_terminal"
mkdir -p /root/progress && cd /root/progress
script -q -c "verstamp -d /dev/mtd0 -s 2.0.0-rc1" /dev/null
echo "status $?"
cd /root
rmmod nandsim
