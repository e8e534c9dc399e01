# SPDX-License-Identifier: Apache-2.0
# Shell functions for the guest scripts, sourced before them.

# Runs have no key unless a case names one, as on a board whose root file system is
# read-only: a case of seals sets VERSTAMP_KEY itself.
export VERSTAMP_KEY="${VERSTAMP_KEY:-/dev/null/verstamp-key}"

# former FILE SIZE: SIZE bytes of the pattern (/files/pattern) with a former version in
# the field.
former() {
  head -c "$2" /files/pattern >"$1"
  printf 'OLDVERSION0001\000' | dd of="$1" bs=1 seek=160 conv=notrunc 2>/dev/null
}

# expected VERSION [FORMER]: FORMER (default: the device as it was, /tmp/before) with
# VERSION in the field, in /tmp/expected.
expected() {
  cp "${2:-/tmp/before}" /tmp/expected
  length=${#1}
  printf '%s' "$1" | dd of=/tmp/expected bs=1 seek=160 conv=notrunc 2>/dev/null
  dd if=/dev/zero of=/tmp/expected bs=1 seek=$((160 + length)) count=$((15 - length)) \
    conv=notrunc 2>/dev/null
}

# begin CASE DIR DEVICE VERSION [FORMER]: starts a case run in /root/DIR: what DEVICE
# holds now (/tmp/before), and what it and misc_backup must hold once the job is done
# from FORMER (by default what DEVICE holds now), in /tmp/expected and /tmp/job_former.
begin() {
  echo "@@case $1"
  mkdir -p "/root/$2"
  cat "$3" >/tmp/before 2>/dev/null
  cp "${5:-/tmp/before}" /tmp/job_former
  expected "$4" /tmp/job_former
}

# report DEVICE DIR STATUS: the status and messages of the run, what DEVICE holds
# (stamped from the former content, unchanged, or other), whether misc_backup in /root/DIR
# is exactly the former content (or none), and whether a record of an unfinished write-back is there.
report() {
  echo "status $3"
  echo "@@stderr"
  cat /tmp/errors
  echo "@@end"
  cat "$1" >/tmp/after 2>/dev/null
  if cmp -s /tmp/after /tmp/expected; then
    echo "device stamped"
  elif cmp -s /tmp/after /tmp/before; then
    echo "device unchanged"
  else
    echo "device other: $(od -A n -t x1 -j 160 -N 15 /tmp/after 2>/dev/null)"
  fi
  if cmp -s "/root/$2/misc_backup" /tmp/job_former; then
    echo "backup exact"
  elif [ ! -e "/root/$2/misc_backup" ]; then
    echo "backup none"
  else
    echo "backup other"
  fi
  if [ -e "/root/$2/.misc_backup.pending" ]; then
    echo "record kept"
  else
    echo "record gone"
  fi
}

# stamp CASE DEVICE VERSION [TOOL_DEVICE]: runs the tool on TOOL_DEVICE (DEVICE when not
# given) in /root/CASE, and reports.
stamp() {
  begin "$1" "$1" "$2" "$3"
  (cd "/root/$1" && verstamp -d "${4:-$2}" -s "$3" 2>/tmp/errors)
  report "$2" "$1" $?
}

# stamp_under CASE DEVICE VERSION WRAPPER...: stamp, with the tool run under WRAPPER (a
# tracer that injects a fault). A sanitized tool cannot look for leaks under a tracer.
stamp_under() {
  name=$1 device=$2 version=$3
  shift 3
  begin "$name" "$name" "$device" "$version"
  (cd "/root/$name" &&
    exec env ASAN_OPTIONS=detect_leaks=0 "$@" verstamp -d "$device" -s "$version" 2>/tmp/errors)
  status=$?
  # A tracer's own words are not the tool's.
  sed -i '/^strace: /d' /tmp/errors
  report "$device" "$name" $status
}

# again CASE DIR DEVICE VERSION FORMER: runs the tool on DEVICE in /root/DIR, where an
# earlier case left misc_backup holding FORMER, and reports.
again() {
  begin "$1" "$2" "$3" "$4" "$5"
  (cd "/root/$2" && verstamp -d "$3" -s "$4" 2>/tmp/errors)
  report "$3" "$2" $?
}

# cut_in CASE DIR DEVICE VERSION FORMER WHEN [WRAPPER...]: runs the tool on DEVICE in
# /root/DIR, where misc_backup holds FORMER ("": the device as it is now), under WRAPPER
# if given, and kills it with SIGKILL, as a power cut stops it, as soon as the shell
# command WHEN succeeds (tried every 10 ms, for 60 s at most); then reports.
cut_in() {
  name=$1 dir=$2 device=$3 version=$4 former=$5 when=$6
  shift 6
  begin "$name" "$dir" "$device" "$version" $former
  (cd "/root/$dir" && exec "$@" verstamp -d "$device" -s "$version" 2>/tmp/errors) &
  tries=0
  until eval "$when" || [ "$tries" -ge 6000 ]; do
    sleep 0.01
    tries=$((tries + 1))
  done
  kill -KILL $(pidof verstamp)
  wait $! 2>/dev/null
  status=$?
  # A tracer's own words about the tracee it lost are not the tool's.
  sed -i '/^strace: /d' /tmp/errors
  report "$device" "$dir" $status
}

# cut CASE DEVICE VERSION WHEN [WRAPPER...]: cut_in, in /root/CASE, of a first run.
cut() {
  name=$1 device=$2 version=$3 when=$4
  shift 4
  cut_in "$name" "$name" "$device" "$version" "" "$when" "$@"
}

# signal_when SIGNAL CASE DEVICE VERSION WHEN [WRAPPER...]: runs the tool on DEVICE in
# /root/CASE, under WRAPPER if given, and sends it SIGNAL as soon as the shell command
# WHEN succeeds; then reports.
signal_when() {
  signal=$1 name=$2 device=$3 version=$4 when=$5
  shift 5
  begin "$name" "$name" "$device" "$version"
  (cd "/root/$name" && exec "$@" verstamp -d "$device" -s "$version" 2>/tmp/errors) &
  tries=0
  until eval "$when" || [ "$tries" -ge 6000 ]; do
    sleep 0.01
    tries=$((tries + 1))
  done
  kill "-$signal" $(pidof verstamp)
  wait $! 2>/dev/null
  status=$?
  sed -i '/^strace: /d' /tmp/errors
  report "$device" "$name" $status
}

# hold_run DIR DEVICE VERSION: starts the tool on DEVICE in /root/DIR, held for 3 s once
# its backup is read (strace delays its first fsync), and returns once the run holds the
# device and the directory; "wait $held" then gives the run's status.
hold_run() {
  mkdir -p "/root/$1"
  # A sanitized tool cannot look for leaks under a tracer.
  (cd "/root/$1" &&
    exec env ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e trace=fsync \
      -e inject=fsync:delay_exit=3000000:when=1 verstamp -d "$2" -s "$3" 2>/dev/null) &
  held=$!
  until [ -e "/root/$1/.misc_backup.lock" ]; do
    sleep 0.01
  done
}

# page_erased DEVICE PAGE: whether 2 KiB page PAGE of DEVICE reads as erased flash.
page_erased() {
  [ -f /tmp/erased_page ] || dd if=/dev/zero bs=2048 count=1 2>/dev/null | tr '\000' '\377' >/tmp/erased_page
  dd if="$1" bs=2048 skip="$2" count=1 2>/dev/null | cmp -s - /tmp/erased_page
}

# Shares: a server exports /export, mounted at /mnt/X through several client mounts.

# start_nfs_server: the kernel's NFS server and its daemons, with short grace periods (a
# restarted server refuses new locks until they end), over a tmpfs at /export; the
# exports are the caller's, then exportfs -ra && rpc.mountd && rpc.nfsd 4.
start_nfs_server() {
  cp /files/etc/* /etc/
  echo '_rpc:x:106:65534::/run/rpcbind:/bin/false' >>/etc/passwd
  echo 'statd:x:107:65534::/var/lib/nfs:/bin/false' >>/etc/passwd
  echo '127.0.0.1 localhost guest' >/etc/hosts
  hostname guest
  ip link set lo up
  mkdir -p /var && ln -s /run /var/run
  mkdir -p /run/rpcbind /var/lib/nfs/sm /var/lib/nfs/sm.bak /export
  touch /var/lib/nfs/etab /var/lib/nfs/rmtab /var/lib/nfs/state
  chown statd /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/state
  mount -t tmpfs -o size=256m tmpfs /export
  load lockd nlm_grace_period=10
  load nfsd
  load nfsv3
  load nfsv4
  mount -t nfsd nfsd /proc/fs/nfsd
  echo 10 >/proc/fs/nfsd/nfsv4leasetime
  echo 10 >/proc/fs/nfsd/nfsv4gracetime
  rpcbind -w
  rpc.statd --no-notify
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

# first_and_second: the first run's status and the messages of both runs, once the first
# has ended.
first_and_second() {
  echo "first status $(cat /tmp/first_status)"
  echo "@@first stderr"
  cat /tmp/first_errors
  echo "@@second stderr"
  cat /tmp/errors
  echo "@@end"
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
  first_and_second
  echo "misc_backup $(cat /tmp/watched)"
  cmp -s "/export/$1/misc_backup" "/tmp/$1_first.before" && echo "backup of the first device"
  cmp -s "/tmp/$1_second" "/tmp/$1_second.before" && echo "second device unchanged"
}

# killed_then_clean CASE FIRST SECOND [SETTLE]: a run through FIRST killed with SIGKILL
# while it holds the directory, then a clean run through SECOND; the server's listing
# SETTLE seconds later (a server keeps a removed file's name while a client still holds
# it open).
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
  sleep "${4:-0}"
  echo "left: $(ls -A "/export/$1" | tr '\n' ' ')"
  cmp -s "/export/$1/misc_backup" "/tmp/$1.before" && echo "backup exact"
}

# Putting backups back (verstamp-restore).

# quietly_stamp DIR DEVICE VERSION: a stamp in /root/DIR that no case reports.
quietly_stamp() {
  mkdir -p "/root/$1"
  (cd "/root/$1" && verstamp -d "$2" -s "$3" 2>/dev/null)
}

# restore_report CASE DIR DEVICE STATUS: the restore's status and messages, what DEVICE
# holds against misc_backup in /root/DIR (restored) or before the run (unchanged), the
# erases and writes that strace saw on DEVICE (/tmp/trace), and the record.
restore_report() {
  echo "@@case $1"
  echo "status $4"
  echo "@@stdout"
  cat /tmp/output
  echo "@@stderr"
  sed '/^strace: /d' /tmp/errors
  echo "@@end"
  cat "$3" >/tmp/after 2>/dev/null
  if cmp -s /tmp/after "/root/$2/misc_backup"; then
    echo "device restored"
  elif cmp -s /tmp/after /tmp/before; then
    echo "device unchanged"
  else
    echo "device other"
  fi
  echo "erases $(grep -c 'MEMERASE64\|UBI_IOCEBCH\|UBI_IOCVOLUP' /tmp/trace)"
  echo "writes $(grep -c ' p\?write\(64\)\?(' /tmp/trace)"
  if [ -e "/root/$2/.misc_backup.pending" ]; then
    echo "record kept"
  else
    echo "record gone"
  fi
}

# restore_run CASE DIR DEVICE [OPTION...]: verstamp-restore on DEVICE in /root/DIR, its
# erases and writes on DEVICE traced (and the faults that $strace_faults asks strace for
# injected); then reports.
restore_run() {
  name=$1 dir=$2 device=$3
  shift 3
  mkdir -p "/root/$dir"
  cat "$device" >/tmp/before 2>/dev/null
  (cd "/root/$dir" &&
    exec env ASAN_OPTIONS=detect_leaks=0 strace -f -o /tmp/trace -P "$device" \
      -e trace=ioctl,write,pwrite64 $strace_faults verstamp-restore -d "$device" "$@" \
      >/tmp/output 2>/tmp/errors)
  restore_report "$name" "$dir" "$device" $?
}

# restore_when SIGNAL CASE DIR DEVICE WHEN WRAPPER...: verstamp-restore on DEVICE in
# /root/DIR under WRAPPER (with the options in $restore_options), sent SIGNAL as soon as
# the shell command WHEN succeeds; then reports.
restore_when() {
  signal=$1 name=$2 dir=$3 device=$4 when=$5
  shift 5
  cat "$device" >/tmp/before 2>/dev/null
  : >/tmp/trace
  (cd "/root/$dir" &&
    exec env ASAN_OPTIONS=detect_leaks=0 "$@" verstamp-restore -d "$device" $restore_options \
      >/tmp/output 2>/tmp/errors) &
  tries=0
  until eval "$when" || [ "$tries" -ge 6000 ]; do
    sleep 0.01
    tries=$((tries + 1))
  done
  kill "-$signal" $(pidof verstamp-restore)
  wait $! 2>/dev/null
  restore_report "$name" "$dir" "$device" $?
}

# Seals: runs that keep their users' own keys (the guest script unsets VERSTAMP_KEY).

# seal_users: an operator (uid 1000) and another (uid 1001), each with a home.
seal_users() {
  echo 'op:x:1000:1000::/home/op:/bin/sh' >>/etc/passwd
  echo 'other:x:1001:1001::/home/other:/bin/sh' >>/etc/passwd
  mkdir -p /home/op /home/other && chown 1000:1000 /home/op && chown 1001:1001 /home/other
}

# as USER COMMAND...: COMMAND as root, or as USER (op, other) with that user's home.
as() {
  as_user=$1
  shift
  if [ "$as_user" = root ]; then
    "$@"
    return
  fi
  as_command=exec
  for word in "$@"; do
    as_command="$as_command '$word'"
  done
  su "$as_user" -s /bin/sh -c "$as_command"
}

# boards: board A and board B of one model, board A stamped, and a copy with another
# operator's field.
boards() {
  former /tmp/board_a 262144
  cp /tmp/board_a /tmp/board_b
  printf 'BOARD-B-000002\000' | dd of=/tmp/board_b bs=1 seek=160 conv=notrunc 2>/dev/null
  cp /tmp/board_a /tmp/evil
  printf '6.6.6-evil\000\000\000\000\000' | dd of=/tmp/evil bs=1 seek=160 conv=notrunc 2>/dev/null
  cp /tmp/board_a /tmp/board_a_stamped
  printf '2.0.0-rc1\000\000\000\000\000\000' |
    dd of=/tmp/board_a_stamped bs=1 seek=160 conv=notrunc 2>/dev/null
}

# state DEVICE: what DEVICE holds, by name.
state() {
  for name in board_a board_a_stamped board_b evil cut; do
    cmp -s "$1" "/tmp/$name" && echo "device $name" && return
  done
  echo "device other"
}

# run CASE DIR RUNNER DEVICE COMMAND...: COMMAND in DIR as RUNNER, and what it did.
run() {
  run_case=$1 run_dir=$2 run_user=$3 run_device=$4
  shift 4
  (cd "$run_dir" && as "$run_user" "$@" >/tmp/output 2>/tmp/errors)
  run_status=$?
  echo "@@case $run_case"
  echo "status $run_status"
  echo "@@stdout"
  cat /tmp/output
  echo "@@stderr"
  sed '/^strace: /d' /tmp/errors
  echo "@@end"
  state "$run_device"
  [ -e "$run_dir/.misc_backup.pending" ] && echo "record kept"
}

# cut_whole DIR RUNNER DEVICE: a whole restore of DEVICE from DIR killed at its third write
# (the record's is the first), with two blocks to put back.
cut_whole() {
  printf 'XX' | dd of="$3" bs=1 seek=5000 conv=notrunc 2>/dev/null
  printf 'XX' | dd of="$3" bs=1 seek=200000 conv=notrunc 2>/dev/null
  (cd "$1" && as "$2" env ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e trace=pwrite64 \
    -e inject=pwrite64:signal=KILL:when=3 verstamp-restore --whole -d "$3" >/dev/null 2>&1)
}

# sealed_share_cases NAME SERVED MOUNTED RUNNER: the cases of one share and runner, in
# directories under SERVED on the server, seen at MOUNTED through the client: the runner's
# own stamp, restore and cut --whole restore finished; another board's copy renamed in; a
# planted copy with its seal taken away; a copy made elsewhere, taken with
# --trust-backup; a record that the tool did not seal.
sealed_share_cases() {
  prefix=$1 served=$2 here=$3 runner=$4
  mkdir -p "$served/a" "$served/b" "$served/c"
  chmod 0777 "$served" "$served/a" "$served/b" "$served/c"
  a=/tmp/${prefix}_a b=/tmp/${prefix}_b
  cp /tmp/board_a "$a"
  cp /tmp/board_b "$b"
  chown 1000:1000 "$a" "$b"
  run "${prefix}_own_stamp" "$here/a" "$runner" "$a" verstamp -d "$a" -s 2.0.0-rc1
  run "${prefix}_own_restore" "$here/a" "$runner" "$a" verstamp-restore -d "$a"
  cut_whole "$here/a" "$runner" "$a"
  run "${prefix}_own_cut_finished" "$here/a" "$runner" "$a" verstamp-restore -d "$a"
  # Another board's copy, renamed over this one's through the share by someone who may
  # write it; then another operator's copy, with the seal taken away.
  (cd "$here/a" && as "$runner" verstamp -d "$a" -s 2.0.0-rc1 2>/dev/null)
  (cd "$here/b" && as "$runner" verstamp -d "$b" -s 2.0.0-rc1 2>/dev/null)
  mv -f "$here/b/misc_backup" "$here/a/misc_backup"
  run "${prefix}_other_board" "$here/a" "$runner" "$a" verstamp-restore -d "$a"
  rm -f "$here/a/.misc_backup.seal"
  cp /tmp/evil "$here/a/planted" && mv -f "$here/a/planted" "$here/a/misc_backup"
  run "${prefix}_planted" "$here/a" "$runner" "$a" verstamp-restore -d "$a"
  # A copy the runner made elsewhere and put here, as the refusal's advice says, taken.
  (cd "$here/a" &&
    as "$runner" sh -c 'umask 077 && cp /tmp/evil misc_backup.new && mv -f misc_backup.new misc_backup')
  run "${prefix}_planted_taken" "$here/a" "$runner" "$a" \
    verstamp-restore --trust-backup -d "$a"
  # A record that the tool did not seal: one of its own with the seal taken away.
  cp /tmp/board_a "$a"
  (cd "$here/c" && as "$runner" verstamp -d "$a" -s 2.0.0-rc1 2>/dev/null)
  cut_whole "$here/c" "$runner" "$a"
  sed -i '/^seal: /d' "$served/c/.misc_backup.pending"
  cp "$a" /tmp/cut
  run "${prefix}_forged_record_restore" "$here/c" "$runner" "$a" \
    verstamp-restore -d "$a"
  run "${prefix}_forged_record_stamp" "$here/c" "$runner" "$a" \
    verstamp -d "$a" -s 2.0.0-rc1
}

