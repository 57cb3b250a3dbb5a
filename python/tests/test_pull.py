"""gyrovane.pull against a nats-server the test starts on a loopback port (its store in the
test's temporary folder, stopped by the test): a daemon publishes a simulated sensor, and the
package reads back the same samples, times and gaps as `gyrovane pull` writes, selected the same
way; a server out of reach is a clear error. Skipped where nats-server or the package's NATS
client is absent."""

from __future__ import annotations

import datetime as dt
import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path
from typing import Iterator

import numpy as np
import pytest

import gyrovane
from conftest import Tool


def _start_server(folder: Path) -> "tuple[subprocess.Popen[bytes], str]":
    """nats-server -js on a port it picks itself; its URL from the ports file it writes."""
    ports = folder / "ports"
    ports.mkdir(parents=True)
    server = subprocess.Popen(
        ["nats-server", "-js", "-a", "127.0.0.1", "-p", "-1", "-sd", str(folder / "store"),
         "--ports_file_dir", str(ports)],
        stdout=subprocess.DEVNULL, stderr=open(folder / "server.log", "wb"))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for f in ports.iterdir():
            try:
                urls = json.loads(f.read_text()).get("nats", [])
            except ValueError:
                continue
            if urls:
                return server, urls[0]
        time.sleep(0.02)
    server.kill()
    server.wait()
    pytest.fail("nats-server did not start: " + (folder / "server.log").read_text())


@pytest.fixture(scope="module")
def published(tool: Tool, tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    """A server holding two seconds and more of SIM00001 at I100, published by a daemon that
    has stopped; its URL."""
    if shutil.which("nats-server") is None:
        pytest.skip("nats-server is not installed (Debian: nats-server)")
    if not gyrovane._fleet.CAN_PULL:
        pytest.skip("the package was built without libnats (Debian: libnats-dev)")
    folder = tmp_path_factory.mktemp("nats")
    server, url = _start_server(folder)
    try:
        env = dict(os.environ, STATE_DIRECTORY=str(folder / "state"))
        env.pop("NOTIFY_SOCKET", None)
        daemon = subprocess.Popen(
            [str(tool.exe), "daemon", "--socket", str(folder / "d.sock"), "--simulate", "1",
             "--rate", "I100", "--nats", url],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(2.5)
        daemon.send_signal(signal.SIGTERM)
        _, err = daemon.communicate(timeout=30)
        assert daemon.returncode == 0, err.decode()
        yield url
    finally:
        server.kill()
        server.wait()


def _pulled_by_the_host(tool: Tool, url: str, path: Path, *args: str) -> gyrovane.Block:
    run = tool("pull", "SIM00001", "--nats", url, "-o", str(path), *args)
    assert run.exit_code == 0, run.err
    return gyrovane.read_csv(path)


@pytest.mark.parametrize("selection", [{}, {"count": 100}])
def test_pull_gives_what_the_host_writes(tool: Tool, published: str, tmp_path: Path,
                                         selection: dict) -> None:
    block = gyrovane.pull("SIM00001", url=published, **selection)
    host_args = ["--count", str(selection["count"])] if selection else []
    expected = _pulled_by_the_host(tool, published, tmp_path / "pulled.csv", *host_args)
    assert isinstance(block, gyrovane.Block)
    assert block.dtype == gyrovane.SAMPLE_DTYPE
    assert len(block) == (selection.get("count") or len(expected))
    assert len(gyrovane.pull("SIM00001", url=published)) > 150
    np.testing.assert_array_equal(block["sample"], np.arange(1, len(block) + 1))
    for field in gyrovane.VALUE_FIELDS + ("sample",):
        np.testing.assert_array_equal(block[field], expected[field])
    # The host writes times to the microsecond.
    np.testing.assert_allclose(block["time_s"], expected["time_s"], atol=1e-6)
    np.testing.assert_allclose(block["arrival_s"], expected["arrival_s"], atol=1e-6)
    assert block.gaps == ()


def test_since_and_session_select_as_the_host_does(tool: Tool, published: str,
                                                   tmp_path: Path) -> None:
    everything = gyrovane.pull("SIM00001", url=published)
    run = tool("pull", "SIM00001", "--nats", published, "-o", str(tmp_path / "head.jsonl"),
               "--format", "jsonl", "--time", "utc", "--count", "1")
    assert run.exit_code == 0, run.err
    # The first sample's time in UTC, and a second later: about a hundred samples fewer.
    line = next(ln for ln in (tmp_path / "head.jsonl").read_text().splitlines() if '"sample"' in ln)
    first_utc = dt.datetime.fromisoformat(json.loads(line)["time_utc"].replace("Z", "+00:00"))
    later = gyrovane.pull("SIM00001", url=published, since=first_utc + dt.timedelta(seconds=1))
    assert 80 <= len(everything) - len(later) <= 120
    assert later["sample"][0] == everything["sample"][len(everything) - len(later)]
    text = (first_utc + dt.timedelta(seconds=1)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    assert len(gyrovane.pull("SIM00001", url=published, since=text)) == len(later)
    with pytest.raises(RuntimeError, match="no samples of SIM00001"):
        gyrovane.pull("SIM00001", url=published, session=1)


@pytest.mark.parametrize("kwargs, error, words", [
    ({"url": "nats://127.0.0.1:1"}, RuntimeError, "cannot reach NATS"),
    ({"count": 0}, ValueError, "count must be positive"),
    ({"since": "yesterday"}, ValueError, "not an ISO 8601 time"),
    ({"since": dt.datetime(2024, 12, 18)}, ValueError, "time zone"),
    ({"url": ""}, ValueError, "names no NATS server"),
])
def test_bad_requests_are_clear_errors(kwargs: dict, error: type, words: str) -> None:
    if not gyrovane._fleet.CAN_PULL:
        pytest.skip("the package was built without libnats (Debian: libnats-dev)")
    with pytest.raises(error, match=words):
        gyrovane.pull("SIM00001", **kwargs)
