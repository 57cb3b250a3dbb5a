#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz/, replays every input that once found a bug, then fuzzes each target briefly from
# its seed corpus. FUZZ_SECONDS sets the time per target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGYROVANE_FUZZ=ON -DGYROVANE_TESTS=OFF >/dev/null
cmake --build build-fuzz -j2 --target records_fuzz pump_fuzz mcap_reader_fuzz daemon_request_fuzz

mkdir -p build-fuzz/artifacts
for target in records pump mcap_reader daemon_request; do
  bin="build-fuzz/fuzz/${target}_fuzz"
  regressions=(fuzz/regressions/"$target"/*)
  if [[ -e "${regressions[0]}" ]]; then
    echo "$target: replaying ${#regressions[@]} regression input(s)"
    "$bin" -artifact_prefix=build-fuzz/artifacts/ "${regressions[@]}" >build-fuzz/"$target"-replay.log 2>&1 ||
      { cat build-fuzz/"$target"-replay.log; exit 1; }
  fi
  # New inputs go to a scratch directory; the committed corpus is only read.
  work="$(mktemp -d)"
  echo "$target: fuzzing for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -artifact_prefix=build-fuzz/artifacts/ \
      -print_final_stats=1 "$work" fuzz/corpus/"$target" >build-fuzz/"$target"-fuzz.log 2>&1; then
    cat build-fuzz/"$target"-fuzz.log
    echo "$target: failed; the input is in build-fuzz/artifacts/"
    rm -rf "$work"
    exit 1
  fi
  grep -E 'DONE|stat::number_of_executed_units' build-fuzz/"$target"-fuzz.log || true
  rm -rf "$work"
done
