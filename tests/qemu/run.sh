#!/bin/sh
# Runs velotune-cli on real (emulated) hardware: QEMU's q35 machine, whose Intel ICH9 SMBus
# controller (PCI 8086:2930 at 00:1f.3, I/O base 0x0700 set by SeaBIOS) carries eight
# 256-byte EEPROMs at 0x50-0x57, booted with a Debian kernel and a small initramfs that holds
# the program with the shared libraries it needs, busybox, the kernel's i2c-i801 modules and
# i2c-tools. The checks run inside the machine (tests/qemu/init); this script boots it and
# counts them.
#
# Usage: tests/qemu/run.sh [build directory]   (default build/: its velotune-cli and
# tests/velotune-port-probe; a sanitizer's build runs with its checks inside the machine)
# Debian packages are downloaded once into $VELOTUNE_CACHE (default ~/.cache/velotune) and
# reused; none of them is installed on this machine. Needs qemu-system-x86 (scripts/deps.sh).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
cli=$build/velotune-cli
probe=$build/tests/velotune-port-probe
cache=${VELOTUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velotune}/qemu
# One boot takes about 10 s and the checks about as long again under emulation (a few times
# that for a sanitizer's build).
vm_timeout=300

for p in "$cli" "$probe"; do
  [ -x "$p" ] || { echo "qemu test: no program at $p" >&2; exit 2; }
done
command -v qemu-system-x86_64 >/dev/null ||
  { echo "qemu test: qemu-system-x86_64 is missing (scripts/deps.sh qemu-system-x86)" >&2; exit 2; }

# ---- the packages, downloaded once ----
mkdir -p "$cache/debs"
newest_kernel() {
  apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' | cut -d' ' -f1 | sort -V |
    tail -n 1
}
# Downloads the packages for kernel package $1; false when one of them did not arrive.
download() {
  rm -f "$cache"/debs/*.deb
  echo "qemu test: downloading $1 busybox-static i2c-tools libi2c0 into $cache/debs"
  # apt's download user may not write into the cache; apt then downloads as this user and
  # says so.
  (cd "$cache/debs" && apt-get download -q "$1" busybox-static i2c-tools libi2c0 2>&1) |
    grep -v unsandboxed || true
  ls "$cache"/debs/linux-image-*.deb "$cache"/debs/busybox-static_*.deb \
    "$cache"/debs/i2c-tools_*.deb "$cache"/debs/libi2c0_*.deb >/dev/null 2>&1
}
if [ ! -f "$cache/debs/complete" ]; then
  kernel=$(newest_kernel)
  # Package lists that are missing or stale are fetched again once.
  if [ -z "$kernel" ] || ! download "$kernel"; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    kernel=$(newest_kernel)
    [ -n "$kernel" ] || { echo "qemu test: apt knows no linux-image-6.1 package" >&2; exit 2; }
    download "$kernel" || { echo "qemu test: the packages could not be downloaded" >&2; exit 2; }
  fi
  touch "$cache/debs/complete"
  rm -rf "$cache/root"
fi
if [ ! -f "$cache/root/complete" ]; then
  rm -rf "$cache/root"
  mkdir -p "$cache/root"
  for deb in "$cache"/debs/*.deb; do dpkg-deb -x "$deb" "$cache/root"; done
  touch "$cache/root/complete"
fi
pkgroot=$cache/root
kernel_image=$(ls "$pkgroot"/boot/vmlinuz-* | head -n 1)
modules=$(ls -d "$pkgroot"/lib/modules/*/kernel/drivers/i2c)

# ---- the initramfs ----
work=$(mktemp -d /tmp/velotune-qemu-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
initrd=$work/initrd
mkdir -p "$initrd/bin" "$initrd/usr/sbin" "$initrd/modules" "$initrd/proc" "$initrd/sys" \
  "$initrd/dev" "$initrd/lib64" "$initrd/lib/x86_64-linux-gnu"
cp "$pkgroot/bin/busybox" "$initrd/bin/busybox"
cp "$here/init" "$initrd/init"
chmod 755 "$initrd/init"
cp "$cli" "$initrd/velotune-cli"
cp "$probe" "$initrd/port-probe"
# The shared libraries the two programs need, from this machine (the same Debian release as the
# kernel's), where the loader looks for them.
for lib in $(ldd "$cli" "$probe" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u); do
  cp -L "$lib" "$initrd/lib/x86_64-linux-gnu/"
done
for m in i2c-smbus.ko i2c-dev.ko busses/i2c-i801.ko; do cp "$modules/$m" "$initrd/modules/"; done
# i2c-tools are dynamically linked: their library, and the C library of this Debian release.
for t in i2cget i2cset i2cdump i2cdetect; do cp "$pkgroot/usr/sbin/$t" "$initrd/usr/sbin/"; done
cp -L "$pkgroot"/usr/lib/x86_64-linux-gnu/libi2c.so.0 "$initrd/lib/x86_64-linux-gnu/"
cp -L /lib/x86_64-linux-gnu/libc.so.6 "$initrd/lib/x86_64-linux-gnu/"
cp -L /lib64/ld-linux-x86-64.so.2 "$initrd/lib64/"
(cd "$initrd" && find . | "$pkgroot/bin/busybox" cpio -o -H newc 2>/dev/null) |
  gzip -1 >"$work/initrd.gz"

# ---- the machine ----
echo "qemu test: booting q35 with $(basename "$kernel_image")"
start=$(date +%s)
set +e
# KVM is not used: TCG runs everywhere, and the timeout ends a machine that hangs.
timeout "$vm_timeout" qemu-system-x86_64 -M q35 -accel tcg -m 512 -smp 1 -nographic \
  -no-reboot -kernel "$kernel_image" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1" </dev/null >"$work/console.log" 2>&1
vm_status=$?
set -e
elapsed=$(($(date +%s) - start))

tr -d '\r' <"$work/console.log" >"$work/console.txt"
cp "$work/console.txt" "$cache/last-console.txt"
grep -E '^(VT-|absent-address|0x5|32-bit)' "$work/console.txt" || true
passed=$(grep -c '^VT-PASS ' "$work/console.txt" || true)
failed=$(grep -c '^VT-FAIL ' "$work/console.txt" || true)
if ! grep -q '^VT-END' "$work/console.txt"; then
  echo "qemu test: the machine did not finish its checks (qemu exit $vm_status); its console:"
  tail -n 40 "$work/console.txt"
  failed=$((failed + 1))
fi
echo "qemu test: the virtual machine ran ${elapsed} s"
echo "qemu: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
