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

serve_and_mount
single single_run_v4 a
single single_run_v3 c
two_mounts two_v4_mounts a b
two_mounts v3_and_v4_mounts c a
killed_then_clean killed_then_clean a b
