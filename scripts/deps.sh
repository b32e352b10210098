#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing yoxser.
# As root it installs with apt-get; otherwise it prints the one command to run.
set -euo pipefail

packages=(
  cmake ninja-build g++ g++-multilib make
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  clang-format clang-tidy
  clang llvm libclang-rt-14-dev
  gcc-mingw-w64-i686 g++-mingw-w64-i686 mingw-w64-i686-dev binutils-mingw-w64-i686
  python3-matplotlib
  # the pty bridge's tests: serial programs as users run them
  picocom python3-serial
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

cmd="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; run as root: apt-get update && $cmd" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
$cmd >/dev/null
