# SPDX-License-Identifier: Apache-2.0
# Backups on NFS in the test VM: the kernel's NFS server exports a tmpfs, mounted over the
# loopback three times with separate client state (v4.2, v4.2 with nosharecache, v3).
# Each case prints "@@case NAME" and then what the host test checks.

serve_and_mount() {
  start_nfs_server
  mkdir -p /mnt/a /mnt/b /mnt/c
  chmod 0777 /export
  echo '/export 127.0.0.1(rw,sync,no_root_squash,no_subtree_check,fsid=1)' >/etc/exports
  exportfs -ra
  rpc.mountd
  rpc.nfsd 4
  mount.nfs 127.0.0.1:/export /mnt/a -o vers=4.2
  mount.nfs 127.0.0.1:/export /mnt/b -o vers=4.2,nosharecache
  mount.nfs 127.0.0.1:/export /mnt/c -o vers=3
}

serve_and_mount
single single_run_v4 a
single single_run_v3 c
two_mounts two_v4_mounts a b
two_mounts v3_and_v4_mounts c a
killed_then_clean killed_then_clean a b
