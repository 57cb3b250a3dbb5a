#!/usr/bin/env bash
# Installs what the build needs from Debian's packages. With --all, also what every test needs
# (the Windows cross-compilers and Wine, clang's fuzzing runtime, Google Benchmark).
set -euo pipefail

core=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libcli11-dev libfmt-dev)
extra=(libbenchmark-dev clang libclang-rt-14-dev
       g++-mingw-w64-x86-64 g++-mingw-w64-i686 mingw-w64-tools libwine-dev wine64 wine
       python3 xvfb xauth)

want=("${core[@]}")
[[ "${1:-}" == "--all" ]] && want+=("${extra[@]}")

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
