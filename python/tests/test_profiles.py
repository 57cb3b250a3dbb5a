"""A sensor profile (``profile=``) adds physical values beside the counts, as the command-line
host's ``--profile`` does, and a profile at fault is refused with its line and key."""

from __future__ import annotations

import csv
from pathlib import Path

import numpy as np
import pytest

import gyrovane

# Offsets, and a misalignment that mixes x into y, so a value taken from the wrong axis, the
# wrong field or without the matrix shows.
BENCH = """name = "bench"
[gyro]
unit = "deg/s"
scale = [0.5, 0.25, 2]
offset = [100, -50, 7]
misalignment = [[1, 0, 0], [0.5, 1, 0], [0, 0, 1]]
[accel]
unit = "g"
scale = [0.001, 0.001, 0.001]
offset = [0, 0, 96]
[temperature]
unit = "degC"
scale = 0.01
offset = 0
"""
BENCH_FIELDS = ("gyrox_deg_s", "gyroy_deg_s", "gyroz_deg_s", "accelx_g", "accely_g", "accelz_g",
                "temp_c")

GYRO_ONLY = """[gyro]
unit = "rad/s"
scale = [0.001, 0.002, 0.004]
offset = [1, 2, 3]
"""


def write(tmp_path: Path, name: str, text: str) -> Path:
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return path


def expect_bench(samples: np.ndarray) -> None:
    """Each sample's physical values are the bench profile's conversion of its own counts."""
    g = {axis: samples[f"gyro{axis}"].astype(float) for axis in "xyz"}
    ux, uy = 0.5 * (g["x"] - 100), 0.25 * (g["y"] + 50)
    np.testing.assert_allclose(samples["gyrox_deg_s"], ux)
    np.testing.assert_allclose(samples["gyroy_deg_s"], 0.5 * ux + uy)
    np.testing.assert_allclose(samples["gyroz_deg_s"], 2 * (g["z"] - 7))
    np.testing.assert_allclose(samples["accelx_g"], 0.001 * samples["accelx"])
    np.testing.assert_allclose(samples["accelz_g"], 0.001 * (samples["accelz"] - 96.0))
    np.testing.assert_allclose(samples["temp_c"], 0.01 * samples["temp"])


def test_a_capture_read_with_a_profile_has_the_replays_physical_columns(tool, tmp_path):
    profile = write(tmp_path, "bench.toml", BENCH)
    capture = tmp_path / "run.capture"
    run = tool("record", str(capture), "--simulate", "--virtual-time", "--count", "300", "-q")
    assert run.exit_code == 0, run.err
    replayed = tmp_path / "replayed.csv"
    run = tool("replay", str(capture), "--profile", str(profile), "-q", "-o", str(replayed))
    assert run.exit_code == 0, run.err

    plain = gyrovane.read_capture(capture)
    samples = gyrovane.read_capture(capture, profile=profile)
    assert samples.dtype.names == gyrovane.SAMPLE_DTYPE.names + BENCH_FIELDS
    assert all(samples.dtype[name] == np.float64 for name in BENCH_FIELDS)
    # The counts, numbers and times are those read without it.
    np.testing.assert_array_equal(np.asarray(samples[list(gyrovane.SAMPLE_DTYPE.names)]).tolist(),
                                  np.asarray(plain).tolist())
    expect_bench(samples)
    # The same values as the command-line host writes, column for column.
    with open(replayed, encoding="utf-8") as f:
        rows = list(csv.DictReader(line for line in f if not line.startswith("#")))
    assert len(rows) == len(samples) == 300
    for name in BENCH_FIELDS:
        np.testing.assert_allclose(samples[name], [float(r[name]) for r in rows], atol=1e-6)

    assert samples.metadata["profile"] == "bench"
    assert samples.metadata["units"] == (
        "GYROX..TEMP are counts; the sensor profile bench: gyrox_deg_s..gyroz_deg_s in deg/s, "
        "accelx_g..accelz_g in g, temp_c in degC")
    assert samples.metadata["field_units"]["gyroy_deg_s"] == "deg/s"
    assert samples.metadata["field_units"]["temp_c"] == "degC"
    assert samples.metadata["field_units"]["gyrox"] == "counts"
    # A slice keeps what its values are in.
    assert samples[10:20].metadata["profile"] == "bench"
    # Without a profile: counts alone, and said to be counts.
    assert plain.dtype == gyrovane.SAMPLE_DTYPE
    assert plain.metadata["profile"] is None
    assert "counts" in plain.metadata["units"] and "no sensor profile" in plain.metadata["units"]
    assert set(plain.metadata["field_units"].values()) == {"counts"}


def test_a_live_stream_with_a_profile_converts_every_block(tmp_path):
    profile = write(tmp_path, "lab-gyro.toml", GYRO_ONLY)
    with gyrovane.open(backend="simulated", virtual_time=True, rate="I500",
                       profile=str(profile)) as sensor:
        assert sensor.profile == "lab-gyro"
        first = sensor.read(50)
        blocks = list(sensor.stream(count=600, block=200))
    for samples in [first] + blocks:
        # The profile holds the gyroscope alone: no accelerometer or temperature fields.
        assert samples.dtype.names == gyrovane.SAMPLE_DTYPE.names + (
            "gyrox_rad_s", "gyroy_rad_s", "gyroz_rad_s")
        for axis, scale, offset in (("x", 0.001, 1), ("y", 0.002, 2), ("z", 0.004, 3)):
            np.testing.assert_allclose(samples[f"gyro{axis}_rad_s"],
                                       scale * (samples[f"gyro{axis}"] - offset))
        assert samples.metadata["profile"] == "lab-gyro"
        assert samples.metadata["units"].endswith("gyrox_rad_s..gyroz_rad_s in rad/s")
    assert [len(b) for b in blocks] == [200, 200, 200]
    # Blocks joined keep the fields and the metadata.
    joined = gyrovane._samples.join_blocks(blocks)
    assert joined.metadata["profile"] == "lab-gyro" and len(joined) == 600

    with gyrovane.open(backend="simulated", virtual_time=True) as sensor:
        assert sensor.profile is None
        plain = sensor.read(10)
    assert plain.dtype == gyrovane.SAMPLE_DTYPE
    assert plain.metadata["profile"] is None


BAD_PROFILES = [
    # (text, line, key, words)
    ('[gyro]\nunit = "deg/s"\nscale = [0.1, 0, 0.1]\noffset = [0, 0, 0]\n', 3, "gyro.scale",
     "a scale of 0"),
    ('[gyro]\nunit = "rpm"\nscale = [1, 1, 1]\noffset = [0, 0, 0]\n', 2, "gyro.unit",
     "unknown unit"),
    ('[accel]\nunit = "g"\nscale = [1, 1]\noffset = [0, 0, 0]\n', 3, "accel.scale", "3"),
    ('[accel]\nunit = "g"\nscale = [1, 1, 1]\noffset = [0, 0, 0]\nscale_tx = [0, 0, 0]\n', 5,
     "accel.scale_tx", "no such key"),
    ('[temperature]\nunit = "K"\nscale = 0\noffset = 0\n', 3, "temperature.scale",
     "a scale of 0"),
]


@pytest.mark.parametrize("text,line,key,words", BAD_PROFILES)
def test_a_profile_at_fault_is_refused_naming_its_line_and_key(tool, tmp_path, text, line, key,
                                                               words):
    profile = write(tmp_path, "unit7.toml", text)
    capture = tmp_path / "run.capture"
    assert tool("record", str(capture), "--simulate", "--virtual-time", "--count", "10",
                "-q").exit_code == 0
    for call in (lambda: gyrovane.read_capture(capture, profile=profile),
                 lambda: gyrovane.open(backend="simulated", virtual_time=True, profile=profile)):
        with pytest.raises(gyrovane.ProfileError) as caught:
            call()
        assert caught.value.line == line
        assert caught.value.key == key
        assert f"unit7.toml:{line}: {key}: " in str(caught.value)
        assert words in str(caught.value)
        assert isinstance(caught.value, ValueError)


def test_a_profile_that_is_missing_or_not_a_path(tmp_path):
    with pytest.raises(gyrovane.ProfileError, match="cannot be read") as caught:
        gyrovane.open(backend="simulated", virtual_time=True, profile=tmp_path / "none.toml")
    assert caught.value.line is None
    with pytest.raises(TypeError, match="profile must be a str or a path"):
        gyrovane.open(backend="simulated", virtual_time=True, profile=7)  # type: ignore[arg-type]
