#!/usr/bin/python3
"""Streams five seconds from a sensor (the simulated one with --simulate), prints what it saw
and plots the gyroscope when matplotlib is installed (Debian: python3-matplotlib).

    /usr/bin/python3 python/examples/stream_and_plot.py --simulate
"""

import argparse

import numpy as np

import gyrovane

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("serial", nargs="?", help="USB serial number (default: the one sensor)")
parser.add_argument("--simulate", action="store_true", help="use the built-in simulated sensor")
parser.add_argument("--seconds", type=float, default=5.0)
args = parser.parse_args()

backend = "simulated" if args.simulate else "auto"
with gyrovane.open(args.serial, backend, rate=gyrovane.Rate.I100, gain="G8") as sensor:
    print(f"{sensor.info.serial}: gain {sensor.info.gain.name}, {sensor.info.rate.per_second}/s")
    blocks = []
    for block in sensor.stream(duration=args.seconds):
        blocks.append(block)
        for gap in block.gaps:
            print(f"{gap.missing} records lost before sample {gap.sample}")
samples = np.concatenate(blocks)
print(f"{len(samples)} samples; mean gyro x {samples['gyrox'].mean():.1f} counts")

try:
    import matplotlib.pyplot as plt
except ImportError:
    print("matplotlib is not installed: no plot")
else:
    for axis in ("gyrox", "gyroy", "gyroz"):
        plt.plot(samples["time_s"], samples[axis], label=axis)
    plt.xlabel("seconds")
    plt.ylabel("counts")
    plt.legend()
    plt.show()
