"""Captures and CSV files the command-line host wrote give the same arrays as its own replay
and as the live stream."""

from __future__ import annotations

import re
import warnings
from pathlib import Path

import numpy as np
import pytest

import gyrovane
from helpers import assert_numbered_from_one, assert_plausible_times, assert_same_samples


def record(tool, tmp_path: Path, *args: str) -> tuple:
    capture = tmp_path / "run.capture"
    live = tmp_path / "live.csv"
    run = tool("record", str(capture), "--simulate", "--virtual-time", "-q", "-o", str(live),
               *args)
    return run, capture, live


def test_a_capture_reads_as_its_replay_and_as_the_live_stream(tool, tmp_path):
    run, capture, live = record(tool, tmp_path, "--rate", "I500", "--gain", "G4",
                                "--duration", "4s")
    assert run.exit_code == 0, run.err
    replayed = tmp_path / "replayed.csv"
    run = tool("replay", str(capture), "-q", "-o", str(replayed))
    assert run.exit_code == 0, run.err

    samples = gyrovane.read_capture(capture)
    assert isinstance(samples, gyrovane.Block)
    # The reader, the replay and the live stream stamp their samples alike: times and all.
    assert_same_samples(samples, gyrovane.read_csv(replayed))
    assert_same_samples(gyrovane.read_csv(replayed), gyrovane.read_csv(live))
    assert len(samples) > 1900
    assert gyrovane.capture_info(capture) == ("SIM00001", True, "simulated sensor, not real data")


@pytest.mark.parametrize("rate,fault,lost", [("I100", "drop@2s:30", 30),
                                             ("I500", "drop@3s:100", 100),
                                             ("I50", "drop@2500ms:7", 7)])
def test_records_lost_on_the_line_keep_every_sample_its_number_and_time(tool, tmp_path, rate,
                                                                         fault, lost):
    run, capture, live = record(tool, tmp_path, "--rate", rate, "--sim-fault", fault,
                                "--duration", "6s")
    assert run.exit_code == 0, run.err
    replayed = tmp_path / "replayed.csv"
    run = tool("replay", str(capture), "-q", "-o", str(replayed))
    assert run.exit_code == 0, run.err
    samples = gyrovane.read_capture(capture)
    # The live stream, the replay of its capture and the reader give identical rows.
    assert_same_samples(samples, gyrovane.read_csv(live))
    assert_same_samples(samples, gyrovane.read_csv(replayed))
    # One gap, where the records were lost: before it the numbers run on from 1, after it they
    # jump by what was lost, and every sample's time stands where its number puts it.
    numbers = samples["sample"].astype(np.int64)
    jumps = np.nonzero(np.diff(numbers) != 1)[0]
    assert len(jumps) == 1
    assert numbers[jumps[0] + 1] - numbers[jumps[0]] == lost + 1
    assert [(g.sample, g.missing) for g in samples.gaps] == [(int(numbers[jumps[0] + 1]), lost)]
    times = samples["time_s"]
    period = (times[-1] - times[0]) / (numbers[-1] - numbers[0])
    expected = times[0] + (numbers - numbers[0]) * period
    assert np.max(np.abs(times - expected)) < period / 2


def test_a_capture_of_a_lost_sensor_gives_the_samples_before_and_says_why(tool, tmp_path):
    run, capture, live = record(tool, tmp_path, "--sim-fault", "unplug@1500ms")
    assert run.exit_code == 3, run.err
    with pytest.warns(gyrovane.SensorWarning,
                      match=r"the sensor was unplugged or its link failed \(error 4: I/O error\); "
                            r"the recorded stream ended after \d+ samples"):
        samples = gyrovane.read_capture(capture)
    np.testing.assert_array_equal(samples["sample"], gyrovane.read_csv(live)["sample"])
    assert_numbered_from_one(samples)


def test_records_lost_in_a_capture_are_a_gap(tool, tmp_path):
    run, capture, _ = record(tool, tmp_path, "--rate", "I100", "--duration", "8s")
    assert run.exit_code == 0, run.err
    # From 4 s into the recording on, everything came half a second later than it did: to the
    # estimator, records that never arrived.
    shifted = []
    for line in capture.read_text().splitlines():
        m = re.match(r"^(\d+) (.*)$", line)
        if m and int(m.group(1)) > 4_000_000:
            line = f"{int(m.group(1)) + 500_000} {m.group(2)}"
        shifted.append(line)
    lossy = tmp_path / "lossy.capture"
    lossy.write_text("\n".join(shifted) + "\n")

    plain = gyrovane.read_capture(capture)
    samples = gyrovane.read_capture(lossy)
    assert plain.gaps == ()
    assert_plausible_times(plain)
    np.testing.assert_array_equal(samples["gyrox"], plain["gyrox"])
    assert len(samples.gaps) == 1
    gap = samples.gaps[0]
    assert samples["sample"][gap.index] == gap.sample
    assert gap.missing == pytest.approx(50, abs=1)
    # Where it happened: the first sample of the late part.
    late = np.flatnonzero(np.diff(samples["arrival_s"]) > 0.4)
    assert gap.index == late[0] + 1
    step = samples["time_s"][gap.index] - samples["time_s"][gap.index - 1]
    assert step == pytest.approx((gap.missing + 1) * 0.01, abs=0.002)


HEADER = "time_s,arrival_s,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP\n"
UTC_HEADER = "time_utc,arrival_utc,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP\n"

BAD_CSV = [
    ("time,sample\n1,2\n", "line 1 is not the header"),
    ("# gyrovane\n# sensor: SIM00001\ntime,sample\n1,2\n", "line 3 is not the header"),
    (HEADER + "0.010000,0.011000,1,1,2,3,4,5,6,7\n0.012000,0.021000,2,1,2,3,4,5,6\n",
     "line 3 is not a sample row"),
    (HEADER + "0.010000,0.011000,1,1,2,3,4,5,6,70000\n", "line 2 is not a sample row"),
    (UTC_HEADER + "2026-01-01T00:00:00.000000Z,2026-13-01T00:00:00.010000Z,1,1,2,3,4,5,6,7\n",
     r"line 2 is not a sample row \(UTC time,UTC time,"),
    # A line cut short before the last one is an error, even in a file whose end is cut short.
    (HEADER + "0.010000,0.011000,1,1,2,3,4,5,6,7\n0.020000,0.021\n"
     "0.030000,0.031000,3,1,2,3,4,5,6,7\n0.040000,0.04", "line 3 is not a sample row"),
    ('{"header":{"tool":"gyrovane"}}\n{"time_s":0.010000,"arrival_s":0.011000,"sample":1,'
     '"GYROX":1}\n', "line 2 is not a sample of gyrovane stream's JSON lines"),
    ("", "line 1 is not the header"),
]


@pytest.mark.parametrize("text,message", BAD_CSV)
def test_a_file_that_is_not_the_hosts_is_refused_naming_the_line(tmp_path, text, message):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(ValueError, match=message):
        gyrovane.read_csv(path)


def test_files_that_are_missing_or_not_captures(tmp_path):
    with pytest.raises(FileNotFoundError):
        gyrovane.read_capture(tmp_path / "none.capture")
    with pytest.raises(FileNotFoundError):
        gyrovane.read_csv(str(tmp_path / "none.csv"))
    not_capture = tmp_path / "x.capture"
    not_capture.write_text("hello\n")
    with pytest.raises(ValueError, match="x.capture"):
        gyrovane.read_capture(not_capture)
    with pytest.raises(TypeError):
        gyrovane.read_csv(42)  # type: ignore[arg-type]


def test_an_empty_csv_gives_an_empty_array(tmp_path):
    path = tmp_path / "empty.csv"
    path.write_text("# gyrovane 1.0.0\n" + HEADER)
    samples = gyrovane.read_csv(path)
    assert samples.dtype == gyrovane.SAMPLE_DTYPE and len(samples) == 0


def test_a_csv_from_before_the_sample_times_has_its_host_time_as_both(tmp_path):
    path = tmp_path / "old.csv"
    path.write_text("host_time_s,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP\n"
                    "0.010,1,1,2,3,4,5,6,7\n0.020,2,1,2,3,4,5,6,8\n")
    samples = gyrovane.read_csv(path)
    np.testing.assert_array_equal(samples["time_s"], [0.01, 0.02])
    np.testing.assert_array_equal(samples["arrival_s"], samples["time_s"])
    np.testing.assert_array_equal(samples["temp"], [7, 8])


# The host's files of one stream with records lost, in each of its formats.
LOSSY = ["--simulate", "--virtual-time", "-q", "--rate", "I500", "--sim-fault", "drop@2s:30",
         "--duration", "5s"]
FORMATS = {
    "seconds.csv": [],
    "utc.csv": ["--time", "utc"],
    "utc-bare.csv": ["--time", "utc", "--no-metadata"],
    "seconds.jsonl": ["--format", "jsonl"],
    "utc.jsonl": ["--format", "jsonl", "--time", "utc"],
}


def gap_said(err: str) -> tuple:
    """The (sample, missing) of the one gap the host reported on stderr."""
    said = re.findall(r"gap: (\d+) records lost before sample (\d+)", err)
    assert len(said) == 1, err
    return int(said[0][1]), int(said[0][0])


@pytest.fixture(scope="module")
def stream_files(tool, tmp_path_factory) -> dict:
    folder = tmp_path_factory.mktemp("formats")
    files = {}
    for name, args in FORMATS.items():
        run = tool("stream", *LOSSY, *args, "-o", str(folder / name))
        assert run.exit_code == 0, run.err
        files[name] = folder / name
        files["gap"] = gap_said(run.err)
    return files


def plotted(tool, path: Path) -> tuple:
    """How many samples `gyrovane plot` drew from the file, and what it said."""
    run = tool("plot", str(path), "-o", str(path) + ".svg")
    assert run.exit_code == 0, run.err
    drawn = re.search(r"\((\d+) samples\)", Path(str(path) + ".svg").read_text())
    assert drawn
    return int(drawn.group(1)), run.err


@pytest.mark.parametrize("name", FORMATS)
def test_every_format_of_the_host_reads_as_plot_reads_it_with_its_gap(tool, stream_files, name):
    samples = gyrovane.read_csv(stream_files[name])
    reference = gyrovane.read_csv(stream_files["seconds.csv"])
    assert plotted(tool, stream_files[name])[0] == len(samples)
    np.testing.assert_array_equal(samples["sample"], reference["sample"])
    for field in gyrovane.VALUE_FIELDS:
        np.testing.assert_array_equal(samples[field], reference[field])
    if name == "utc-bare.csv":
        # No utc_start to count from: the first sample is second 0, the rest as far after it.
        start = reference["time_s"][0]
        assert samples["time_s"][0] == 0
        for field in ("time_s", "arrival_s"):
            np.testing.assert_array_equal(np.round((samples[field] + start) * 1e6),
                                          np.round(reference[field] * 1e6))
    else:
        # UTC times count from utc_start, to the microsecond the seconds are written with.
        np.testing.assert_array_equal(samples["time_s"], reference["time_s"])
        np.testing.assert_array_equal(samples["arrival_s"], reference["arrival_s"])
    # The gap the host reported, where its numbers jump.
    sample, missing = stream_files["gap"]
    assert missing == 30
    index = int(np.flatnonzero(samples["sample"] == sample)[0])
    assert samples["sample"][index - 1] == sample - missing - 1
    assert samples.gaps == (gyrovane.Gap(index, sample, missing),)


# Bytes cut from the end of a file: within its last line (even leaving a line that would parse),
# or its line end alone, as a run killed while writing leaves it.
CUTS = [1, 2, 9, 40]


@pytest.mark.parametrize("name", ["seconds.csv", "utc.csv", "seconds.jsonl"])
@pytest.mark.parametrize("cut", CUTS)
def test_a_file_cut_short_gives_the_samples_before_its_last_line_with_a_warning(
        tool, stream_files, tmp_path, name, cut):
    whole = stream_files[name].read_bytes()
    killed = tmp_path / name
    killed.write_bytes(whole[:-cut])
    reference = gyrovane.read_csv(stream_files[name])
    with pytest.warns(gyrovane.SensorWarning, match="its last line is cut short"):
        samples = gyrovane.read_csv(killed)
    assert len(samples) == len(reference) - 1
    np.testing.assert_array_equal(np.asarray(samples), np.asarray(reference[:-1]))
    assert samples.gaps == reference.gaps
    count, said = plotted(tool, killed)
    assert count == len(samples) and "cut short" in said


def test_a_file_that_ends_at_a_line_end_has_no_warning(stream_files, tmp_path):
    lines = stream_files["seconds.csv"].read_text().splitlines(keepends=True)
    ended = tmp_path / "ended.csv"
    ended.write_text("".join(lines[:-1]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        samples = gyrovane.read_csv(ended)
    assert len(samples) == len(gyrovane.read_csv(stream_files["seconds.csv"])) - 1


def test_json_lines_cut_short_in_a_gaps_object_keep_every_sample_with_a_warning(stream_files,
                                                                                tmp_path):
    lines = stream_files["seconds.jsonl"].read_text().splitlines(keepends=True)
    at = next(i for i, line in enumerate(lines) if line.startswith('{"gap":'))
    killed = tmp_path / "killed.jsonl"
    killed.write_text("".join(lines[:at]) + lines[at][:12])
    with pytest.warns(gyrovane.SensorWarning, match="its last line is cut short"):
        samples = gyrovane.read_csv(killed)
    assert len(samples) == sum(1 for line in lines[:at] if '"sample"' in line)


def test_a_file_cut_short_in_its_first_sample_or_its_header(tmp_path):
    path = tmp_path / "early.csv"
    path.write_text("# gyrovane 1.0.0\n" + HEADER + "0.010000,0.011")
    with pytest.warns(gyrovane.SensorWarning, match="cut short"):
        assert len(gyrovane.read_csv(path)) == 0
    path.write_text("# gyrovane 1.0.0\ntime_s,arriv")
    with pytest.raises(ValueError, match="line 2 is not the header"):
        gyrovane.read_csv(path)
