"""The real backends through their real paths: the serial driver on a pseudo-terminal with the
simulated sensor on its far side, and the D2XX backend through the test library (two simulated
sensors behind the library's own functions), both on real time."""

from __future__ import annotations

import re

import threading

import numpy as np
import pytest

import gyrovane
from helpers import assert_numbered_from_one

#: The words of a pulled cable, as every host says them.
UNPLUGGED = re.escape("the sensor was unplugged or its link failed (error 4: I/O error)")


def test_serial_lists_opens_and_streams_the_sensor(pty_sensor):
    listed = gyrovane.list_sensors("serial", serial_directory=pty_sensor.directory)
    assert [(s.serial, s.backend) for s in listed] == [("GV424242", "serial")]
    # The one sensor there is, found without naming it.
    with gyrovane.open(backend="serial", serial_directory=pty_sensor.directory,
                       rate="I500") as sensor:
        info = sensor.info
        assert (info.serial, info.backend, info.simulated) == ("GV424242", "serial", False)
        assert info.calibration["GAIN_GYRO_X"] == 16384
        samples = np.concatenate(list(sensor.stream(count=250, block=50)))
    assert_numbered_from_one(samples)


def test_serial_a_sensor_unplugged_mid_stream_ends_it_with_the_link_error(pty_sensor):
    with gyrovane.open("GV424242", backend="serial",
                       serial_directory=pty_sensor.directory) as sensor:
        first = sensor.read(20)
        pty_sensor.command("unplug")
        with pytest.raises(gyrovane.SensorLostError,
                           match=r"^.*\(error \d+[:)].*; the stream has ended after \d+ samples$"):
            for _ in sensor.stream():
                pass
    assert len(first) == 20


def test_serial_a_sensor_that_falls_silent(pty_sensor):
    with gyrovane.open("GV424242", backend="serial",
                       serial_directory=pty_sensor.directory) as sensor:
        sensor.read(5)
        pty_sensor.command("silence")
        with pytest.raises(gyrovane.SensorLostError) as caught:
            sensor.read(100_000)
    assert caught.value.number == 11
    assert str(caught.value).startswith("the sensor stopped sending for one second (error 11)")


def test_serial_no_sensor_in_the_directory(tmp_path):
    with pytest.raises(gyrovane.SensorNotFoundError, match="no sensor found"):
        gyrovane.open(backend="serial", serial_directory=str(tmp_path))
    assert gyrovane.list_sensors("serial", serial_directory=str(tmp_path)) == []


def test_d2xx_a_library_that_is_missing_says_why(tmp_path):
    missing = str(tmp_path / "libftd2xx.so")
    with pytest.warns(gyrovane.SensorWarning, match="^d2xx: .*libftd2xx.so"):
        assert gyrovane.list_sensors("d2xx", d2xx_library=missing) == []
    with pytest.raises(gyrovane.SensorNotFoundError, match=r"no sensor found: .* \(d2xx: "):
        gyrovane.open(backend="d2xx", d2xx_library=missing)


def test_d2xx_lists_both_sensors_and_streams_the_one_named(fake_d2xx):
    listed = gyrovane.list_sensors("d2xx", d2xx_library=fake_d2xx.path)
    assert [(s.serial, s.backend) for s in listed] == [("GV000001", "d2xx"),
                                                      ("GV000002", "d2xx")]
    with pytest.raises(gyrovane.SensorOpenError,
                       match=r"several sensors are plugged in \(GV000001, GV000002\): name one"):
        gyrovane.open(backend="d2xx", d2xx_library=fake_d2xx.path)
    with gyrovane.open("GV000002", backend="d2xx", d2xx_library=fake_d2xx.path,
                       gain="G16") as sensor:
        assert sensor.info.serial == "GV000002"
        assert sensor.info.gain is gyrovane.Gain.G16
        assert_numbered_from_one(sensor.read(30))


def test_d2xx_both_sensors_stream_at_once(fake_d2xx):
    fake_d2xx.control("tagging on")  # the first sensor's
    results: dict = {}

    def run(serial: str) -> None:
        with gyrovane.open(serial, backend="d2xx", d2xx_library=fake_d2xx.path,
                           rate="I500") as sensor:
            results[serial] = sensor.read(400)

    threads = [threading.Thread(target=run, args=(s,)) for s in ("GV000001", "GV000002")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    for serial in ("GV000001", "GV000002"):
        assert_numbered_from_one(results[serial])
    # The first sensor counts its records in GYROX: none lost, none repeated, in order.
    assert np.all(np.diff(results["GV000001"]["gyrox"].astype(np.int64)) == 1)


FAILURES = [
    # the library's state, the error, its number, words in it
    ("ignore-settings on", gyrovane.SensorTimeoutError, 13, "did not answer within 2 seconds"),
    ("fail OpenEx 2", gyrovane.SensorOpenError, None, "could not open sensor GV000001"),
]


@pytest.mark.parametrize("command,error,number,words", FAILURES)
def test_d2xx_opens_that_fail(fake_d2xx, command, error, number, words):
    fake_d2xx.control(command)
    with pytest.raises(error, match=words) as caught:
        gyrovane.open("GV000001", backend="d2xx", d2xx_library=fake_d2xx.path)
    assert caught.value.number == number
    assert fake_d2xx.query("open") == 0


def test_d2xx_unplugged_mid_stream(fake_d2xx):
    with gyrovane.open("GV000001", backend="d2xx", d2xx_library=fake_d2xx.path) as sensor:
        sensor.read(10)
        fake_d2xx.control("unplug")
        with pytest.raises(gyrovane.SensorLostError, match=UNPLUGGED) as caught:
            sensor.read(100_000)
    assert caught.value.number == 4
    assert fake_d2xx.query("open") == 0
