#!/usr/bin/env bash
# Makes the local VM's image, the layout the client boots with qemu-system-x86_64:
#
#   kernel               Debian's kernel, taken from its package (extracted, not installed)
#   initrd               busybox-static, the virtio, 9p, squashfs, ext4 and fw_cfg modules,
#                        and an init that follows the image contract (README, "Local VM")
#   root.sqfs            /usr/bin/tembra-agent (the guest server) with its shared libraries,
#                        over a Linux root folder when one is given, else busybox as /bin/sh
#   cmdline              the kernel's command line
#   cache-empty.ext4.gz  an empty ext4 file system, gzipped
#
#   make_guest_image.sh boot  KERNEL_DEB OUT              kernel, initrd, cmdline, cache-empty.ext4.gz
#   make_guest_image.sh root  GUEST_SERVER OUT [ROOT_DIR]  root.sqfs
#
# The two halves are separate so that a rebuilt guest server only remakes root.sqfs. The
# build tree makes the tests' image with it (the guest server stand-in, no root folder);
# the client carries it to make the person's image on their computer (itself as the guest
# server, the sandbox's Debian root). The kernel package is fetched with apt-get download
# by the caller, never here; BUSYBOX names a static busybox other than /bin/busybox.
set -euo pipefail
# mkfs.ext4 lives in sbin, which a user's search path may leave out.
export PATH=$PATH:/usr/sbin:/sbin

mode=$1
input=$2
out=$3
mkdir -p "$out"
work=$(mktemp -d "$out/.work-XXXXXX")
trap 'rm -rf "$work"' EXIT
busybox=${BUSYBOX:-/bin/busybox}

boot() {
  local deb=$1
  [[ -f $deb ]] || { echo "make_guest_image: no kernel package at $deb (run scripts/install-deps)" >&2; exit 1; }
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" --wildcards './boot/vmlinuz-*' './lib/modules/*'
  local moddir
  moddir=$(echo "$work"/lib/modules/*)

  # The wanted modules with everything they need, needed ones first, each once. The
  # package has no modules.dep (depmod makes it on install), so each module's own
  # "depends=" entry is read from its .modinfo strings.
  local -a order=()
  declare -A seen=()
  add() {
    local name=$1 path deps d
    [[ -z ${seen[$name]:-} ]] || return 0
    seen[$name]=1
    path=$(find "$moddir/kernel" \( -name "$name.ko" -o -name "${name//_/-}.ko" \) -print -quit)
    [[ -n $path ]] || return 0  # built into the kernel
    deps=$(tr '\0' '\n' < "$path" | sed -n 's/^depends=//p' | head -1 | tr ',' ' ')
    for d in $deps; do add "$d"; done
    order+=("${path#"$moddir"/}")
  }
  for m in virtio_pci virtio_blk virtio_net squashfs crc32c_generic ext4 9pnet_virtio 9p qemu_fw_cfg; do add "$m"; done

  local root=$work/initrd
  mkdir -p "$root"/{bin,dev,proc,sys,newroot,lib/modules}
  cp "$busybox" "$root/bin/busybox"
  : > "$root/lib/modules/order"
  for p in "${order[@]}"; do
    cp "$moddir/$p" "$root/lib/modules/"
    basename "$p" >> "$root/lib/modules/order"
  done
  cat > "$root/init" <<'INIT'
#!/bin/busybox sh
# The image contract: the bots folder over 9p (tag "bots") at /mnt/bots, the token from
# fw_cfg "opt/tembra/token" in TEMBRA_GUEST_TOKEN, the guest server on port 8080, and a
# power-off once it has ended, so the VM's process ends with it.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /lib/modules/order); do insmod "/lib/modules/$m"; done
fail() { echo "init: $*"; poweroff -f; }
mount -t squashfs -o ro /dev/vda /newroot || fail "no root.sqfs"
mount -t tmpfs -o mode=1777 tmp /newroot/tmp
mount -t ext4 /dev/vdb /newroot/cache 2>/dev/null || echo "init: no cache disk"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,access=any bots /newroot/mnt/bots || fail "no bots share"
mount -t proc proc /newroot/proc
mount -t devtmpfs dev /newroot/dev
ip link set lo up
ip addr add 10.0.2.15/24 dev eth0
ip link set eth0 up
token=/sys/firmware/qemu_fw_cfg/by_name/opt/tembra/token/raw
[ -r $token ] || fail "no token"
TEMBRA_GUEST_TOKEN=$(cat $token) PATH=/usr/bin:/bin HOME=/tmp chroot /newroot /usr/bin/tembra-agent guest-serve \
  -listen tcp:0.0.0.0:8080 -bots-dir /mnt/bots -state-dir /tmp/hive-state -runsc /usr/bin/runsc \
  -token-env TEMBRA_GUEST_TOKEN -ready-file /mnt/bots/.wsl-ready.json
echo "init: guest-serve ended with $?"
sync
poweroff -f
INIT
  chmod 755 "$root/init"
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet --reproducible) | gzip -n -1 > "$work/initrd.img"

  truncate -s 16M "$work/cache.ext4"
  mkfs.ext4 -q -F -E root_owner=0:0 "$work/cache.ext4"
  gzip -n -1 -c "$work/cache.ext4" > "$work/cache-empty.ext4.gz"

  # no_timer_check: an emulated processor starved by a busy host misses the timer test's
  # ticks, and the kernel would stop with "IO-APIC + timer doesn't work".
  printf 'console=ttyS0 quiet panic=-1 no_timer_check' > "$work/cmdline"
  cp "$work"/boot/vmlinuz-* "$work/kernel.new"
  mv "$work/kernel.new" "$out/kernel"
  mv "$work/initrd.img" "$out/initrd"
  mv "$work/cache-empty.ext4.gz" "$out/cache-empty.ext4.gz"
  mv "$work/cmdline" "$out/cmdline"
}

root() {
  local server=$1 base=${2:-}
  local root=$work/root
  mkdir -p "$root"
  if [[ -n $base ]]; then
    cp -a "$base/." "$root/"
  else
    mkdir -p "$root"/{bin,usr/bin}
    cp "$busybox" "$root/bin/busybox"
    for tool in sh ls cat echo pwd ps mkdir rm cp mv env sleep true false test; do ln -s busybox "$root/bin/$tool"; done
  fi
  mkdir -p "$root"/{usr/bin,tmp,proc,dev,sys,cache,mnt/bots}
  cp "$server" "$root/usr/bin/tembra-agent"
  # The guest server's shared libraries and loader, at the paths it was linked against;
  # those the root folder has already stay its own.
  ldd "$server" | awk '/=> \// {print $3} /^[ \t]*\/[^ ]+ \(/ {print $1}' | while read -r lib; do
    [[ -e $root$lib ]] && continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
  mksquashfs "$root" "$work/root.sqfs" -noappend -quiet -no-progress -all-root -comp gzip >/dev/null
  mv "$work/root.sqfs" "$out/root.sqfs"
}

case $mode in
  boot) boot "$input" ;;
  root) root "$input" "${4:-}" ;;
  *) echo "usage: make_guest_image.sh boot|root INPUT OUT" >&2; exit 2 ;;
esac
