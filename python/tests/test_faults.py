"""Faults of the simulated sensor on virtual time: errors carry the command-line host's numbers
and words, and the samples before a fault are the host's too."""

from __future__ import annotations

import re

import numpy as np
import pytest

import gyrovane
from helpers import assert_same_samples

#: The words of a pulled cable, as every host says them.
UNPLUGGED = re.escape("the sensor was unplugged or its link failed (error 4: I/O error)")

LOST = [
    # fault, error number
    pytest.param("unplug@1500ms", 4, id="unplugged"),
    pytest.param("silence@1s", 11, id="silent"),
]


@pytest.mark.parametrize("fault,number", LOST)
def test_a_stream_that_ends_on_its_own_raises_after_its_samples(tool, tmp_path, fault, number):
    csv = tmp_path / "cli.csv"
    run = tool("stream", "--simulate", "--virtual-time", "-q", "--sim-fault", fault,
               "-o", str(csv))
    assert run.exit_code == 3, run.err

    blocks = []
    with gyrovane.open(backend="simulated", virtual_time=True, faults=[fault]) as sensor:
        with pytest.raises(gyrovane.SensorLostError) as caught:
            for block in sensor.stream(block=100):
                blocks.append(block)
        assert not sensor.streaming
    assert caught.value.number == number
    # The host's own line, word for word.
    assert f"error {caught.value.words}" == f"error {caught.value}"
    assert str(caught.value) in run.err
    assert_same_samples(np.concatenate(blocks), gyrovane.read_csv(csv))


def test_a_read_that_the_end_cuts_short_carries_what_came():
    with gyrovane.open(backend="simulated", virtual_time=True, rate="I500",
                       faults="unplug@1s") as sensor:
        with pytest.raises(gyrovane.SensorLostError, match=UNPLUGGED) as caught:
            sensor.read(100_000)
    partial = caught.value.samples
    assert partial is not None and 400 < len(partial) < 600
    assert f"after {len(partial)} samples" in str(caught.value)


def test_a_sensor_that_never_answers_fails_the_open_with_error_13():
    with pytest.raises(gyrovane.SensorTimeoutError) as caught:
        gyrovane.open(backend="simulated", virtual_time=True, faults="no-answer")
    assert caught.value.number == 13
    assert isinstance(caught.value, gyrovane.SensorOpenError)
    assert str(caught.value) == ("could not open sensor SIM00001; the sensor did not answer "
                                 "within 2 seconds (error 13)")


def test_a_sensor_error_record_is_a_warning_and_the_stream_goes_on():
    with gyrovane.open(backend="simulated", virtual_time=True, faults="error@1s:5") as sensor:
        with pytest.warns(gyrovane.SensorWarning,
                          match=r"^the sensor reported its error 5 \(error 105\)$"):
            samples = np.concatenate(list(sensor.stream(duration=2)))
    assert len(samples) > 190
    # The stream goes on to its end: its last tick is the first after the sample taken at 2 s,
    # 29 bytes of 20 us on the line, has arrived, and ticks are never two periods apart.
    assert 2.0 + 29 * 20e-6 <= samples["arrival_s"][-1] < 2.0 + 29 * 20e-6 + 0.02


def test_an_unknown_serial_number_fails_the_open():
    with pytest.raises(gyrovane.SensorOpenError, match="could not open sensor NOPE0001"):
        gyrovane.open("NOPE0001", backend="simulated", virtual_time=True)


def test_a_closed_sensor_refuses_everything():
    sensor = gyrovane.open(backend="simulated", virtual_time=True)
    sensor.close()
    sensor.close()
    assert sensor.closed
    for call in (lambda: sensor.info, lambda: sensor.read(1), lambda: sensor.set(gain="G2"),
                 lambda: sensor.stream(count=1), lambda: sensor.send_parameters("Z")):
        with pytest.raises(gyrovane.SensorClosedError):
            call()


def test_records_lost_on_the_line_are_a_gap(tool, tmp_path):
    fault = "drop@4s:30"
    csv = tmp_path / "cli.csv"
    run = tool("stream", "--simulate", "--virtual-time", "-q", "--rate", "I100", "--sim-fault",
               fault, "--duration", "8s", "-o", str(csv))
    assert run.exit_code == 0, run.err
    with gyrovane.open(backend="simulated", virtual_time=True, rate="I100",
                       faults=fault) as sensor:
        blocks = list(sensor.stream(duration=8, block=100))
    samples = np.concatenate(blocks)
    assert_same_samples(samples, gyrovane.read_csv(csv))

    found = [(b, g) for b in blocks for g in b.gaps]
    assert len(found) == 1
    block, gap = found[0]
    assert gap.missing == 30
    assert block["sample"][gap.index] == gap.sample
    # The loss shows as a pause in the arrivals; the gap is told at or after the sample that
    # ends it, and the times span the lost records' periods too.
    pause = int(np.flatnonzero(np.diff(samples["arrival_s"]) > 0.2)[0]) + 1
    assert samples["sample"][pause] <= gap.sample < samples["sample"][pause] + 100
    span = samples["time_s"][-1] - samples["time_s"][0]
    assert span == pytest.approx((len(samples) - 1 + 30) * 0.01, abs=0.02)
    # The numbers count the lost records too: they jump by 31 at the gap and only there.
    steps = np.diff(samples["sample"])
    at = int(np.flatnonzero(samples["sample"] == gap.sample)[0])
    assert steps[at - 1] == 31 and np.all(np.delete(steps, at - 1) == 1)
    assert samples["sample"][-1] == len(samples) + 30
    # The host's file gives the same gap, from the jump in its numbers.
    assert gyrovane.read_csv(csv).gaps == (gyrovane.Gap(at, gap.sample, 30),)
