# SPDX-License-Identifier: Apache-2.0
# Shell functions for the guest scripts, sourced before them.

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

# again CASE DIR DEVICE VERSION FORMER: runs the tool on DEVICE in /root/DIR, where an
# earlier case left misc_backup holding FORMER, and reports.
again() {
  begin "$1" "$2" "$3" "$4" "$5"
  (cd "/root/$2" && verstamp -d "$3" -s "$4" 2>/tmp/errors)
  report "$3" "$2" $?
}

# cut CASE DEVICE VERSION WHEN [WRAPPER...]: runs the tool on DEVICE in /root/CASE,
# under WRAPPER if given, and kills it with SIGKILL, as a power cut stops it, as soon as
# the shell command WHEN succeeds (tried every 10 ms, for 60 s at most); then reports.
cut() {
  name=$1 device=$2 version=$3 when=$4
  shift 4
  begin "$name" "$name" "$device" "$version"
  (cd "/root/$name" && exec "$@" verstamp -d "$device" -s "$version" 2>/tmp/errors) &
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
  report "$device" "$name" $status
}

# signal_when SIGNAL CASE DEVICE VERSION WHEN: runs the tool on DEVICE in /root/CASE and
# sends it SIGNAL as soon as the shell command WHEN succeeds; then reports.
signal_when() {
  signal=$1 name=$2 device=$3 version=$4 when=$5
  begin "$name" "$name" "$device" "$version"
  (cd "/root/$name" && exec verstamp -d "$device" -s "$version" 2>/tmp/errors) &
  tries=0
  until eval "$when" || [ "$tries" -ge 6000 ]; do
    sleep 0.01
    tries=$((tries + 1))
  done
  kill "-$signal" $!
  wait $! 2>/dev/null
  report "$device" "$name" $?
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
