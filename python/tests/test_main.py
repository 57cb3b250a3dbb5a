"""``python3 -m gyrovane``: its help, a stream written exactly as the command-line host writes it,
its # lines of metadata included, and arrays that carry the same metadata."""

from __future__ import annotations

import re
from datetime import datetime, timedelta, timezone
from typing import List

import numpy as np
import pytest
from conftest import python_module

import gyrovane


def test_help_names_the_commands():
    r = python_module("--help")
    assert r.returncode == 0, r.stderr
    for command in ("list", "info", "stream"):
        assert command in r.stdout


def test_a_stream_is_the_command_line_hosts_csv_byte_for_byte(tool):
    args = ["--simulate", "--virtual-time", "--rate", "I500", "--gain", "G2", "--count", "300"]
    ours = python_module("stream", *args)
    assert ours.returncode == 0, ours.stderr
    # With the same # lines: the simulated sensor named as such, the settings, the virtual day's
    # UTC start and the calibration.
    theirs = tool("stream", *args, "-q")
    assert theirs.exit_code == 0, theirs.err
    assert "# simulated: yes, the built-in simulated sensor: NOT REAL DATA\n" in ours.stdout
    assert ours.stdout == theirs.out


def metadata_of(csv_text: str) -> List[str]:
    return [line[2:] for line in csv_text.splitlines() if line.startswith("# ")]


def test_a_stream_on_real_time_says_when_it_started(tmp_path):
    before = datetime.now(timezone.utc)
    r = python_module("stream", "--simulate", "--count", "5", "-o", str(tmp_path / "run.csv"))
    after = datetime.now(timezone.utc)
    assert r.returncode == 0, r.stderr
    lines = metadata_of((tmp_path / "run.csv").read_text())
    assert "simulated: yes, the built-in simulated sensor: NOT REAL DATA" in lines
    utc = [line.split(": ", 1)[1] for line in lines if line.startswith("utc_start: ")]
    assert len(utc) == 1
    start = datetime.strptime(utc[0], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    assert before - timedelta(seconds=1) <= start <= after


GAP_ARGS = ["--simulate", "--virtual-time", "--rate", "I500", "--sim-fault", "drop@2s:30",
            "--duration", "5"]


@pytest.mark.parametrize("name", ["run.npz", "run.npy"])
def test_arrays_carry_the_csvs_metadata(tool, tmp_path, name):
    theirs = tool("stream", *GAP_ARGS, "-o", str(tmp_path / "run.csv"))
    assert theirs.exit_code == 0, theirs.err
    csv_text = (tmp_path / "run.csv").read_text()
    expected = metadata_of(csv_text)
    rows = [line.split(",") for line in csv_text.splitlines()[len(expected) + 1:]]
    path = tmp_path / name
    r = python_module("stream", *GAP_ARGS, "-o", str(path))
    assert r.returncode == 0, r.stderr
    if name.endswith(".npz"):
        with np.load(path) as f:
            samples, metadata, gaps = f["samples"], list(f["metadata"]), f["gaps"]
        # The gap the host's stderr names, where its numbers jump.
        said = re.findall(r"gap: 30 records lost before sample (\d+)", theirs.err)
        assert len(said) == 1, theirs.err
        sample = int(said[0])
        index = int(np.searchsorted(samples["sample"], sample))
        assert [tuple(g) for g in gaps] == [(index, sample, 30)]
        assert samples["sample"][index - 1] == sample - 31
    else:
        samples = np.load(path)
        beside = tmp_path / (name + ".txt")
        assert f"what they are in {beside}" in r.stderr
        metadata = metadata_of(beside.read_text())
    assert metadata == expected
    assert samples.dtype == gyrovane.SAMPLE_DTYPE
    assert [int(row[2]) for row in rows] == samples["sample"].tolist()
    assert [int(row[3]) for row in rows] == samples["gyrox"].tolist()


def test_info_and_a_lost_sensor():
    r = python_module("info", "--simulate", "--virtual-time")
    assert r.returncode == 0, r.stderr
    assert "sensor       SIM00001 (simulated sensor, not real data)" in r.stdout
    assert "GAIN_GYRO_X       16384" in r.stdout
    r = python_module("stream", "--simulate", "--virtual-time", "--sim-fault", "unplug@1s",
                      "-o", "/dev/null")
    assert r.returncode == 3
    assert ("the sensor was unplugged or its link failed (error 4: I/O error); the stream has "
            "ended after") in r.stderr
