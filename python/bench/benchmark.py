#!/usr/bin/python3
"""The Python package's costs, each as a ratio against a reference measured in the same run.

1. Streaming at the full line rate (1,724 records a second, a sensor on a pseudo-terminal
   through the serial backend): CPU of a Python process that streams with gyrovane, against the
   command-line host streaming the same for the same time.
2. Reading a long capture: gyrovane.read_capture against pandas.read_csv of the CSV the
   command-line host wrote of the same samples (when Debian's python3-pandas is installed), each
   the fastest of three calls made in turns, and the memory read_capture needs beyond the arrays
   it returns (the most of its calls).

    python3 python/bench/benchmark.py --gyrovane build-bench/cli/gyrovane \\
        --sensor build-bench/bench/gyrovane_line_rate_sensor [--seconds 10] [--samples 6200000]

Run by scripts/bench.sh with the package installed in a throw-away environment.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path
from typing import Tuple

LINE_RATE = 50_000 / 29  # records a second at 500,000 baud
READ_ROUNDS = 3

STREAM_CHILD = textwrap.dedent("""
    import sys, time, gyrovane
    directory, seconds = sys.argv[1], float(sys.argv[2])
    cpu, wall = time.process_time(), time.monotonic()
    n = 0
    with gyrovane.open("BENCH001", backend="serial", serial_directory=directory) as sensor:
        for block in sensor.stream(duration=seconds):
            n += len(block)
    print(time.process_time() - cpu, time.monotonic() - wall, n)
""")

# CPU time of the call (each reader runs on one thread, so a busy machine does not blur it), and
# its peak memory: the kernel's high-water mark is reset just before it.
READ_CHILD = textwrap.dedent("""
    import sys, time
    def rss_kib(field):
        for line in open("/proc/self/status"):
            if line.startswith(field):
                return int(line.split()[1])
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "pandas":
        import pandas
        read = lambda p: pandas.read_csv(p, comment="#")
    else:
        import gyrovane
        read = getattr(gyrovane, kind)
    base = rss_kib("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    start = time.process_time()
    data = read(path)
    elapsed = time.process_time() - start
    peak = rss_kib("VmHWM:")
    nbytes = data.memory_usage(index=True, deep=True).sum() if kind == "pandas" else data.nbytes
    print(elapsed, (peak - base) * 1024, int(nbytes), len(data))
""")


def stream_cli(gyrovane: str, directory: str, seconds: float) -> Tuple[float, float]:
    start = time.monotonic()
    proc = subprocess.Popen([gyrovane, "stream", "-q", "--duration", f"{seconds}s", "-o",
                             os.devnull, "--backend", "serial", "--serial-dir", directory,
                             "BENCH001"])
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"the command-line host failed with exit code {proc.returncode}")
    return usage.ru_utime + usage.ru_stime, time.monotonic() - start


def stream_python(directory: str, seconds: float) -> Tuple[float, float, int]:
    out = subprocess.run([sys.executable, "-c", STREAM_CHILD, directory, str(seconds)],
                         capture_output=True, text=True, check=True)
    cpu, wall, n = out.stdout.split()
    return float(cpu), float(wall), int(n)


def read_in_child(kind: str, path: Path) -> Tuple[float, int, int, int]:
    out = subprocess.run([sys.executable, "-c", READ_CHILD, kind, str(path)],
                         capture_output=True, text=True, check=True)
    elapsed, peak, nbytes, rows = out.stdout.split()
    return float(elapsed), int(peak), int(nbytes), int(rows)


def bench_stream(gyrovane: str, sensor_exe: str, seconds: float) -> None:
    sensor = subprocess.Popen([sensor_exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    assert sensor.stdout is not None and sensor.stdin is not None
    directory = sensor.stdout.readline().strip()
    try:
        cli_cpu, cli_wall = stream_cli(gyrovane, directory, seconds)
        py_cpu, py_wall, n = stream_python(directory, seconds)
    finally:
        sensor.stdin.close()
        sensor.wait()
    cli_share = 100 * cli_cpu / cli_wall
    py_share = 100 * py_cpu / py_wall
    print(f"streaming at the line rate ({LINE_RATE:.0f} records/s) for {seconds:g} s:")
    print(f"  command-line host:  {cli_cpu:.3f} s CPU in {cli_wall:.2f} s = {cli_share:.2f}% "
          "of one core (its CSV to /dev/null)")
    print(f"  Python (gyrovane):  {py_cpu:.3f} s CPU in {py_wall:.2f} s = {py_share:.2f}% "
          f"of one core ({n} samples, {n / py_wall:.0f}/s, as NumPy blocks)")
    print(f"  Python costs {py_share - cli_share:+.2f} points of a core more, "
          f"{py_share / cli_share:.2f} times the host's (target: at most 1 point more)")


def bench_read(gyrovane: str, samples: int, keep: Path) -> None:
    # The simulated sensor at I500 on virtual time gives the samples and bytes of a capture at
    # the line rate, in 3.4 times as many read entries (a harder capture to read, not easier).
    seconds = samples / 500
    capture, csv = keep / "long.capture", keep / "long.csv"
    start = time.monotonic()
    subprocess.run([gyrovane, "record", str(capture), "--simulate", "--virtual-time", "-q",
                    "--rate", "I500", "--duration", f"{seconds:g}s", "-o", str(csv)], check=True)
    made = time.monotonic() - start
    mib = 1 << 20
    print(f"reading {samples:,} samples ({seconds / 3600:.1f} h at I500, as many as "
          f"{samples / LINE_RATE / 3600:.1f} h at the line rate; capture "
          f"{capture.stat().st_size / mib:.0f} MiB, CSV "
          f"{csv.stat().st_size / mib:.0f} MiB, made by the command-line host in {made:.0f} s):")
    try:
        import pandas  # noqa: F401
        kinds = ["read_capture", "read_csv", "pandas"]
    except ImportError:
        kinds = ["read_capture", "read_csv"]
    paths = {"read_capture": capture, "read_csv": csv, "pandas": csv}
    # Each reader a few times, in turns, each one's fastest kept: the cost when nothing else
    # disturbs it. On the shared 2-core machine the first call after the files were written cost
    # two to three times the later ones in every run measured, and a call now and then half as
    # much again, so one call of each compared whichever was disturbed.
    runs: dict = {kind: [] for kind in kinds}
    for _ in range(READ_ROUNDS):
        for kind in kinds:
            runs[kind].append(read_in_child(kind, paths[kind]))

    def fastest(kind: str) -> float:
        return min(r[0] for r in runs[kind])

    def spread(kind: str) -> str:
        return ", ".join(f"{r[0]:.2f}" for r in runs[kind])

    ours = fastest("read_capture")
    peak = max(r[1] for r in runs["read_capture"])
    nbytes, rows = runs["read_capture"][0][2], runs["read_capture"][0][3]
    print(f"  gyrovane.read_capture: {ours:.2f} s CPU (of {spread('read_capture')}), {rows:,} "
          f"samples in {nbytes / mib:.0f} MiB of arrays; peak memory of the call {peak / mib:.0f} "
          f"MiB = {peak / nbytes:.2f} times the arrays (target: at most 1.5)")
    csv_time = fastest("read_csv")
    csv_peak = max(r[1] for r in runs["read_csv"])
    print(f"  gyrovane.read_csv:     {csv_time:.2f} s CPU (of {spread('read_csv')}), peak "
          f"{csv_peak / mib:.0f} MiB")
    if "pandas" not in runs:
        print("  pandas.read_csv: pandas is not installed (Debian: python3-pandas), no ratio")
        return
    theirs = fastest("pandas")
    their_peak = max(r[1] for r in runs["pandas"])
    print(f"  pandas.read_csv:       {theirs:.2f} s CPU (of {spread('pandas')}), "
          f"{runs['pandas'][0][3]:,} rows, peak {their_peak / mib:.0f} MiB")
    print(f"  read_capture is {theirs / ours:.1f} times as fast as pandas.read_csv of the same "
          f"samples (target: at least 10); read_csv {theirs / csv_time:.1f} times")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gyrovane", required=True, help="the command-line host")
    parser.add_argument("--sensor", required=True, help="gyrovane_line_rate_sensor")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--samples", type=int, default=6_200_000)
    args = parser.parse_args()
    bench_stream(args.gyrovane, args.sensor, args.seconds)
    print()
    with tempfile.TemporaryDirectory() as scratch:
        bench_read(args.gyrovane, args.samples, Path(scratch))
    return 0


if __name__ == "__main__":
    sys.exit(main())
