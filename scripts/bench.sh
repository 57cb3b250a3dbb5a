#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ (Release) and runs them: the receive pump against the
# literal pump, per decoded record, each case as a ratio measured in the same run; then the CPU
# time of the command-line host process while INSOpen waits and while it streams at the line
# rate through a pseudo-terminal; then sample-time estimates against the true sample times at
# each output rate, with the estimator's cost per sample; then the Allan deviation of an hour at the
# line rate against plain NumPy; then `gyrovane convert` of a one-hour line-rate capture to
# MCAP against the same to CSV; then the daemon with eight line-rate sensors and three clients
# against eight stream processes, the latency from a record's arrival to a client and the
# daemon's memory with a client that stops reading, for GYROVANE_DAEMON_BENCH_MINUTES (10, the
# full run; fewer for a quick one); then sixteen line-rate sensors published by a daemon to a
# three-node NATS JetStream cluster the benchmark starts, against a daemon that does not publish
# (CPU, their ratio in one run) and the time from a record's arrival to its batch's ack; then the
# Python package's stream against
# the host's, and its capture reader against pandas; then the live view's server against the
# host's stream, with three browser pages watching; then the same two waits of the ActiveX
# control under Wine, when Wine and the MinGW-w64 cross build are here. Arguments go to the pump
# benchmark, e.g.
#   bash scripts/bench.sh --benchmark_filter=clean
set -euo pipefail
cd "$(dirname "$0")/.."
dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q "install ok installed" ||
  bash scripts/install-deps.sh --all

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DGYROVANE_BENCH=ON \
  -DGYROVANE_TESTS=OFF >/dev/null
cmake --build build-bench -j2 --target gyrovane_bench gyrovane_host_cpu gyrovane_time_bench gyrovane \
  gyrovane_line_rate_sensor gyrovane_allan_bench gyrovane_convert_bench gyrovane_daemon_bench \
  gyrovane_fleet_bench

# Repetitions in random order, each case's fastest kept: the cost when nothing else disturbs it.
./build-bench/bench/gyrovane_bench --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
echo
./build-bench/bench/gyrovane_host_cpu build-bench/cli/gyrovane 10 2>/dev/null
echo
./build-bench/bench/gyrovane_time_bench 60
echo
./build-bench/bench/gyrovane_convert_bench build-bench/cli/gyrovane
echo
./build-bench/bench/gyrovane_daemon_bench build-bench/cli/gyrovane 20 \
  "${GYROVANE_DAEMON_BENCH_MINUTES:-10}"
echo
./build-bench/bench/gyrovane_fleet_bench build-bench/cli/gyrovane 20

# The Allan deviation of an hour at the line's full rate, against plain NumPy on the same samples.
echo
/usr/bin/python3 python/bench/allan_bench.py build-bench/bench/gyrovane_allan_bench

# The Python package, installed into a throw-away environment on Debian's Python.
echo
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
/usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
"$scratch/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index \
  --disable-pip-version-check ./python
echo "The Python package:"
"$scratch/venv/bin/python" python/bench/benchmark.py --gyrovane build-bench/cli/gyrovane \
  --sensor build-bench/bench/gyrovane_line_rate_sensor

# The live view: the server's CPU with three headless Chromium pages watching, against the
# command-line host's stream, and the frames each page receives and draws.
echo
if [[ -x /usr/bin/chromium && -d web/node_modules/playwright-core ]]; then
  node web/bench/serve_bench.mjs build-bench/cli/gyrovane build-bench/bench/gyrovane_line_rate_sensor
else
  echo "The live view: skipped (needs chromium and web/node_modules;" \
    "bash scripts/install-deps.sh --all installs them)"
fi

# The ActiveX control under Wine: CPU time of its process while INSOpen waits and while it
# streams at I500, the test D2XX library standing in for the sensor. The control is loaded
# straight from its DLL, so its own Wine prefix needs no registration.
echo
if command -v wine >/dev/null && command -v x86_64-w64-mingw32-g++ >/dev/null &&
  command -v x86_64-w64-mingw32-widl >/dev/null && [[ -d /usr/include/wine/wine/windows ]]; then
  cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-win64 -j2 --target gyrovane_com_wait_cpu gyrovane_ocx
  export WINEDEBUG=-all WINEPREFIX=$PWD/build-bench/wine-prefix
  [[ -d $WINEPREFIX ]] || wine wineboot -i >/dev/null 2>&1
  echo "The ActiveX control under Wine:"
  wine build-win64/com/tests/gyrovane_com_wait_cpu.exe 10 \
    "$(winepath -w build-win64/com/Gyrovane.ocx 2>/dev/null)" | tr -d '\r'
  wineserver -k 2>/dev/null || true
else
  echo "The ActiveX control under Wine: skipped (needs wine and the MinGW-w64 cross build;" \
    "bash scripts/install-deps.sh --all installs them)"
fi
