#!/usr/bin/env bash
# The daemon's systemd unit as systemd reads it: `systemd-analyze verify` on the unit made for
# the built program, which must say nothing. Skipped (exit 77) where systemd-analyze is absent.
# Arguments: the unit template, the built gyrovane.
set -euo pipefail
template=$1
program=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd; scripts/install-deps.sh --all)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#@GYROVANE_BIN@#$program#" "$template" >"$dir/gyrovane.service"
# The man page the unit names is installed with the program, not here.
if ! systemd-analyze verify --man=no "$dir/gyrovane.service" >"$dir/said" 2>&1; then
  cat "$dir/said"
  exit 1
fi
if [[ -s "$dir/said" ]]; then
  echo "systemd-analyze had something to say about the unit:"
  cat "$dir/said"
  exit 1
fi
echo "the unit verifies"
