#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Makes the test VM's initramfs: busybox, the tool with its shared libraries, other
# programs likewise, the kernel modules asked for with those they need, the files given,
# and an init that runs the guest script and powers off.
#   make_initramfs.sh OUT.cpio.gz KERNEL_DIR GUEST_SCRIPT FILES_DIR MODULES PROGRAMS...
# MODULES: module names, separated by commas. PROGRAMS: paths of host programs, the tool
# first; each lands in /bin under its own name. FILES_DIR's contents land in /files.
set -eu
out=$1 kernel=$2 guest=$3 files=$4 modules=$5
shift 5
version=$(cat "$kernel/version")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage" # the guest's root directory: daemons that drop root pass through it
mkdir -p "$stage/bin" "$stage/lib" "$stage/lib64" "$stage/modules" "$stage/proc" "$stage/sys" \
  "$stage/dev" "$stage/tmp" "$stage/files" "$stage/root" "$stage/etc"
cp /bin/busybox "$stage/bin/busybox"
for program in "$@"; do
  cp "$program" "$stage/bin/"
  # The libraries it loads, kept at their own paths.
  ldd "$program" 2>/dev/null | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p' |
    while read -r library; do
      mkdir -p "$stage$(dirname "$library")"
      cp -L "$library" "$stage$library"
    done
done
# verstamp-restore is the tool under its second name.
ln -s verstamp "$stage/bin/verstamp-restore"
cp -r "$files/." "$stage/files/"
cp "$guest" "$stage/guest.sh"
cp "$(dirname "$0")/guest_lib.sh" "$stage/guest_lib.sh"
echo 'root:x:0:0:root:/root:/bin/sh' >"$stage/etc/passwd"

# Each module's load order, its dependencies first: modules/NAME.order.
PATH=$PATH:/usr/sbin:/sbin
for module in $(echo "$modules" | tr , ' '); do
  modprobe -d "$kernel" -S "$version" --show-depends "$module" | while read -r word path rest; do
    [ "$word" = insmod ] || continue
    base=$(basename "$path")
    cp "$path" "$stage/modules/$base"
    echo "$base" >>"$stage/modules/$module.order"
  done
done

cat >"$stage/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
dmesg -n 1
# load MODULE [PARAMETER...]: the module with what it needs, already loaded or not.
load() {
  module=$1
  shift
  last=$(tail -n 1 "/modules/$module.order")
  for file in $(cat "/modules/$module.order"); do
    if [ "$file" = "$last" ]; then
      insmod "/modules/$file" "$@" || return 1
    else
      insmod "/modules/$file" 2>/dev/null
    fi
  done
  return 0
}
echo "@@guest-begin"
. /guest_lib.sh
cd /root && . /guest.sh
echo "@@guest-end"
poweroff -f
INIT
chmod 0755 "$stage/init" "$stage/bin/busybox"
(cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$out"
