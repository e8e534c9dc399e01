# Shell functions for the guest scripts, sourced before them.

# former FILE SIZE: SIZE bytes of the pattern (/files/pattern) with a former version in
# the field.
former() {
  head -c "$2" /files/pattern >"$1"
  printf 'OLDVERSION0001\000' | dd of="$1" bs=1 seek=160 conv=notrunc 2>/dev/null
}

# expected VERSION: the device as it was (/tmp/before) with VERSION in the field.
expected() {
  cp /tmp/before /tmp/expected
  length=${#1}
  printf '%s' "$1" | dd of=/tmp/expected bs=1 seek=160 conv=notrunc 2>/dev/null
  dd if=/dev/zero of=/tmp/expected bs=1 seek=$((160 + length)) count=$((15 - length)) \
    conv=notrunc 2>/dev/null
}

# stamp CASE DEVICE VERSION [TOOL_DEVICE]: runs the tool on TOOL_DEVICE (DEVICE when not
# given) in /root/CASE, and reports its status and messages, what DEVICE holds (stamped,
# unchanged or other) and whether misc_backup is exactly what DEVICE held before.
stamp() {
  name=$1 device=$2 version=$3 target=${4:-$2}
  echo "@@case $name"
  mkdir -p "/root/$name"
  cat "$device" >/tmp/before
  expected "$version"
  (cd "/root/$name" && verstamp -d "$target" -s "$version" 2>/tmp/errors)
  echo "status $?"
  echo "@@stderr"
  cat /tmp/errors
  echo "@@end"
  cat "$device" >/tmp/after
  if cmp -s /tmp/after /tmp/expected; then
    echo "device stamped"
  elif cmp -s /tmp/after /tmp/before; then
    echo "device unchanged"
  else
    echo "device other: $(od -A n -t x1 -j 160 -N 15 /tmp/after)"
  fi
  if cmp -s "/root/$name/misc_backup" /tmp/before; then
    echo "backup exact"
  else
    echo "backup other"
  fi
}
