# SPDX-License-Identifier: Apache-2.0
# Whole restores cut by a real power cut, then another board at the node. On block2mtd
# over the VM's disks, whose writes pass through the page cache as on any block device:
# a UBI device on vda with a dynamic and a static volume, raw flash on vdb, and the
# backups' directories on an ext4 file system on vdc. The first boot starts each restore
# held in its write, then powers off at once, without syncing. The second boot puts
# another board at each node (for raw flash, one that differs only in the erase block
# between the two the restore changes), runs both programs, then, for raw flash and the
# dynamic volume, puts the cut board back and runs the restore again.
load virtio_pci
load virtio_blk
until [ -b /dev/vda ] && [ -b /dev/vdb ] && [ -b /dev/vdc ]; do sleep 0.1; done
load block2mtd block2mtd=/dev/vda,128KiB
echo /dev/vdb,128KiB >/sys/module/block2mtd/parameters/block2mtd
load ubi
load ext4
mkdir -p /backups
mount -t ext4 /dev/vdc /backups
ubiattach -m 0 >/dev/null

# hold CASE DEVICE N WHEN: verstamp-restore --whole on DEVICE in /backups/CASE, its Nth
# write to DEVICE held for good (its writes traced in /tmp/CASE.trace); returns once the
# shell command WHEN succeeds.
hold() {
  (cd "/backups/$1" &&
    exec env ASAN_OPTIONS=detect_leaks=0 strace -f -o "/tmp/$1.trace" -P "$2" -e trace=write,pwrite64 \
      -e "inject=write,pwrite64:delay_enter=600000000:when=$3" verstamp-restore --whole -d "$2" \
      >/dev/null 2>&1) &
  tries=0
  until eval "$4" || [ "$tries" -ge 6000 ]; do
    sleep 0.01
    tries=$((tries + 1))
  done
  echo "@@case $1_held"
  [ -e "/backups/$1/.misc_backup.pending" ] && echo "record made"

}

# run CASE DIR PROGRAM...: PROGRAM in /backups/DIR; its status, messages, whether the
# device at DEVICE changed and whether the record is kept.
run() {
  name=$1 dir=$2 device=$3
  shift 3
  cat "$device" >/tmp/before
  (cd "/backups/$dir" && "$@" -d "$device" >/tmp/output 2>/tmp/errors)
  status=$?
  echo "@@case $name"
  echo "status $status"
  cat /tmp/output /tmp/errors
  echo "@@end"
  cat "$device" >/tmp/after
  if cmp -s /tmp/after "/backups/$dir/misc_backup"; then
    echo "device restored"
  elif cmp -s /tmp/after /tmp/before; then
    echo "device unchanged"
  else
    echo "device other"
  fi
  [ -e "/backups/$dir/.misc_backup.pending" ] && echo "record kept" || echo "record gone"
}

# put FILE DEVICE: FILE onto raw flash DEVICE, erased first.
put() {
  flash_erase -q "$2" 0 0
  dd if="$1" of="$2" bs=131072 2>/dev/null
}

if [ ! -f /files/second_boot ]; then
  ubimkvol /dev/ubi0 -N dynamic -s 262144 -t dynamic >/dev/null
  ubimkvol /dev/ubi0 -N static -s 300000 -t static >/dev/null
  head -c 392832 /dev/zero | tr '\000' '\101' >/tmp/dynamic
  head -c 262144 /files/pattern | dd of=/tmp/dynamic conv=notrunc 2>/dev/null
  head -c 300000 /dev/zero >/tmp/static
  head -c 262144 /files/pattern | dd of=/tmp/static conv=notrunc 2>/dev/null
  ubiupdatevol /dev/ubi0_0 /tmp/dynamic
  ubiupdatevol /dev/ubi0_1 /tmp/static
  flash_erase -q /dev/mtd1 0 0
  head -c 262144 /files/pattern | dd of=/dev/mtd1 2>/dev/null
  for dir in dynamic static flash; do mkdir -p "/backups/$dir"; done
  (cd /backups/dynamic && cat /dev/ubi0_0 >misc_backup && chmod 600 misc_backup)
  (cd /backups/static && cat /dev/ubi0_1 >misc_backup && chmod 600 misc_backup)
  (cd /backups/flash && cat /dev/mtd1 >misc_backup && chmod 600 misc_backup)
  sync
  # Board A: each device differs from its backup in two units, far apart.
  cp /tmp/dynamic /tmp/board_a
  printf 'board A, eraseblock 0' | dd of=/tmp/board_a bs=1 seek=1000 conv=notrunc 2>/dev/null
  printf 'board A, eraseblock 2' | dd of=/tmp/board_a bs=1 seek=270000 conv=notrunc 2>/dev/null
  ubiupdatevol /dev/ubi0_0 /tmp/board_a
  cp /tmp/static /tmp/board_a_static
  printf 'board A' | dd of=/tmp/board_a_static bs=1 seek=1000 conv=notrunc 2>/dev/null
  ubiupdatevol /dev/ubi0_1 /tmp/board_a_static
  cat /dev/mtd1 >/tmp/board_a_flash
  printf 'board A, block 0' | dd of=/tmp/board_a_flash bs=1 seek=1000 conv=notrunc 2>/dev/null
  printf 'board A, block 2' | dd of=/tmp/board_a_flash bs=1 seek=270000 conv=notrunc 2>/dev/null
  put /tmp/board_a_flash /dev/mtd1
  sync
  # Held at the write of the dynamic volume's third eraseblock, the first changed; at the
  # static volume's first write, its update begun; at raw flash's first write. The
  # volumes admit no reader meanwhile: the tracer tells.
  hold dynamic /dev/ubi0_0 2 '[ "$(grep -c "write(3" /tmp/dynamic.trace 2>/dev/null)" -ge 2 ]'
  hold static /dev/ubi0_1 1 'grep -q "write(3" /tmp/static.trace 2>/dev/null'
  hold flash /dev/mtd1 1 'grep -q "pwrite64(" /tmp/flash.trace 2>/dev/null'
  # The power cut: off at once, with no sync of what the page cache still holds.
  echo "@@guest-end"
  poweroff -n -f
fi

# Another board at each node.
cat /dev/ubi0_0 >/tmp/cut_dynamic
cp /tmp/cut_dynamic /tmp/board_b
printf 'board B' | dd of=/tmp/board_b bs=1 seek=140000 conv=notrunc 2>/dev/null
ubiupdatevol /dev/ubi0_0 /tmp/board_b
run dynamic_board_b dynamic /dev/ubi0_0 verstamp-restore
run dynamic_board_b_stamp dynamic /dev/ubi0_0 verstamp -s 2.0.0-rc1
ubiupdatevol /dev/ubi0_0 /tmp/cut_dynamic
run dynamic_board_a dynamic /dev/ubi0_0 verstamp-restore

head -c 300000 /dev/zero >/tmp/board_b_static
head -c 262144 /files/pattern | dd of=/tmp/board_b_static conv=notrunc 2>/dev/null
printf 'board B' | dd of=/tmp/board_b_static bs=1 seek=200000 conv=notrunc 2>/dev/null
ubiupdatevol /dev/ubi0_1 /tmp/board_b_static
run static_board_b static /dev/ubi0_1 verstamp-restore --whole
run static_board_b_stamp static /dev/ubi0_1 verstamp -s 2.0.0-rc1

cat /dev/mtd1 >/tmp/cut_flash
cp /tmp/cut_flash /tmp/board_c
printf 'board C, block 1' | dd of=/tmp/board_c bs=1 seek=140000 conv=notrunc 2>/dev/null
put /tmp/board_c /dev/mtd1
run flash_board_c flash /dev/mtd1 verstamp-restore --whole
run flash_board_c_stamp flash /dev/mtd1 verstamp -s 2.0.0-rc1
put /tmp/cut_flash /dev/mtd1
run flash_board_a flash /dev/mtd1 verstamp-restore
