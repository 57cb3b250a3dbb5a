"""Wrong arguments fail at once, with TypeError or ValueError saying what is wrong, before
anything reaches a sensor."""

from __future__ import annotations

import pytest

import gyrovane

SIM = {"backend": "simulated", "virtual_time": True}

OPEN_CASES = [
    ({"serial": 12, **SIM}, TypeError, "serial must be a str"),
    ({"serial": "", **SIM}, ValueError, "serial must not be empty"),
    ({"backend": "usb"}, ValueError, "backend must be one of auto, d2xx, serial, simulated"),
    ({"backend": None}, TypeError, "backend must be a str"),
    ({"gain": "G3", **SIM}, ValueError, "gain must be one of G1 G2 G4 G5 G8 G10 G16 G20"),
    ({"gain": 8, **SIM}, ValueError, "gain must be one of .* or a value from 0 to 7, not 8"),
    ({"gain": 1.5, **SIM}, TypeError, "gain must be a Gain member"),
    ({"gain": True, **SIM}, TypeError, "gain must be a Gain member"),
    ({"gain": gyrovane.Filter.F2, **SIM}, TypeError, "gain must be a Gain member"),
    ({"filter": "F4", **SIM}, ValueError, "filter must be one of F0 F1 F2 F3"),
    ({"gain": "code:8", **SIM}, ValueError, "gain must be one of .* code:0-7, not 'code:8'"),
    ({"rate": "7", **SIM}, ValueError, "rate must be one of .* code:0-9, not '7'"),
    ({"rate": 100, **SIM}, ValueError, "rate must be one of I500 .* from 0 to 9, not 100"),
    ({"faults": "meteor@1s", **SIM}, ValueError, "'meteor@1s' is not a simulated fault"),
    ({"faults": "unplug@soon", **SIM}, ValueError, "the time after @ must be a duration"),
    ({"faults": [3], **SIM}, TypeError, "each fault must be a str"),
    ({"faults": "unplug@1s"}, ValueError, "faults and virtual_time are for the simulated"),
    ({"virtual_time": True, "backend": "serial"}, ValueError, "for the simulated sensor"),
    ({"virtual_time": 1, "backend": "simulated"}, TypeError, "virtual_time must be True or"),
    ({"queue_size": 10, **SIM}, ValueError, "queue_size must be at least 256"),
    ({"queue_size": 1000.0, **SIM}, TypeError, "queue_size must be a whole number"),
    ({"d2xx_library": "libftd2xx.so", "backend": "d2xx"}, ValueError, "absolute path"),
    ({"d2xx_library": "/x.so", **SIM}, ValueError, "takes no d2xx_library"),
]


@pytest.mark.parametrize("kwargs,error,message", OPEN_CASES)
def test_open_refuses(kwargs, error, message):
    with pytest.raises(error, match=message):
        gyrovane.open(**kwargs)


@pytest.fixture(scope="module")
def sensor():
    with gyrovane.open(**SIM) as s:
        yield s


SENSOR_CASES = [
    (lambda s: s.read(0), ValueError, "n must be at least 1"),
    (lambda s: s.read(2.5), TypeError, "n must be a whole number"),
    (lambda s: s.read(True), TypeError, "n must be a whole number"),
    (lambda s: s.read(5, timeout=-1), ValueError, "timeout must be a finite number"),
    (lambda s: s.stream(duration="5s"), TypeError, "duration must be a number of seconds"),
    (lambda s: s.stream(duration=float("nan")), ValueError, "duration must be a finite"),
    (lambda s: s.stream(count=-3), ValueError, "count must be at least 1"),
    (lambda s: s.stream(block=0), ValueError, "block must be at least 1"),
    (lambda s: s.set(rate="fast"), ValueError, "rate must be one of I500"),
    (lambda s: s.set(filter=[2]), TypeError, "filter must be a Filter member"),
    (lambda s: s.send_parameters(b"Z"), TypeError, "text must be a str"),
    (lambda s: s.send_parameters("Q"), ValueError, "begins with P or N"),
    (lambda s: s.send_parameters("P" + "*" * 26), ValueError, "27 '\\*' separators, not 26"),
]


@pytest.mark.parametrize("call,error,message", SENSOR_CASES)
def test_sensor_calls_refuse(sensor, call, error, message):
    with pytest.raises(error, match=message):
        call(sensor)
    assert not sensor.streaming


def test_list_sensors_refuses():
    with pytest.raises(ValueError, match="simulated=True"):
        gyrovane.list_sensors("simulated")
    with pytest.raises(TypeError, match="simulated must be True or False"):
        gyrovane.list_sensors(simulated="yes")  # type: ignore[arg-type]
