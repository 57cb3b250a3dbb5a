"""Fixtures shared by the package's tests: the command-line host and the test programs of the
CMake build (the D2XX stand-in library, the pseudo-terminal sensor), and running the host."""

from __future__ import annotations

import ctypes
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, List

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("GYROVANE_BUILD_DIR", ROOT / "build"))


def built(relative: str) -> Path:
    """A file of the CMake build, which these tests need (scripts/test-python.sh builds it)."""
    path = BUILD / relative
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project first (bash scripts/build.sh), or set "
                    f"GYROVANE_BUILD_DIR", pytrace=False)
    return path


@dataclass
class ToolRun:
    exit_code: int
    out: str
    err: str


class Tool:
    """The command-line host `gyrovane`, run as a user runs it."""

    def __init__(self, exe: Path) -> None:
        self.exe = exe

    def __call__(self, *args: str, cwd: Path | None = None) -> ToolRun:
        r = subprocess.run([str(self.exe), *args], capture_output=True, text=True, cwd=cwd,
                           timeout=120, stdin=subprocess.DEVNULL)
        return ToolRun(r.returncode, r.stdout, r.stderr)


@pytest.fixture(scope="session")
def tool() -> Tool:
    return Tool(built("cli/gyrovane"))


@pytest.fixture(scope="session")
def fake_d2xx_path() -> str:
    return str(built("tests/link/fake_d2xx/full/libftd2xx.so"))


class FakeD2xx:
    """The stand-in D2XX library's steering exports (tests/fake_d2xx/fake_d2xx_control.h). The
    extension and ctypes load it from the same absolute path, so they share one instance."""

    def __init__(self, path: str) -> None:
        self.path = path
        lib = ctypes.CDLL(path)
        self._control = lib.GvFake_Control
        self._control.argtypes = [ctypes.c_char_p]
        self._control.restype = ctypes.c_int
        self._query = lib.GvFake_Query
        self._query.argtypes = [ctypes.c_char_p]
        self._query.restype = ctypes.c_longlong

    def control(self, command: str) -> None:
        assert self._control(command.encode()) == 0, command

    def query(self, question: str) -> int:
        return int(self._query(question.encode()))


@pytest.fixture
def fake_d2xx(fake_d2xx_path: str) -> Iterator[FakeD2xx]:
    fake = FakeD2xx(fake_d2xx_path)
    fake.control("reset")
    yield fake
    fake.control("reset")


class PtySensor:
    """The simulated sensor on the far side of a pseudo-terminal, in a program of its own
    (tests/link/pty_sensor_tool.cpp), reached through a by-id style directory."""

    def __init__(self, exe: Path, serial: str) -> None:
        self.serial = serial
        self.proc = subprocess.Popen([str(exe), serial], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout is not None
        self.directory = self.proc.stdout.readline().strip()
        assert self.directory, "the pseudo-terminal sensor did not start"

    def command(self, text: str) -> None:
        assert self.proc.stdin is not None and self.proc.stdout is not None
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ok", text

    def close(self) -> None:
        if self.proc.poll() is None:
            assert self.proc.stdin is not None
            self.proc.stdin.close()
            self.proc.wait(timeout=30)


@pytest.fixture
def pty_sensor() -> Iterator[PtySensor]:
    sensor = PtySensor(built("tests/link/gyrovane_pty_sensor"), "GV424242")
    yield sensor
    sensor.close()


def python_module(*args: str) -> subprocess.CompletedProcess:
    """`python3 -m gyrovane ARGS` with this interpreter and this package."""
    env = dict(os.environ)
    here = str(Path(__import__("gyrovane").__file__).resolve().parents[1])
    env["PYTHONPATH"] = here + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-m", "gyrovane", *args], capture_output=True,
                          text=True, timeout=120, env=env, stdin=subprocess.DEVNULL)


def lines(text: str) -> List[str]:
    return [line for line in text.splitlines() if line]
