#!/usr/bin/env bash
# Makes the golden captures of the simulated sensor and their expected replays. Run it only when
# the capture format or the simulated sensor changes on purpose, and read the diff of the
# expected files before committing them: the golden test compares replays against these.
#   bash tests/cli/golden/make-golden.sh build-cli/cli/gyrovane
set -euo pipefail
gyrovane=$(realpath "${1:?path of the built gyrovane}")
cd "$(dirname "$0")"

# name | record options (all on the virtual clock, so every run writes the same capture)
cases=(
  "clean|--count 30 --gain G8 --filter F2 --rate I100"
  "unplug|--duration 2s --sim-fault unplug@150ms"
  "silence|--duration 3s --sim-fault silence@120ms"
  "sensor-error|--duration 300ms --rate I50 --sim-fault error@100ms:5 --sim-fault stray@160ms"
  "burst|--duration 250ms --rate I20 --sim-fault burst@100ms:160"
)
for c in "${cases[@]}"; do
  name=${c%%|*}
  opts=${c#*|}
  # shellcheck disable=SC2086
  "$gyrovane" record "$name.capture" --simulate --virtual-time -q $opts 2>/dev/null || true
  set +e
  # Without metadata, which names the capture by its path.
  "$gyrovane" replay "$name.capture" -q --no-metadata -o "$name.csv" 2>"$name.stderr"
  echo $? >"$name.exit"
  set -e
  echo "$name: exit $(cat "$name.exit"), $(($(wc -l <"$name.csv") - 1)) samples"
done
