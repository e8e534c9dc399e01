# SPDX-License-Identifier: Apache-2.0
# A UBI volume on block2mtd over the VM's disk, whose writes pass through the page cache
# as on any block device. The first boot makes the volume and syncs it, then stamps it;
# the VM then powers off at once, without syncing, as a power cut stops a board. The second boot
# reads what the disk kept.
load virtio_pci
load virtio_blk
until [ -b /dev/vda ]; do sleep 0.1; done
load block2mtd block2mtd=/dev/vda,128KiB
load ubi
if [ -f /files/second_boot ]; then
  ubiattach -m 0 >/dev/null
  echo "@@case after_the_power_cut"
  dd if=/dev/ubi0_0 bs=1 skip=160 count=15 2>/dev/null | tr '\000' '.'
  echo
else
  ubiattach -m 0 >/dev/null
  ubimkvol /dev/ubi0 -N misc -s 262144 -t dynamic >/dev/null
  former /tmp/misc 262144
  ubiupdatevol /dev/ubi0_0 /tmp/misc
  sync
  echo "@@case stamped_before_the_power_cut"
  mkdir -p /root/run && cd /root/run
  verstamp -d /dev/ubi0_0 -s 2.0.0-rc1 2>&1
  echo "status $?"
  # The power cut: off at once, with no sync of what the page cache still holds (a plain
  # poweroff syncs first).
  echo "@@guest-end"
  poweroff -n -f
fi
