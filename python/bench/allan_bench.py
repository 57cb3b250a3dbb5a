#!/usr/bin/python3
"""The Allan deviation of an hour at the line's full rate, against plain NumPy.

Runs bench/allan_bench.cpp's program, which times the library's overlapping Allan deviation of
6.2 million samples of six int16 axes and writes the samples and its curves; then runs the same
estimator written plainly in NumPy on the same samples at the same averaging factors, checks
that both give the same curves, and prints the two times side by side.

    python3 python/bench/allan_bench.py build-bench/bench/gyrovane_allan_bench [--samples N]

Run by scripts/bench.sh.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Tuple

import numpy as np


def overlapping_adev(values: np.ndarray, factors: List[int]) -> np.ndarray:
    """The overlapping Allan deviation of one axis at the given averaging factors.

    The cumulative sum of the readings less their mean, then at each factor m the mean square
    of the second differences x[k+2m] - 2 x[k+m] + x[k], halved and divided by m squared.
    """
    y = values.astype(np.float64)
    y -= y.mean()
    x = np.concatenate(([0.0], np.cumsum(y)))
    n = len(x)
    out = np.empty(len(factors))
    for i, m in enumerate(factors):
        d = x[2 * m:] - 2 * x[m:n - m] + x[:n - 2 * m]
        out[i] = np.sqrt(np.dot(d, d) / (2.0 * m * m * (n - 2 * m)))
    return out


def read_curves(path: Path) -> List[Tuple[List[int], np.ndarray]]:
    """The curves the program wrote: a line per axis of factor:adev pairs."""
    curves = []
    for line in path.read_text().splitlines():
        pairs = [p.split(":") for p in line.split()]
        curves.append(([int(m) for m, _ in pairs], np.array([float(a) for _, a in pairs])))
    return curves


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program", help="the gyrovane_allan_bench program")
    parser.add_argument("--samples", type=int, default=6_200_000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        data = Path(scratch) / "samples.bin"
        run = subprocess.run([args.program, "--samples", str(args.samples), "--data", str(data)],
                             check=True, capture_output=True, text=True)
        lines = run.stdout.strip().splitlines()
        print("\n".join(lines[:-1]))
        figures: Dict[str, float] = {k: float(v) for k, v in
                                     (item.split("=") for item in lines[-1].split())}
        rows = np.fromfile(data, dtype="<i2").reshape(-1, 6)
        curves = read_curves(Path(str(data) + ".adev"))

        start = time.perf_counter()
        reference = [overlapping_adev(rows[:, a], curves[a][0]) for a in range(6)]
        numpy_seconds = time.perf_counter() - start

    worst = max(float(np.max(np.abs(ref / adev - 1))) for ref, (_, adev) in zip(reference, curves))
    if worst > 1e-9:
        print(f"the two estimators disagree: by {worst:.3g} of the deviation at worst")
        return 1
    print(f"  plain NumPy, the same estimator on the same samples: {numpy_seconds:.3f} s, "
          f"{numpy_seconds / figures['seconds']:.1f} times as long (curves agree to "
          f"{max(worst, 1e-16):.1g})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
