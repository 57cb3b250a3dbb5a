"""Samples from files the command-line host wrote, as the same arrays a live stream gives."""

from __future__ import annotations

import builtins
import os
import warnings
from typing import NamedTuple, Optional, Union

from . import _errors
from ._gyrovane import read_capture as _read_capture, read_csv as _read_csv
from ._samples import Block, Gap, make_block
from ._sensor import load_profile

PathLike = Union[str, "os.PathLike[str]"]


class CaptureInfo(NamedTuple):
    """What a capture file says of its source."""

    serial: str
    simulated: bool
    source: str


def _checked_path(path: object) -> str:
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be a str or a path, not {type(path).__name__}")
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError("path must be text, not bytes")
    # Opening it here gives the usual FileNotFoundError, PermissionError or IsADirectoryError.
    with builtins.open(text, "rb"):
        pass
    return text


def read_capture(path: PathLike, profile: Optional[PathLike] = None) -> Block:
    """The samples of a capture (``gyrovane record``), played back through the same control
    on a virtual clock as ``gyrovane replay`` plays it: the same sample numbers and values as
    the live stream, the times the recording host read them as ``arrival_s``, and the
    sample-time estimator's times from them as ``time_s``, with the records lost in ``gaps``.
    A whole file is at hand, so the estimator waits up to two seconds for a record's number to
    be certain, and places a gap where it happened (``gyrovane replay`` gives the live run's
    times, which cannot wait).

    Errors the recorded stream had (including the one that ended it, if any) come as
    :class:`SensorWarning`. The capture's source is in :func:`capture_info`.

    With `profile`, a sensor profile (a TOML file, profile/PROFILE_FORMAT.md), each sample also
    has its physical values after the counts (``gyrox_rad_s`` ... as the profile's units say),
    as ``gyrovane replay --profile`` writes them, and the block's ``metadata`` names the profile
    and the units.

    Raises:
        ProfileError: for a profile that cannot be used, naming its line and key (before the
            capture is read).
        ValueError: for a file that is not a capture.
    """
    converter = load_profile(profile)
    rows, gaps, notices, _ = _read_capture(_checked_path(path))
    for line in notices:
        warnings.warn(_errors.SensorWarning(line), stacklevel=2)
    return make_block(rows, gaps, converter)


def capture_info(path: PathLike) -> CaptureInfo:
    """The serial number, whether the sensor was the simulated one, and the source in words,
    of a capture file."""
    text = _checked_path(path)
    serial, simulated, source = "", False, ""
    with builtins.open(text, "r", encoding="ascii", errors="replace") as f:
        if f.readline().rstrip("\n") != "gyrovane-capture 1":
            raise ValueError(f"{text}: not a capture file")
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("simulated "):
                simulated = line.split(" ", 1)[1] == "yes"
            elif line.startswith("source "):
                source = line.split(" ", 1)[1]
            elif line.startswith("#") or not line:
                continue
            else:
                fields = line.split(" ")
                if len(fields) >= 3 and fields[1] == "open":
                    serial = fields[2]
                    break
    return CaptureInfo(serial, simulated, source)


def read_csv(path: PathLike) -> Block:
    """The samples of a file ``gyrovane stream`` wrote, as ``gyrovane plot`` reads it: its CSV
    (the default format) or its JSON lines (``--format jsonl``). The ``#`` lines of metadata, or
    the JSON lines' header, are skipped; ``time_s`` and ``arrival_s`` are read as written (to the
    microsecond). With ``--time utc`` the times count from the file's ``utc_start``, as they
    would have been written in seconds (from the first sample's time where a file has no
    metadata). A file from before the host wrote sample times has its one host time column as
    both.

    Where the sample numbers jump, records were lost: each jump is a :class:`Gap` in ``gaps``.
    A file whose last line was cut short (a run that was killed) gives the samples before that
    line, with a :class:`SensorWarning`.

    Raises:
        ValueError: for a file that is not such a CSV or JSON lines, naming the first line that is
            not (a line cut short anywhere but at the end is not).
    """
    text = _checked_path(path)
    rows, gaps, torn = _read_csv(text)
    if torn:
        warnings.warn(_errors.SensorWarning(
            f"{text}: its last line is cut short (a run that was killed); read what comes "
            "before it"), stacklevel=2)
    return Block(rows, [Gap(index, sample, missing) for index, sample, missing in gaps])
