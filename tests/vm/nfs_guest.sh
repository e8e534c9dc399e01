# SPDX-License-Identifier: Apache-2.0
# Backups on NFS in the test VM: the kernel's NFS server exports a tmpfs, mounted over the
# loopback three times with separate client state (v4.2, v4.2 with nosharecache, v3).
# Each case prints "@@case NAME" and then what the host test checks.

serve_and_mount() {
  cp /files/etc/* /etc/
  echo '_rpc:x:106:65534::/run/rpcbind:/bin/false' >>/etc/passwd
  echo 'statd:x:107:65534::/var/lib/nfs:/bin/false' >>/etc/passwd
  echo '127.0.0.1 localhost guest' >/etc/hosts
  hostname guest
  ip link set lo up
  mkdir -p /var && ln -s /run /var/run
  mkdir -p /run/rpcbind /var/lib/nfs/sm /var/lib/nfs/sm.bak /export /mnt/a /mnt/b /mnt/c
  touch /var/lib/nfs/etab /var/lib/nfs/rmtab /var/lib/nfs/state
  chown statd /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/state
  mount -t tmpfs -o size=256m tmpfs /export
  chmod 0777 /export
  # Short grace periods: a restarted server refuses new locks until they end.
  load lockd nlm_grace_period=10
  load nfsd
  load nfsv3
  load nfsv4
  mount -t nfsd nfsd /proc/fs/nfsd
  echo 10 >/proc/fs/nfsd/nfsv4leasetime
  echo 10 >/proc/fs/nfsd/nfsv4gracetime
  rpcbind -w
  rpc.statd --no-notify
  echo '/export 127.0.0.1(rw,sync,no_root_squash,no_subtree_check,fsid=1)' >/etc/exports
  exportfs -ra
  rpc.mountd
  rpc.nfsd 4
  mount.nfs 127.0.0.1:/export /mnt/a -o vers=4.2
  mount.nfs 127.0.0.1:/export /mnt/b -o vers=4.2,nosharecache
  mount.nfs 127.0.0.1:/export /mnt/c -o vers=3
}

# device NAME: a device of the pattern with a former version in the field, on the
# guest's own tmpfs.
device() {
  former "/tmp/$1" 262144
  cp "/tmp/$1" "/tmp/$1.before"
}

# single CASE MOUNT: one run in a directory of its own on MOUNT.
single() {
  echo "@@case $1"
  device "$1"
  mkdir "/export/$1"
  (cd "/mnt/$2/$1" && verstamp -d "/tmp/$1" -s 2.0.0-rc1 2>/tmp/errors)
  echo "status $?"
  echo "@@stderr"
  cat /tmp/errors
  echo "@@end"
  cmp -s "/export/$1/misc_backup" "/tmp/$1.before" && echo "backup exact"
}

# held_run CASE MOUNT DEVICE: starts a run on MOUNT that strace holds after each fsync,
# and returns once its hidden copy is there: it then holds the directory. $held is the
# job to wait for.
held_run() {
  (cd "/mnt/$2/$1" &&
    ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null -e trace=fsync \
      -e inject=fsync:delay_exit=2000000 verstamp -d "/tmp/$3" -s 2.0.0-rc1 2>/tmp/first_errors
    echo $? >/tmp/first_status) &
  held=$!
  tries=0
  until ls -A "/export/$1" | grep -q '^\.misc_backup\.[0-9a-f]\{12\}$'; do
    tries=$((tries + 1))
    [ "$tries" -lt 3000 ] || break
    usleep 10000
  done
}

# watch_backup CASE: notes, until /tmp/stop_watching appears, whether misc_backup was
# ever missing or empty.
watch_backup() {
  rm -f /tmp/stop_watching /tmp/watched
  (seen=whole
    until [ -e /tmp/stop_watching ]; do
      [ -s "/export/$1/misc_backup" ] || seen=missing_or_empty
      usleep 5000
    done
    echo "$seen" >/tmp/watched) &
  watcher=$!
}

# two_mounts CASE FIRST SECOND: a run through FIRST holds the directory while a second
# run, on another device, is started through SECOND.
two_mounts() {
  echo "@@case $1"
  device "$1_first"
  device "$1_second"
  mkdir "/export/$1"
  echo "an earlier run's backup" >"/export/$1/misc_backup"
  watch_backup "$1"
  held_run "$1" "$2" "$1_first"
  (cd "/mnt/$3/$1" && verstamp -d "/tmp/$1_second" -s 3.0.0-rc1 2>/tmp/errors)
  echo "second status $?"
  wait "$held"
  touch /tmp/stop_watching
  wait "$watcher"
  echo "first status $(cat /tmp/first_status)"
  echo "@@first stderr"
  cat /tmp/first_errors
  echo "@@second stderr"
  cat /tmp/errors
  echo "@@end"
  echo "misc_backup $(cat /tmp/watched)"
  cmp -s "/export/$1/misc_backup" "/tmp/$1_first.before" && echo "backup of the first device"
  cmp -s "/tmp/$1_second" "/tmp/$1_second.before" && echo "second device unchanged"
}

# killed_then_clean CASE FIRST SECOND: a run through FIRST killed with SIGKILL while it
# holds the directory, then a clean run through SECOND.
killed_then_clean() {
  echo "@@case $1"
  device "$1"
  mkdir "/export/$1"
  held_run "$1" "$2" "$1"
  kill -9 "$(pidof verstamp)"
  wait "$held"
  (cd "/mnt/$3/$1" && verstamp -d "/tmp/$1" -s 2.0.0-rc1 2>/tmp/errors)
  echo "clean status $?"
  echo "@@stderr"
  cat /tmp/errors
  echo "@@end"
  echo "left: $(ls -A "/export/$1" | tr '\n' ' ')"
  cmp -s "/export/$1/misc_backup" "/tmp/$1.before" && echo "backup exact"
}

serve_and_mount
single single_run_v4 a
single single_run_v3 c
two_mounts two_v4_mounts a b
two_mounts v3_and_v4_mounts c a
killed_then_clean killed_then_clean a b
