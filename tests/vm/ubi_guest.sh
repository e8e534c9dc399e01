# UBI volumes in the test VM, on a RAM MTD and on simulated NAND, made and filled with
# mtd-utils. Each case prints "@@case NAME" and then what the host test checks.

# volumes PREFIX: a dynamic volume of 256 KiB and a static one of 100,000 bytes, filled
# with the former content, and a dynamic one that was never written; then the cases.
volumes() {
  ubimkvol /dev/ubi0 -N dynamic -s 262144 -t dynamic >/dev/null
  ubimkvol /dev/ubi0 -N static -s 100000 -t static >/dev/null
  ubimkvol /dev/ubi0 -N blank -s 262144 -t dynamic >/dev/null
  former /tmp/dynamic 262144
  former /tmp/static 100000
  ubiupdatevol /dev/ubi0_0 /tmp/dynamic
  ubiupdatevol /dev/ubi0_1 /tmp/static
  stamp "$1_dynamic" /dev/ubi0_0 2.0.0-rc1
  stamp "$1_dynamic_shorter_version" /dev/ubi0_0 1.0.0-a
  stamp "$1_dynamic_same_version" /dev/ubi0_0 1.0.0-a
  stamp "$1_static" /dev/ubi0_1 2.0.0-rc1
  stamp "$1_static_shorter_version" /dev/ubi0_1 1.0.0-a
  stamp "$1_static_same_version" /dev/ubi0_1 1.0.0-a
  stamp "$1_never_written" /dev/ubi0_2 2.0.0-rc1
}

load ubi
load mtdram total_size=4096 erase_size=128
ubiattach -m 0 >/dev/null
volumes ram
ubidetach -m 0
rmmod mtdram

load nandsim first_id_byte=0x20 second_id_byte=0xaa third_id_byte=0x00 fourth_id_byte=0x15 parts=64
ubiattach -m 0 >/dev/null
volumes nand
ubidetach -m 0
