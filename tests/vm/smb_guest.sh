# SPDX-License-Identifier: Apache-2.0
# Backups on an SMB share in the test VM: smbd exports a tmpfs, and the kernel's client
# mounts it over the loopback, each mount with a connection of its own (nosharesock):
#   a, b: SMB 3.1.1;  c, d: SMB 3.1.1 with nobrl (byte-range locks stay on the client);
#   e: SMB 3.1.1 with uid=1000 (no unix ownership: every file shows that owner);
#   f: SMB 3.1.1 with noperm; g: SMB 3.1.1 with forceuid, forcegid and one file mode.
# Each case prints "@@case NAME" and then what the host test checks.

serve_and_mount() {
  echo '127.0.0.1 localhost guest' >/etc/hosts
  hostname guest
  echo 'nobody:x:65534:65534:nobody:/nonexistent:/bin/false' >>/etc/passwd
  printf 'root:x:0:\nnogroup:x:65534:\n' >/etc/group
  ip link set lo up
  mkdir -p /etc/samba /var/lib/samba/private /var/cache/samba /run/samba /var/log/samba \
    /export /mnt/a /mnt/b /mnt/c /mnt/d /mnt/e /mnt/f /mnt/g
  mount -t tmpfs -o size=256m tmpfs /export
  chmod 0777 /export
  cat >/etc/samba/smb.conf <<'CONF'
[global]
  server role = standalone server
  interfaces = lo
  bind interfaces only = yes
  disable netbios = yes
  smb ports = 445
  log file = /tmp/smbd.log
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
[share]
  path = /export
  read only = no
CONF
  # A password of this boot's own, which nothing outside the VM knows.
  password=$(head -c 12 /dev/urandom | od -A n -t x1 | tr -d ' \n')
  printf '%s\n%s\n' "$password" "$password" | smbpasswd -s -a root >/dev/null
  smbd -D
  # The client's ciphers and hashes, which it asks for by name.
  for module in ecb ctr cmac ccm gf128mul ghash_generic gcm sha512_generic nls_utf8 cifs; do
    load "$module"
  done
  tries=0
  until [ -e /run/samba/smbd.pid ] || [ "$tries" -ge 500 ]; do
    usleep 10000
    tries=$((tries + 1))
  done
  options=username=root,password=$password,vers=3.1.1,nosharesock
  mount -t cifs //127.0.0.1/share /mnt/a -o "$options"
  mount -t cifs //127.0.0.1/share /mnt/b -o "$options"
  mount -t cifs //127.0.0.1/share /mnt/c -o "$options,nobrl"
  mount -t cifs //127.0.0.1/share /mnt/d -o "$options,nobrl"
  mount -t cifs //127.0.0.1/share /mnt/e -o "$options,uid=1000"
  mount -t cifs //127.0.0.1/share /mnt/f -o "$options,noperm"
  mount -t cifs //127.0.0.1/share /mnt/g \
    -o "$options,uid=1000,gid=1000,forceuid,forcegid,file_mode=0644,dir_mode=0755"
}

# Names of the hidden copy, and of a copy kept under its own name, with their digits
# masked.
masked() {
  sed 's/misc_backup\.[0-9a-f]\{12\}/misc_backup.HEX/g'
}

# reader_during_rename CASE MOUNT: a run whose rename meets an earlier backup that a
# reader holds open on the same mount.
reader_during_rename() {
  echo "@@case $1"
  device "$1"
  mkdir "/export/$1"
  echo "an earlier run's backup" >"/export/$1/misc_backup"
  (sleep 3 <"/mnt/$2/$1/misc_backup") &
  reader=$!
  usleep 200000
  (cd "/mnt/$2/$1" && verstamp -d "/tmp/$1" -s 2.0.0-rc1 2>/tmp/errors)
  echo "status $?"
  wait "$reader"
  echo "@@stderr"
  masked </tmp/errors
  echo "@@end"
  echo "left: $(ls -A "/export/$1" | masked | tr '\n' ' ')"
  for file in "/export/$1"/misc_backup*; do
    cmp -s "$file" "/tmp/$1.before" && echo "$(basename "$file" | masked) holds the device"
  done
  cmp -s "/tmp/$1" "/tmp/$1.before" && echo "device unchanged"
}

# held_at_write_open CASE FIRST SECOND: two runs that no lock keeps apart. The run through
# FIRST is held for 4 s as it opens its device for writing (strace delays that open, the
# device's second); the run through SECOND, on another device, starts meanwhile.
held_at_write_open() {
  echo "@@case $1"
  device "$1_first"
  device "$1_second"
  mkdir "/export/$1"
  (cd "/mnt/$2/$1" &&
    ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null -P "/tmp/$1_first" -e trace=openat \
      -e inject=openat:delay_enter=4000000:when=2 verstamp -d "/tmp/$1_first" -s 2.0.0-rc1 \
      2>/tmp/first_errors
    echo $? >/tmp/first_status) &
  held=$!
  tries=0
  until cmp -s "/export/$1/misc_backup" "/tmp/$1_first.before" || [ "$tries" -ge 3000 ]; do
    usleep 10000
    tries=$((tries + 1))
  done
  (cd "/mnt/$3/$1" && verstamp -d "/tmp/$1_second" -s 3.0.0-rc1 2>/tmp/errors)
  echo "second status $?"
  wait "$held"
  first_and_second
  cmp -s "/tmp/$1_first" "/tmp/$1_first.before" && echo "first device unchanged"
  cmp -s "/export/$1/misc_backup" "/tmp/$1_second.before" && echo "backup of the second device"
  echo "left: $(ls -A "/export/$1" | masked | tr '\n' ' ')"
}

# one_after_another CASE MOUNT: two boards stamped in one directory, the second run
# started as soon as the first has ended; the client may still hold the first run's
# files open for a moment after it closed them.
one_after_another() {
  echo "@@case $1"
  device "$1_first"
  device "$1_second"
  mkdir "/export/$1"
  (cd "/mnt/$2/$1" && verstamp -d "/tmp/$1_first" -s 2.0.0-rc1 2>/tmp/first_errors &&
    verstamp -d "/tmp/$1_second" -s 3.0.0-rc1 2>/tmp/errors)
  echo "status $?"
  echo "@@stderr"
  cat /tmp/first_errors /tmp/errors
  echo "@@end"
  cmp -s "/export/$1/misc_backup" "/tmp/$1_second.before" && echo "backup of the second device"
}

serve_and_mount
single single_run a
one_after_another one_after_another a
two_mounts two_mounts a b
reader_during_rename reader_during_rename a
held_at_write_open nobrl_mounts c d
# The killed run's client closes its handle a moment after the run is gone.
killed_then_clean swept_through_uid_mount a e 3

# Seals, root's key: the runner's own work, another board's copy, a planted copy, a copy
# taken with --trust-backup and a record that the tool did not seal, through each mount
# that shows owners as the server does not keep them.
seal_users
boards
unset VERSTAMP_KEY
for mount in a e f g; do
  sealed_share_cases "smb_$mount" "/export/seal_$mount" "/mnt/$mount/seal_$mount" root
done
