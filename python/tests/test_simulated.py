"""The simulated sensor on virtual time: the package's samples are the command-line host's,
sample for sample, however they are read."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import gyrovane
from helpers import assert_numbered_from_one, assert_plausible_times, assert_same_samples

CASES = [
    # settings for both, the stream's limits, the blocks asked for, the warning it gives
    pytest.param({"rate": "I500"}, {"count": 1000}, None, None, id="count-at-full-rate"),
    pytest.param({"rate": "I100", "gain": "G8", "filter": "F2"}, {"duration": 3}, 64, None,
                 id="duration-in-blocks-of-64"),
    # Ends that fall at different points of a tick, which comes anywhere within half a period
    # of its place: the stream ends with the first tick at or after each.
    *[pytest.param({"rate": "I500"}, {"duration": d}, 50, None, id=f"duration-{d}")
      for d in (1.6933, 1.7481, 1.7755, 1.8029)],
    pytest.param({"rate": "I500", "faults": ["stray@500ms:40", "burst@1s:200"]},
                 {"count": 2000}, 100, 
                 "the receive buffer held more than 4095 characters (error 12)",
                 id="line-noise-and-a-burst"),
]


def cli_args(settings: dict, limits: dict) -> list:
    args = ["--simulate", "--virtual-time", "-q"]
    for name in ("gain", "filter", "rate"):
        if name in settings:
            args += [f"--{name}", settings[name]]
    for fault in settings.get("faults", []):
        args += ["--sim-fault", fault]
    if "count" in limits:
        args += ["--count", str(limits["count"])]
    if "duration" in limits:
        args += ["--duration", f"{limits['duration']}s"]
    return args


@pytest.mark.parametrize("settings,limits,block,warning", CASES)
def test_blocks_equal_the_command_line_hosts_csv(tool, tmp_path, settings, limits, block,
                                                 warning):
    csv = tmp_path / "cli.csv"
    run = tool("stream", *cli_args(settings, limits), "-o", str(csv))
    # The host's exit code 4: the stream ran to its end with errors reported on the way.
    assert run.exit_code == (4 if warning else 0), run.err
    expected = gyrovane.read_csv(csv)
    assert len(expected) > 100

    with gyrovane.open(backend="simulated", virtual_time=True, **settings) as sensor:
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            blocks = list(sensor.stream(block=block, **limits))
    # The host reports on stderr what the package gives as warnings, in the same words.
    assert [str(w.message) for w in said] == ([warning] if warning else [])
    if warning:
        assert warning in run.err
    got = np.concatenate(blocks)
    assert_same_samples(got, expected)
    if warning is None:
        # A burst's records are extra ones the sensor's clock never made room for: the
        # estimator spreads them out after their arrival. Clean streams it times closely.
        assert_plausible_times(got)
    if block is not None:
        assert all(len(b) == block for b in blocks[:-1])
        assert 0 < len(blocks[-1]) <= block
    assert all(isinstance(b, gyrovane.Block) and b.gaps == () for b in blocks)


def test_reads_continue_one_stream_and_a_new_stream_starts_from_one():
    with gyrovane.open(backend="simulated", virtual_time=True, rate="I500") as sensor:
        first = sensor.read(300)
        second = sensor.read(700)
        assert sensor.streaming
        assert_numbered_from_one(np.concatenate([first, second]))
        # A stream's end closes the sensor; the next stream opens it again and counts anew.
        streamed = np.concatenate(list(sensor.stream(count=50)))
        assert not sensor.streaming
        again = sensor.read(10)
    assert_numbered_from_one(again)
    assert streamed["sample"][0] == 1001

    with gyrovane.open(backend="simulated", virtual_time=True, rate="I500") as fresh:
        whole = fresh.read(1000)
    np.testing.assert_array_equal(np.concatenate([first, second]), whole)


def test_info_gives_the_settings_as_members_and_the_calibration_table():
    with gyrovane.open(backend="simulated", virtual_time=True) as sensor:
        info = sensor.info
        assert (info.serial, info.backend, info.simulated) == ("SIM00001", "simulated", True)
        assert (info.gain, info.filter, info.rate) == (gyrovane.Gain.G1, gyrovane.Filter.F0,
                                                       gyrovane.Rate.I100)
        assert len(info.calibration) == 24
        assert list(info.calibration)[0] == "ZERO_GYRO_X"
        assert list(info.calibration)[-1] == "TCGAIN_ACCEL_Z"
        assert info.calibration["GAIN_GYRO_X"] == 16384

        sensor.set(gain="g8", filter=gyrovane.Filter.F2, rate=3)
        info = sensor.info
        assert (info.gain, info.filter, info.rate) == (gyrovane.Gain.G8, gyrovane.Filter.F2,
                                                       gyrovane.Rate.I100)
        assert info.rate.per_second == 100
        # After a stream's close the sensor is opened again and still reports them.
        list(sensor.stream(count=5))
        assert sensor.info.gain is gyrovane.Gain.G8


def test_settings_print_as_their_names_and_text_reads_as_on_the_command_line():
    # Python 3.11's IntEnum prints its value: G8 came out as 4, I500 as 0.
    assert (str(gyrovane.Gain.G8), f"{gyrovane.Rate.I500}", f"{gyrovane.Filter.F2:>3}") == (
        "G8", "I500", " F2")
    with gyrovane.open(backend="simulated", virtual_time=True) as sensor:
        # Text as the command line takes it: the figure the name carries, or the explicit code.
        sensor.set(gain="8", filter="code:3", rate="500")
        info = sensor.info
        assert (info.gain, info.filter, info.rate) == (gyrovane.Gain.G8, gyrovane.Filter.F3,
                                                       gyrovane.Rate.I500)
        assert f"{info.gain} {info.filter} {info.rate}" == "G8 F3 I500"


def test_settings_change_during_a_stream():
    with gyrovane.open(backend="simulated", virtual_time=True, rate="I500") as sensor:
        fast = sensor.read(500)
        sensor.set(rate="I50")
        slow = sensor.read(100)
    # Records at 500 a second fill a tick with five; at 50 a second, one every other tick on
    # average (each tick falls anywhere within half a period of its place).
    assert np.median(np.diff(fast["arrival_s"][-100:])) == 0
    assert np.mean(np.diff(slow["arrival_s"][-50:])) == pytest.approx(0.02, abs=0.001)


def test_parameter_strings():
    with gyrovane.open(backend="simulated", virtual_time=True) as sensor:
        sensor.send_parameters("Z")
        sensor.send_parameters("P" + "1*" * 27)
        sensor.read(1)
        with pytest.raises(gyrovane.SensorCommandError, match="Sensor reading, close sensor"):
            sensor.send_parameters("Z")


def test_a_parameter_string_the_sensor_answers_with_an_error_is_refused():
    # The sensor's error record lands within the time the upload waits for an answer.
    with gyrovane.open(backend="simulated", virtual_time=True, faults="error@100ms:5") as sensor:
        with pytest.raises(gyrovane.SensorCommandError) as caught:
            sensor.send_parameters("Z")
    assert caught.value.number == 105
    assert ("but the sensor answered; the sensor reported its error 5 (error 105)"
            in str(caught.value))
