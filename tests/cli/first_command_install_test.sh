#!/usr/bin/env bash
# `sudo cmake --install build` right after the README's first command, `bash scripts/run.sh`,
# which builds the command-line host alone: what run.sh asks the build for must make every file
# the install takes from the build folder (the program, its bash completion, its man page), or
# the install stops at the first one missing. Read from Ninja's graph of this build folder, so no
# second build is needed: the files the install copies, against everything building run.sh's
# targets makes or reads.
# Arguments: the build directory and the source directory.
set -euo pipefail
build=$1 source=$2

[[ -f $build/build.ninja ]] || {
  echo "not a Ninja build: $build (scripts/build.sh makes one)" >&2
  exit 1
}
# The targets of run.sh's `bash scripts/build.sh --target ...` line(s).
targets=()
while read -r line; do
  read -ra words <<<"${line#*--target}"
  targets+=("${words[@]}")
done < <(grep -E '^[^#]*scripts/build\.sh.*--target' "$source/scripts/run.sh")
((${#targets[@]})) || {
  echo "FAIL: scripts/run.sh builds no --target: this test cannot tell what it builds" >&2
  exit 1
}

# Every file on Ninja's way to them, as absolute paths: the nodes of the graph of what building
# them takes (`-t inputs` leaves out files reached through CMake's phony targets).
made=$(cd "$build" && ninja -t graph "${targets[@]}" | grep -o 'label="[^"]*"' |
  sed 's/^label="//; s/"$//' | while read -r path; do
  [[ $path == /* ]] && echo "$path" || echo "$build/$path"
done)

# The files `cmake --install` copies from the build folder: each cmake_install.cmake's
# file(INSTALL ... FILES "...") arguments.
installed=$(find "$build" -name cmake_install.cmake -exec grep -ho 'FILES "[^)]*' {} + |
  grep -o '"[^"]*"' | tr -d '"' | grep "^$build/" | sort -u)
[[ -n $installed ]] || {
  echo "FAIL: no installed file of the build folder found in its cmake_install.cmake files" >&2
  exit 1
}

failures=0
while read -r file; do
  if ! grep -qxF "$file" <<<"$made"; then
    echo "FAIL: cmake --install takes ${file#"$build/"}, which building scripts/run.sh's" \
      "targets (${targets[*]}) does not make" >&2
    failures=$((failures + 1))
  fi
done <<<"$installed"
((failures == 0)) || exit 1
echo "run.sh's targets (${targets[*]}) make all $(wc -l <<<"$installed") files the install takes"
