#!/usr/bin/env bash
# Install the packages the build needs that a fresh machine may lack.
# Runs apt-get only as root and only when something is missing.
#   scripts/install-deps.sh          the x86-64 build
#   scripts/install-deps.sh i386     also the -m32 toolchain
#   scripts/install-deps.sh fuzz     also clang with libFuzzer and its sanitizer runtimes
set -euo pipefail

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }

# qemu-utils: qemu-img, which the README's walk-through makes its disks with.
for pkg in g++ cmake make googletest libgtest-dev libbenchmark-dev libssl-dev openssl qemu-utils; do
  have_pkg "$pkg" || need+=("$pkg")
done
if [ "${1:-}" = "i386" ]; then
  have_pkg g++-multilib || need+=(g++-multilib)
  have_pkg qemu-user || need+=(qemu-user)
fi
if [ "${1:-}" = "fuzz" ]; then
  # clang 14 is Debian 12's; libFuzzer and the sanitizer runtimes come with
  # its compiler-rt package.
  have_pkg clang || need+=(clang)
  have_pkg libclang-rt-14-dev || need+=(libclang-rt-14-dev)
fi

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${need[*]} (run as root to install them)" >&2
  exit 0
fi
echo "installing: ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${need[@]}"
