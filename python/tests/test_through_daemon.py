"""The hosts through a gyrovane daemon: a daemon started here on a socket in a temporary folder
(GYROVANE_SOCKET names it) owns two simulated sensors, and the command-line host and the Python
package, without being told, go through it: the same files and arrays as a direct open, with the
numbers and times every client of the daemon receives alike; a capture recorded through it
replays to the samples its clients saw; --direct says that the daemon holds the sensor; without
a daemon everything opens directly as before."""

from __future__ import annotations

import csv
import io
import json
import os
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Tuple

import numpy as np
import pytest

import gyrovane
from conftest import Tool, built


class Daemon:
    """`gyrovane daemon --simulate 2` on a socket of its own, stopped by the test; `extra`
    options go after the command's own, and with them its standard output is kept."""

    def __init__(self, folder: Path, *extra: str) -> None:
        self.socket = folder / "daemon.sock"
        self.proc = subprocess.Popen(
            [str(built("cli/gyrovane")), "daemon", "--simulate", "2", "--socket", str(self.socket),
             *extra],
            stdout=subprocess.PIPE if extra else subprocess.DEVNULL, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL, text=True)
        until = time.monotonic() + 10
        while time.monotonic() < until:
            watcher = Watcher.connect(self.socket)
            if watcher is not None:
                # Streaming, so that every command finds the sensors open.
                devices = watcher.ask({"class": "DEVICES"})["devices"]
                watcher.close()
                if all(d["state"] == "streaming" for d in devices):
                    return
            time.sleep(0.05)
        self.stop()
        raise AssertionError("the daemon did not come up")

    def stop(self) -> None:
        stop_process(self.proc)


def stop_process(proc: "subprocess.Popen[str]") -> None:
    """SIGTERM, and SIGKILL after 20 s: nothing the test started is left running."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Watcher:
    """A second client of the daemon, reading its objects on a thread of its own."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.objects: List[dict] = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    @classmethod
    def connect(cls, path: Path) -> "Watcher | None":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(str(path))
        except OSError:
            s.close()
            return None
        return cls(s)

    def _read(self) -> None:
        buffer = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                with self.lock:
                    self.objects.append(json.loads(line))

    def send(self, request: dict) -> None:
        self.sock.sendall(json.dumps(request).encode() + b"\n")

    def ask(self, request: dict) -> dict:
        request = dict(request, id="t")
        self.send(request)
        until = time.monotonic() + 10
        while time.monotonic() < until:
            with self.lock:
                for o in self.objects:
                    if o.get("id") == "t":
                        self.objects.remove(o)
                        return o
            time.sleep(0.01)
        raise AssertionError(f"no answer to {request}")

    def rows(self, serial: str) -> Dict[int, Tuple[float, float, List[int]]]:
        """The samples received: number -> (time - the stream's start, arrival - start, values)."""
        out = {}
        start = None
        with self.lock:
            for o in self.objects:
                if o.get("serial") != serial:
                    continue
                if o["class"] == "STREAM" and o["event"] == "start":
                    start = o["time"]
                if o["class"] == "SAMPLES" and start is not None:
                    for r in o["rows"]:
                        out[r[0]] = (round(r[1] - start, 6), round(r[2] - start, 6), r[3:])
        return out

    def close(self) -> None:
        self.sock.close()


@pytest.fixture
def daemon(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Daemon]:
    d = Daemon(tmp_path)
    monkeypatch.setenv("GYROVANE_SOCKET", str(d.socket))
    yield d
    d.stop()


def csv_rows(path: Path) -> Tuple[List[str], Dict[int, Tuple[float, float, List[int]]]]:
    """The # lines' keys and the rows by sample number."""
    text = path.read_text()
    keys = [line[2:].split(":")[0] for line in text.splitlines() if line.startswith("# ")]
    body = "\n".join(line for line in text.splitlines() if not line.startswith("#"))
    rows = {}
    for r in csv.DictReader(io.StringIO(body)):
        rows[int(r["sample"])] = (float(r["time_s"]), float(r["arrival_s"]),
                                  [int(r[c]) for c in ("GYROX", "GYROY", "GYROZ", "ACCELX",
                                                       "ACCELY", "ACCELZ", "TEMP")])
    return keys, rows


def metadata(path: Path) -> Dict[str, str]:
    return {line[2:].split(": ", 1)[0]: line[2:].split(": ", 1)[1]
            for line in path.read_text().splitlines() if line.startswith("# ")}


def test_stream_through_the_daemon_gives_what_a_second_client_sees(
        daemon: Daemon, tool: Tool, tmp_path: Path) -> None:
    watcher = Watcher.connect(daemon.socket)
    assert watcher is not None
    watcher.ask({"class": "WATCH", "serials": ["SIM00001"]})
    out = tmp_path / "through.csv"
    run = tool("stream", "SIM00001", "--count", "300", "-o", str(out))
    assert run.exit_code == 0, run.err
    time.sleep(0.3)
    watcher.close()
    keys, rows = csv_rows(out)
    assert len(rows) == 300
    seen = watcher.rows("SIM00001")
    for number, row in rows.items():
        assert seen[number] == pytest.approx(row, abs=1e-6), number
    # The numbers run on without a break, as the daemon's stream does.
    numbers = sorted(rows)
    assert numbers == list(range(numbers[0], numbers[0] + 300))

    direct = tmp_path / "direct.csv"
    run = tool("stream", "--simulate", "--direct", "--virtual-time", "--count", "5", "-o",
               str(direct))
    assert run.exit_code == 0, run.err
    assert keys == csv_rows(direct)[0]
    meta = metadata(out)
    assert meta["sensor"] == "SIM00001"
    assert meta["source"].endswith(f"through the gyrovane daemon at {daemon.socket}")
    assert "NOT REAL DATA" in meta["simulated"]


def test_a_capture_recorded_through_the_daemon_replays_to_the_samples_its_clients_saw(
        daemon: Daemon, tool: Tool, tmp_path: Path) -> None:
    watcher = Watcher.connect(daemon.socket)
    assert watcher is not None
    watcher.ask({"class": "WATCH", "serials": ["SIM00002"]})
    capture, recorded, replayed = (tmp_path / n for n in ("run.capture", "rec.csv", "rep.csv"))
    run = tool("record", str(capture), "SIM00002", "--count", "400", "-o", str(recorded))
    assert run.exit_code == 0, run.err
    time.sleep(0.3)
    watcher.close()
    run = tool("replay", str(capture), "-o", str(replayed))
    assert run.exit_code == 0, run.err
    _, rec = csv_rows(recorded)
    _, rep = csv_rows(replayed)
    assert len(rec) == 400
    assert sorted(rec) == list(range(1, 401)), "the recording begins with the stream's start"
    assert rep == rec
    # What the other client saw of the new stream: the same numbers, times and values.
    seen = watcher.rows("SIM00002")
    for number, row in rec.items():
        assert seen[number] == pytest.approx(row, abs=1e-6), number
    assert metadata(replayed)["utc_start"] == metadata(recorded)["utc_start"]


def test_direct_says_the_daemon_holds_the_sensor(daemon: Daemon, tool: Tool) -> None:
    for args in (["stream", "SIM00001", "--count", "5"], ["info", "SIM00002"],
                 ["serve", "SIM00001", "--port", "0"]):
        run = tool(*args, "--direct")
        assert run.exit_code == 1, run.err
        assert (f"is held by the gyrovane daemon (socket {daemon.socket}); leave out --direct "
                "to go through it") in run.err
    with pytest.raises(gyrovane.SensorOpenError, match="held by the gyrovane daemon"):
        gyrovane.open("SIM00001", direct=True)


def test_list_info_and_params_go_through_the_daemon(daemon: Daemon, tool: Tool) -> None:
    run = tool("list", "--simulate")
    assert run.exit_code == 0, run.err
    listed = [line.split()[0] for line in run.out.splitlines()[1:]]
    assert listed.count("SIM00001") == 1 and listed.count("SIM00002") == 1, run.out
    assert "through the gyrovane daemon" in run.out
    run = tool("info", "SIM00001")
    assert run.exit_code == 0, run.err
    assert f"the gyrovane daemon at {daemon.socket}" in run.out
    assert "ZERO_GYRO_X" in run.out
    run = tool("params", "Z", "SIM00002")
    assert run.exit_code == 0, run.err
    assert "through the gyrovane daemon" in run.out
    run = tool("stream", "SIM00001", "--gain", "G16", "--count", "10", "-o", "-", "-q")
    assert run.exit_code == 0, run.err
    assert "gain G16" in run.out
    run = tool("stream", "NOPE1234", "--count", "1")
    assert run.exit_code == 1


def test_without_a_daemon_everything_opens_directly(
        tool: Tool, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("GYROVANE_SOCKET", str(tmp_path / "nobody.sock"))
    run = tool("stream", "--simulate", "--count", "5", "-o", str(tmp_path / "a.csv"))
    assert run.exit_code == 0, run.err
    assert "daemon" not in metadata(tmp_path / "a.csv")["source"]
    with gyrovane.open(backend="simulated", virtual_time=True) as sensor:
        assert sensor.through_daemon is None
        assert len(sensor.read(5)) == 5
    assert all(s.backend != "daemon" for s in gyrovane.list_sensors(simulated=True))


def test_python_opens_through_the_daemon(daemon: Daemon) -> None:
    listed = gyrovane.list_sensors(simulated=True)
    assert [s.serial for s in listed].count("SIM00001") == 1
    assert {s.serial for s in listed if s.backend == "daemon"} == {"SIM00001", "SIM00002"}
    watcher = Watcher.connect(daemon.socket)
    assert watcher is not None
    watcher.ask({"class": "WATCH", "serials": ["SIM00001"]})
    with gyrovane.open("SIM00001", gain="G16") as sensor:
        assert sensor.through_daemon == str(daemon.socket)
        assert sensor.info.gain == gyrovane.Gain.G16
        assert len(sensor.info.calibration) == 24
        block = sensor.read(200)
        blocks = list(sensor.stream(duration=0.3))
    time.sleep(0.3)
    watcher.close()
    assert block.dtype == gyrovane.SAMPLE_DTYPE
    seen = watcher.rows("SIM00001")
    for row in block:
        t, arrival, values = seen[int(row["sample"])]
        assert row["time_s"] == pytest.approx(t, abs=1e-6)
        assert row["arrival_s"] == pytest.approx(arrival, abs=1e-6)
        assert int(row["gyrox"]) == values[0]
    streamed = np.concatenate(blocks)
    assert 0 < len(streamed) < 400  # 0.3 s at 500 records a second, and no more
    # A sensor the daemon does not own is opened here, and fails as a direct open does.
    with pytest.raises(gyrovane.SensorOpenError, match="NOPE1234"):
        gyrovane.open("NOPE1234")


class LiveView:
    """The live view's HTTP interface, as its page uses it, at the address its server printed."""

    def __init__(self, address: str) -> None:
        base, _, token = address.strip().partition("/?token=")
        assert token, address
        self.base = base
        self.token = token

    def sensors(self) -> List[dict]:
        url = f"{self.base}/api/sensors?token={self.token}"
        with urllib.request.urlopen(url, timeout=20) as r:
            return json.loads(r.read())["sensors"]

    def post(self, command: str, sensor: int = 0, **params: str) -> dict:
        query = urllib.parse.urlencode(dict(params, sensor=sensor))
        request = urllib.request.Request(f"{self.base}/api/{command}?{query}", data=b"",
                                         headers={"X-Gyrovane-Token": self.token})
        with urllib.request.urlopen(request, timeout=30) as r:
            return json.loads(r.read())

    def download(self, sensor: int, to: Path) -> None:
        url = f"{self.base}/capture?sensor={sensor}&token={self.token}"
        with urllib.request.urlopen(url, timeout=20) as r:
            to.write_bytes(r.read())

    def wait_for(self, sensor: int, ready: Callable[[dict], bool]) -> dict:
        until = time.monotonic() + 20
        while time.monotonic() < until:
            status = self.sensors()[sensor]
            if ready(status):
                return status
            time.sleep(0.05)
        raise AssertionError(f"the live view never got there: {self.sensors()[sensor]}")


def first_line(proc: "subprocess.Popen[str]") -> str:
    """The first line the process prints: the page's address."""
    assert proc.stdout is not None
    line = proc.stdout.readline()
    assert line.startswith("http://"), (line, proc.stderr.read() if proc.stderr else "")
    return line


def test_serve_watches_and_records_the_sensor_the_daemon_owns(
        daemon: Daemon, tool: Tool, tmp_path: Path) -> None:
    watcher = Watcher.connect(daemon.socket)
    assert watcher is not None
    watcher.ask({"class": "WATCH", "serials": ["SIM00002"]})
    serve = subprocess.Popen([str(built("cli/gyrovane")), "serve", "SIM00002", "--port", "0"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True)
    try:
        view = LiveView(first_line(serve))
        assert view.sensors()[0]["serial"] == "SIM00002"
        view.post("start")
        status = view.wait_for(0, lambda s: s["samples"] > 20)
        assert status["face"] == "green" and status["streaming"]
        # A capture: the daemon starts the sensor's stream again for it, and its link's traffic
        # from that open replays to the samples every client of the daemon received.
        view.post("record")
        view.wait_for(0, lambda s: s["recording"] and s["samples"] > 100)
        view.post("record/stop")
        status = view.wait_for(0, lambda s: "capture" in s)
        kept = status["capture"]["samples"]
        assert kept > 100
        capture = tmp_path / status["capture"]["name"]
        view.download(0, capture)
        # The stream goes on after the recording.
        view.wait_for(0, lambda s: s["streaming"] and s["samples"] > 0)
    finally:
        stop_process(serve)
    assert serve.returncode == 0
    assert serve.stderr is not None
    assert f"SIM00002: through the gyrovane daemon at {daemon.socket}" in serve.stderr.read()
    time.sleep(0.3)
    watcher.close()

    replayed = tmp_path / "replayed.csv"
    run = tool("replay", str(capture), "-o", str(replayed))
    assert run.exit_code == 0, run.err
    _, rows = csv_rows(replayed)
    assert sorted(rows) == list(range(1, kept + 1))
    seen = watcher.rows("SIM00002")
    for number, row in rows.items():
        assert seen[number] == pytest.approx(row, abs=1e-6), number


def test_daemon_http_serves_the_view_of_every_sensor_it_owns(
        tmp_path: Path, tool: Tool, monkeypatch: pytest.MonkeyPatch) -> None:
    d = Daemon(tmp_path, "--http", "--port", "0")
    monkeypatch.setenv("GYROVANE_SOCKET", str(d.socket))
    try:
        view = LiveView(first_line(d.proc))
        assert [s["serial"] for s in view.sensors()] == ["SIM00001", "SIM00002"]
        view.post("start", sensor=1)
        status = view.wait_for(1, lambda s: s["samples"] > 20)
        assert status["face"] == "green" and status["simulated"]
        assert not view.sensors()[0]["streaming"]
        view.post("set", sensor=1, gain="G8")
        view.wait_for(1, lambda s: s["info"]["gain"] == "G8")
        # The daemon's other clients heard the change.
        run = tool("info", "SIM00002")
        assert run.exit_code == 0, run.err
        assert "gain G8" in run.out
    finally:
        d.stop()
    assert d.proc.returncode == 0
    with pytest.raises(urllib.error.URLError):
        view.sensors()
