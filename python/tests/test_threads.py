"""The sensor's thread runs without the interpreter's lock: other Python threads keep running
while one waits for samples, two sensors stream at once, and a reader that falls behind is told
so instead of the queue growing."""

from __future__ import annotations

import threading
import time

import numpy as np
import pytest

import gyrovane
from helpers import assert_numbered_from_one


def test_another_thread_keeps_running_while_one_waits_for_samples():
    progress = 0
    stop = threading.Event()

    def count() -> None:
        nonlocal progress
        while not stop.is_set():
            progress += 1

    counter = threading.Thread(target=count)
    with gyrovane.open(backend="simulated", rate="I100") as sensor:
        counter.start()
        before = progress
        samples = sensor.read(50)  # half a second of waiting in the extension
        during = progress - before
        stop.set()
        counter.join()
    assert len(samples) == 50
    # A thread that had to wait for the lock would barely have moved.
    assert during > 1000


def test_two_sensors_stream_at_once_each_on_its_own_thread():
    results: dict = {}
    spans: dict = {}

    def run(name: str) -> None:
        blocks = []
        with gyrovane.open(backend="simulated", rate="I500") as sensor:
            for block in sensor.stream(count=600, block=100):
                if not blocks:
                    first = time.monotonic()
                blocks.append(block)
            spans[name] = (first, time.monotonic())
        results[name] = np.concatenate(blocks)

    threads = [threading.Thread(target=run, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    for name in ("a", "b"):
        assert len(results[name]) == 600
        assert_numbered_from_one(results[name])
    # Each had its first block before the other had its last: they streamed at the same time.
    assert max(spans["a"][0], spans["b"][0]) < min(spans["a"][1], spans["b"][1])


def test_a_reader_that_falls_behind_gets_an_overflow_error_not_unbounded_memory():
    with gyrovane.open(backend="simulated", rate="I500", queue_size=300) as sensor:
        first = sensor.read(10)
        time.sleep(1.5)  # 750 samples arrive for a queue of 300
        with pytest.raises(gyrovane.SensorOverflowError, match="queue of 300 samples was full "
                           "when sample 311 arrived") as caught:
            sensor.read(1000)
        assert not sensor.streaming
    kept = caught.value.samples
    # Everything before the loss is delivered, in order, and nothing after it.
    assert_numbered_from_one(np.concatenate([first, kept]))
    assert len(kept) == 300


def test_a_stream_on_virtual_time_waits_for_its_reader_instead():
    with gyrovane.open(backend="simulated", virtual_time=True, rate="I500",
                       queue_size=300) as sensor:
        first = sensor.read(10)
        time.sleep(0.2)
        rest = sensor.read(5000)
    assert_numbered_from_one(np.concatenate([first, rest]))
