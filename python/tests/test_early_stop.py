"""A stream stopped early (break, an exception, Ctrl-C) ends through the delayed close: the
sensor is told to stop, the port is closed, and the sensor opens again for the next stream."""

from __future__ import annotations

import _thread
import threading

import numpy as np
import pytest

import gyrovane
from helpers import assert_numbered_from_one


class Boom(Exception):
    pass


def stop_by_break(sensor: gyrovane.Sensor) -> None:
    for _ in sensor.stream(block=10):
        break


def stop_by_exception(sensor: gyrovane.Sensor) -> None:
    with pytest.raises(Boom):
        for _ in sensor.stream(block=10):
            raise Boom()


def stop_by_ctrl_c(sensor: gyrovane.Sensor) -> None:
    # Ctrl-C arrives while the loop waits inside the extension for samples that take a second.
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            for _ in sensor.stream(block=100_000):
                pass
    finally:
        timer.cancel()


def stop_a_read_by_ctrl_c(sensor: gyrovane.Sensor) -> None:
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            sensor.read(100_000)
    finally:
        timer.cancel()


STOPS = [stop_by_break, stop_by_exception, stop_by_ctrl_c, stop_a_read_by_ctrl_c]


@pytest.mark.parametrize("stop", STOPS, ids=lambda f: f.__name__)
def test_an_early_stop_closes_the_sensor_through_the_delayed_close(fake_d2xx, stop):
    with gyrovane.open("GV000001", backend="d2xx", d2xx_library=fake_d2xx.path,
                       rate="I500") as sensor:
        assert fake_d2xx.query("open") == 1
        sent_before = fake_d2xx.query("records-sent")
        stop(sensor)
        assert not sensor.streaming
        # The close has run out: the port is closed, and the sensor was told to stop ("E"),
        # so it sends nothing more.
        assert fake_d2xx.query("open") == 0
        stopped_at = fake_d2xx.query("records-sent")
        assert stopped_at > sent_before
        threading.Event().wait(0.1)
        assert fake_d2xx.query("records-sent") == stopped_at
        # The next stream opens the sensor again and counts from one.
        assert_numbered_from_one(sensor.read(20))
        assert fake_d2xx.query("open") == 1
    assert fake_d2xx.query("open") == 0


def test_a_stream_left_running_is_closed_with_the_sensor(fake_d2xx):
    sensor = gyrovane.open("GV000002", backend="d2xx", d2xx_library=fake_d2xx.path)
    stream = sensor.stream(block=5)
    next(stream)
    sensor.close()
    assert fake_d2xx.query("open") == 0
    with pytest.raises(gyrovane.SensorClosedError):
        next(stream)
