"""``python3 -m gyrovane``: list sensors, show one's settings, or stream samples to a CSV (the
command-line host's format) or a NumPy ``.npz`` or ``.npy`` file. Every file says what it holds
as the command-line host's CSV does (its ``#`` lines), so the simulated sensor's samples are
never taken for real ones: in the CSV itself, in the ``.npz`` beside the samples, and in a text
file beside a ``.npy``."""

from __future__ import annotations

import argparse
import sys
from typing import IO, Iterable, List, Optional

import numpy as np

import gyrovane
from gyrovane._gyrovane import metadata_lines
from gyrovane._samples import join_blocks
from gyrovane._sensor import BACKENDS

CSV_HEADER = "time_s,arrival_s,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP"


def _seconds(values: np.ndarray) -> List[str]:
    """Seconds with the six decimals the command-line host writes, from whole microseconds."""
    us = np.round(values * 1e6).astype(np.int64)
    return [f"{'-' if u < 0 else ''}{abs(u) // 1_000_000}.{abs(u) % 1_000_000:06}" for u in us]


def write_csv_rows(out: IO[str], samples: np.ndarray) -> None:
    """Rows as the command-line host writes them: the sample time and the arrival time in
    seconds with microseconds, the sample's number and its values."""
    times = _seconds(samples["time_s"])
    arrivals = _seconds(samples["arrival_s"])
    values = [samples[f] for f in gyrovane.VALUE_FIELDS]
    for i in range(len(samples)):
        out.write(f"{times[i]},{arrivals[i]},{samples['sample'][i]},"
                  + ",".join(str(v[i]) for v in values) + "\n")


def file_metadata(info: gyrovane.Info, utc_start_us: Optional[int]) -> List[str]:
    """The lines of metadata the command-line host's CSV begins with, without ``# ``: tool,
    sensor, simulated or not, source, settings, UTC start, the times' meanings, calibration."""
    return metadata_lines(info.serial, info.backend, info.simulated, int(info.gain),
                          int(info.filter), int(info.rate), list(info.calibration.items()),
                          utc_start_us)


#: The fields of the gaps array of a ``.npz``: as :class:`gyrovane.Gap`.
GAP_DTYPE = np.dtype([("index", "<u8"), ("sample", "<u8"), ("missing", "<u8")])


def write_arrays(path: str, samples: gyrovane.Block, metadata: List[str]) -> Optional[str]:
    """``.npz``: the arrays ``samples``, ``gaps`` and ``metadata`` (the ``#`` lines' text) in one
    file. ``.npy``: the samples alone, and the metadata in a text file beside it, whose name is
    returned."""
    if path.endswith(".npz"):
        gaps = np.array([tuple(g) for g in samples.gaps], dtype=GAP_DTYPE)
        np.savez(path, samples=np.asarray(samples), gaps=gaps, metadata=np.array(metadata))
        return None
    beside = path + ".txt"
    np.save(path, np.asarray(samples))
    with open(beside, "w", encoding="utf-8") as f:
        f.write("".join(f"# {line}\n" for line in metadata))
    return beside


def stream_csv(out: IO[str], sensor: gyrovane.Sensor, info: gyrovane.Info,
               blocks: Iterable[gyrovane.Block]) -> None:
    """The command-line host's CSV: its ``#`` lines, once the stream has started (the UTC time of
    its second 0 is known then), its column names, and the samples as they come."""
    begun = False

    def begin() -> None:
        nonlocal begun
        begun = True
        for line in file_metadata(info, sensor._dev().stream_utc_start_us()):
            out.write(f"# {line}\n")
        out.write(CSV_HEADER + "\n")

    for block in blocks:
        if not begun:
            begin()
        write_csv_rows(out, block)
    if not begun:
        begin()


def add_source(p: argparse.ArgumentParser) -> None:
    p.add_argument("serial", nargs="?", help="the sensor's USB serial number (default: the one "
                   "sensor there is)")
    p.add_argument("--backend", default="auto",
                   choices=[b for b in BACKENDS if b != "simulated"])
    p.add_argument("--simulate", action="store_true", help="the built-in simulated sensor")
    p.add_argument("--virtual-time", action="store_true",
                   help="the simulated sensor on a virtual clock: instant and repeatable")
    p.add_argument("--sim-fault", action="append", default=[], metavar="FAULT",
                   help="a fault of the simulated sensor, e.g. unplug@2s")


def open_sensor(args: argparse.Namespace, **settings: object) -> gyrovane.Sensor:
    backend = "simulated" if args.simulate else args.backend
    return gyrovane.open(args.serial, backend, faults=args.sim_fault or None,
                         virtual_time=args.virtual_time, **settings)  # type: ignore[arg-type]


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m gyrovane",
        description=f"Gyrovane {gyrovane.__version__}: the inertial sensor from Python.")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("list", help="list the sensors that can be opened")
    info = commands.add_parser("info", help="settings and calibration table")
    add_source(info)
    stream = commands.add_parser("stream", help="stream samples to a CSV, .npz or .npy file")
    add_source(stream)
    stream.add_argument("--gain", help="G1 G2 G4 G5 G8 G10 G16 G20, the factor alone (8 for G8) "
                        "or the code as code:0-7")
    stream.add_argument("--filter", help="F0 F1 F2 F3, the number alone (2 for F2) or code:0-3")
    stream.add_argument("--rate", help="I500 I250 I166 I100 I50 I20 I10 I5 I2 I1, the records a "
                        "second alone (100 for I100) or code:0-9")
    stream.add_argument("--duration", type=float, help="seconds to stream")
    stream.add_argument("--count", type=int, help="samples to stream")
    stream.add_argument("-o", "--output", default="-",
                        help="a .csv file, a .npz file (the samples, their gaps and the "
                        "metadata), or a .npy file (the samples; the metadata in FILE.txt) "
                        "(default: CSV on standard output)")
    args = parser.parse_args(argv)

    try:
        if args.command == "list":
            for s in gyrovane.list_sensors(simulated=True):
                print(f"{s.serial:<16} {s.backend:<10} {s.description}"
                      f"{' (in use)' if s.in_use else ''}")
            return 0
        if args.command == "info":
            with open_sensor(args) as sensor:
                i = sensor.info
            print(f"sensor       {i.serial}{' (simulated sensor, not real data)' if i.simulated else ''}")
            print(f"settings     gain {i.gain.name}, filter {i.filter.name}, output rate "
                  f"{i.rate.name} = {i.rate.per_second} records/s")
            print("calibration")
            for name, value in i.calibration.items():
                print(f"  {name:<16} {value:>6}")
            return 0
        settings = {k: getattr(args, k) for k in ("gain", "filter", "rate")
                    if getattr(args, k) is not None}
        with open_sensor(args, **settings) as sensor:
            info = sensor.info
            blocks = sensor.stream(duration=args.duration, count=args.count)
            if args.output.endswith((".npz", ".npy")):
                samples = join_blocks(list(blocks))
                metadata = file_metadata(info, sensor._dev().stream_utc_start_us())
                beside = write_arrays(args.output, samples, metadata)
                if beside is not None:
                    print(f"{args.output}: the samples; what they are in {beside}",
                          file=sys.stderr)
                return 0
            out = sys.stdout if args.output == "-" else open(args.output, "w", encoding="ascii")
            try:
                stream_csv(out, sensor, info, blocks)
            finally:
                if out is not sys.stdout:
                    out.close()
        return 0
    except gyrovane.SensorLostError as e:
        print(e, file=sys.stderr)
        return 3
    except (gyrovane.SensorError, ValueError, TypeError, OSError) as e:
        print(e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
