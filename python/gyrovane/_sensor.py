"""Opening a sensor, its settings and calibration, and its samples as NumPy arrays.

A :class:`Sensor` runs the same control as the command-line host on a thread of the extension:
the thread polls the link every 10 ms with the interpreter's lock released, and the samples
reach Python through a bounded queue. A stream ends, whatever ends it, through the control's
delayed close, which also closes the sensor; the next call that needs it open opens it again.
"""

from __future__ import annotations

import atexit
import os
import threading
import time
import warnings
import weakref
from dataclasses import dataclass, field
from typing import Dict, Iterable, Iterator, List, NamedTuple, Optional, Union

import numpy as np

from . import _errors
from ._gyrovane import BACKEND_NAMES, PARAMETER_LETTERS, PARAMETER_SEPARATORS, DaemonDevice, Device, HostedSensor
from ._gyrovane import daemon_device as _daemon_device
from ._gyrovane import daemon_sensors as _daemon_sensors
from ._gyrovane import list_sensors as _list_sensors
from ._gyrovane import Profile, read_profile
from ._samples import SAMPLE_DTYPE, Block, join_blocks, make_block
from ._settings import Filter, Gain, Rate, SettingLike, parse_optional

#: The backends open() takes, from the sensor layer's table: "auto", the real ones, "simulated".
BACKENDS = tuple(BACKEND_NAMES)
#: Samples the queue between the sensor's thread and Python holds by default: 38 seconds at
#: the full line rate.
DEFAULT_QUEUE_SIZE = 65536
#: The smallest queue: one tick can bring this many samples.
MIN_QUEUE_SIZE = 256
#: A stream without a block size yields what has arrived at most this often on real time: a tick
#: brings samples every 10 ms, and waking Python for each would cost more than the stream.
GATHER_S = 0.1
#: Records a second at the full line rate, the most a queue must take in.
LINE_RATE = 50_000 / 29

_open_sensors: "weakref.WeakSet[Sensor]" = weakref.WeakSet()


@atexit.register
def _close_all() -> None:
    for sensor in list(_open_sensors):
        try:
            sensor.close()
        except Exception:  # noqa: BLE001 - the interpreter is going away
            pass


class SensorListing(NamedTuple):
    """A sensor a backend could open now."""

    serial: str
    backend: str
    description: str
    in_use: bool


@dataclass(frozen=True)
class Info:
    """What the sensor said of itself when it was opened."""

    serial: str
    backend: str
    simulated: bool
    gain: Gain
    filter: Filter
    rate: Rate
    #: The 24 calibration values by name, in the sensor's order (ZERO_GYRO_X ... TCGAIN_ACCEL_Z).
    calibration: Dict[str, int] = field(default_factory=dict)


def _check_str(value: object, what: str) -> None:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")


def _check_path(value: object, what: str) -> str:
    if value is None:
        return ""
    _check_str(value, what)
    assert isinstance(value, str)
    if not value:
        raise ValueError(f"{what} must not be empty (give None for the default)")
    return value


def _check_backend(backend: object) -> str:
    _check_str(backend, "backend")
    assert isinstance(backend, str)
    if backend not in BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(BACKENDS)}, not {backend!r}")
    return backend


def _check_count(value: object, what: str, allow_none: bool = True) -> Optional[int]:
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be a whole number, not {type(value).__name__}")
    if value <= 0:
        raise ValueError(f"{what} must be at least 1, not {value}")
    return value


def _check_seconds(value: object, what: str) -> Optional[float]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, not {type(value).__name__}")
    if not value >= 0 or value == float("inf"):
        raise ValueError(f"{what} must be a finite number of seconds, at least 0, not {value}")
    return float(value)


def _warn(notices: Iterable[str], stacklevel: int) -> None:
    for line in notices:
        warnings.warn(_errors.SensorWarning(line), stacklevel=stacklevel + 1)


def _raise_ending(ending: tuple, samples: Optional[np.ndarray] = None) -> None:
    error_class, number, words = ending
    error = getattr(_errors, error_class)(words, number)
    if samples is not None:
        error.samples = samples
    raise error


def list_sensors(
    backend: str = "auto",
    *,
    simulated: bool = False,
    d2xx_library: Optional[str] = None,
    serial_directory: Optional[str] = None,
    direct: bool = False,
) -> List[SensorListing]:
    """The sensors that can be opened now.

    Args:
        backend: ``"auto"`` looks through the D2XX library and the serial driver; ``"d2xx"`` or
            ``"serial"`` through that one only.
        simulated: also list the built-in simulated sensor ``SIM00001``.
        d2xx_library: an absolute path to the D2XX library, for unusual installs and tests.
        serial_directory: where the serial backend finds sensors by serial number (default
            ``/dev/serial/by-id``).
        direct: leave out the sensors a gyrovane daemon owns. By default they come first, with
            the backend ``"daemon"``, and a sensor the daemon owns is listed once.

    When nothing is found, why a backend could not look is given as a :class:`SensorWarning`.
    """
    _check_backend(backend)
    if backend == "simulated":
        raise ValueError("list the simulated sensor with simulated=True")
    if not isinstance(simulated, bool):
        raise TypeError("simulated must be True or False")
    if not isinstance(direct, bool):
        raise TypeError("direct must be True or False")
    found, notes = _list_sensors(backend, _check_path(d2xx_library, "d2xx_library"),
                                 _check_path(serial_directory, "serial_directory"))
    out: List[SensorListing] = []
    if not direct:
        owned, socket = _daemon_sensors()
        for serial, state, description, _ in owned:
            out.append(SensorListing(serial, "daemon",
                                     f"{state}, {description} (through the gyrovane daemon at "
                                     f"{socket})", False))
    held = {row.serial for row in out}
    out += [SensorListing(*row) for row in found if row[0] not in held]
    if simulated and "SIM00001" not in held:
        out.append(SensorListing("SIM00001", "simulated",
                                 "built-in simulated sensor (not real data)", False))
    if not out:
        _warn(notes, 2)
    return out


def open(  # noqa: A001 - the package's verb, as in gyrovane.open
    serial: Optional[str] = None,
    backend: str = "auto",
    *,
    gain: Optional[SettingLike] = None,
    filter: Optional[SettingLike] = None,  # noqa: A002 - the sensor's word
    rate: Optional[SettingLike] = None,
    faults: Union[None, str, Iterable[str]] = None,
    virtual_time: bool = False,
    queue_size: int = DEFAULT_QUEUE_SIZE,
    d2xx_library: Optional[str] = None,
    serial_directory: Optional[str] = None,
    direct: bool = False,
    profile: Union[None, str, "os.PathLike[str]"] = None,
) -> "Sensor":
    """Opens a sensor, waits for its settings and applies the ones given.

    Args:
        serial: the sensor's USB serial number; ``None`` opens the one sensor there is.
        backend: ``"auto"`` (the D2XX library where it loads, else the serial driver), ``"d2xx"``,
            ``"serial"``, or ``"simulated"`` for the built-in simulated sensor, which is never
            chosen in place of real hardware.
        gain, filter, rate: settings to apply once open: a member (``Gain.G8``), its name
            (``"G8"``) or its value (``4``).
        faults: for the simulated sensor, faults as the command-line host's ``--sim-fault``
            takes them (``"unplug@2s"``, ``"error@1s:5"``, ``"silence@1s"``, ``"no-answer"``),
            timed from the open's end.
        virtual_time: run the simulated sensor on a virtual clock: instant, and the same samples
            on every run. The stream then waits for its reader instead of overflowing.
        queue_size: samples the queue to Python holds before a slow reader loses samples.
        d2xx_library: an absolute path to the D2XX library, for unusual installs and tests.
        serial_directory: where the serial backend finds sensors by serial number.
        direct: open the sensor's link here even when a gyrovane daemon owns it. By default a
            sensor that a daemon owns (found at ``GYROVANE_SOCKET``, or the user's and then the
            system's socket) is used through the daemon, with the same arrays, settings and
            errors; its samples have the numbers and times the daemon gives every client.
            ``faults`` and ``virtual_time`` always open the simulated sensor here.
        profile: a sensor profile (a TOML file, profile/PROFILE_FORMAT.md): each sample then also
            has its physical values, as float64 fields after the counts (``gyrox_rad_s`` ...,
            ``accelx_m_s2`` ..., ``temp_c``, as the profile's units say), and each block's
            ``metadata`` names the profile and the units. Without one the values are counts,
            and the metadata says so.

    Returns:
        The open :class:`Sensor`; use it in a ``with`` block so it always ends with the delayed
        close.

    Raises:
        ProfileError: for a profile that cannot be used, naming its line and key; no sensor is
            opened then.
        SensorNotFoundError, SensorOpenError, SensorTimeoutError: when it cannot be opened.
    """
    if serial is not None:
        _check_str(serial, "serial")
        if not serial:
            raise ValueError("serial must not be empty (give None for the one sensor there is)")
    _check_backend(backend)
    settings = (
        parse_optional(Gain, gain, "gain"),
        parse_optional(Filter, filter, "filter"),
        parse_optional(Rate, rate, "rate"),
    )
    if faults is None:
        fault_list: List[str] = []
    elif isinstance(faults, str):
        fault_list = [faults]
    else:
        fault_list = list(faults)
        for f in fault_list:
            _check_str(f, "each fault")
    if not isinstance(virtual_time, bool):
        raise TypeError("virtual_time must be True or False")
    if backend != "simulated" and (fault_list or virtual_time):
        raise ValueError("faults and virtual_time are for the simulated sensor "
                         "(backend=\"simulated\")")
    _check_count(queue_size, "queue_size", allow_none=False)
    if queue_size < MIN_QUEUE_SIZE:
        raise ValueError(f"queue_size must be at least {MIN_QUEUE_SIZE}, not {queue_size}")
    if not isinstance(direct, bool):
        raise TypeError("direct must be True or False")
    # Read before the sensor is opened: a profile at fault costs no open and close.
    converter = load_profile(profile)
    if not fault_list and not virtual_time:
        remote, socket = _daemon_device(serial or "", backend == "simulated")
        if remote is not None and direct:
            remote.close()
            held = serial or ("SIM00001" if backend == "simulated" else "the sensor")
            raise _errors.SensorOpenError(
                f"{held} is held by the gyrovane daemon (socket {socket}); leave out direct=True "
                "to go through it")
        if remote is not None:
            return _opened(Sensor(remote, converter), settings)
    device = Device(serial or "", backend, _check_path(d2xx_library, "d2xx_library"),
                    _check_path(serial_directory, "serial_directory"), fault_list, virtual_time,
                    queue_size)
    return _opened(Sensor(device, converter), settings)


def load_profile(path: object) -> Optional[Profile]:
    """The sensor profile at `path`, read and checked, or ``None`` for none.

    Raises:
        TypeError: for a path that is not text or a path.
        ProfileError: for a profile that cannot be used, with its line and key.
    """
    if path is None:
        return None
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"profile must be a str or a path, not {type(path).__name__}")
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError("profile must be text, not bytes")
    return read_profile(text)


def _opened(sensor: "Sensor", settings: tuple) -> "Sensor":
    """Opens the sensor's device and applies the settings given; closes it on a failure."""
    device = sensor._dev()
    try:
        device.open()
        if any(s is not None for s in settings):
            device.set(*(None if s is None else int(s) for s in settings))
    except BaseException:
        sensor.close()
        raise
    finally:
        sensor._warn(3)
    return sensor


class Sensor:
    """An open sensor. Made by :func:`gyrovane.open`; a context manager whose exit closes it.

    Not meant to be shared by threads that read at the same time; other threads keep running
    while one reads, and two sensors stream at once, each on its own thread.
    """

    def __init__(self, device: HostedSensor,
                 profile: Optional[Profile] = None) -> None:
        self._device: Optional[HostedSensor] = device
        self._profile = profile
        self._lock = threading.RLock()
        self._streaming = False
        _open_sensors.add(self)

    # --- state ---

    def _dev(self) -> HostedSensor:
        if self._device is None:
            raise _errors.SensorClosedError("the sensor is closed")
        return self._device

    def _warn(self, stacklevel: int = 2) -> None:
        if self._device is not None:
            _warn(self._device.notices(), stacklevel + 1)

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._device is None

    @property
    def streaming(self) -> bool:
        """True while a stream runs (started by :meth:`read` or :meth:`stream`)."""
        return self._streaming

    @property
    def through_daemon(self) -> Optional[str]:
        """The socket of the gyrovane daemon the sensor is used through, or None when this
        program opened its link."""
        device = self._dev()
        return device.socket if isinstance(device, DaemonDevice) else None

    @property
    def profile(self) -> Optional[str]:
        """The name of the sensor profile whose physical values the samples carry, or None when
        they are counts alone."""
        return None if self._profile is None else self._profile.name

    @property
    def virtual_time(self) -> bool:
        """True when the sensor runs on a virtual clock."""
        return bool(self._dev().virtual_time)

    @property
    def info(self) -> Info:
        """Serial number, settings and calibration table, as the sensor last reported them
        (opening it again if a stream's close has closed it)."""
        with self._lock:
            raw = self._dev().info()
            self._warn()
        return Info(
            serial=raw["serial"],
            backend=raw["backend"],
            simulated=raw["simulated"],
            gain=Gain(raw["gain"]),
            filter=Filter(raw["filter"]),
            rate=Rate(raw["rate"]),
            calibration={name: value for name, value in raw["calibration"]},
        )

    # --- commands ---

    def set(
        self,
        gain: Optional[SettingLike] = None,
        filter: Optional[SettingLike] = None,  # noqa: A002 - the sensor's word
        rate: Optional[SettingLike] = None,
    ) -> None:
        """Sends the settings given (a member, its name or its value); the others stay.

        Raises:
            SensorCommandError: when the control refuses a setting.
        """
        values = (
            parse_optional(Gain, gain, "gain"),
            parse_optional(Filter, filter, "filter"),
            parse_optional(Rate, rate, "rate"),
        )
        with self._lock:
            try:
                self._dev().set(*(None if v is None else int(v) for v in values))
            finally:
                self._warn()

    def send_parameters(self, text: str) -> None:
        """Uploads a parameter string: ``P`` or ``N`` followed by 27 ``*``-separated fields, or
        ``Z``. Waits briefly for the sensor to refuse it.

        Raises:
            ValueError: for a string that is neither.
            SensorCommandError: when the control does not send it (a stream runs, a wrong number
                of fields) or the sensor answers with an error.
        """
        _check_str(text, "text")
        counted, whole = PARAMETER_LETTERS[:2], PARAMETER_LETTERS[2]
        if not text or text[0] not in PARAMETER_LETTERS:
            raise ValueError(f"a parameter string begins with {' or '.join(counted)} "
                             f"({PARAMETER_SEPARATORS} '*' separators) or is {whole}")
        if text[0] in counted and text.count("*") != PARAMETER_SEPARATORS:
            raise ValueError(f"a parameter string has {PARAMETER_SEPARATORS} '*' separators, "
                             f"not {text.count('*')}")
        with self._lock:
            try:
                self._dev().send_parameters(text)
            finally:
                self._warn()

    # --- samples ---

    def _start(self) -> bool:
        """Starts a stream unless one runs; True when it was running already."""
        device = self._dev()
        if self._streaming:
            return True
        try:
            device.start()
        finally:
            self._warn(3)
        self._streaming = True
        return False

    def _stop(self) -> None:
        """Ends the stream through the delayed close, dropping what was not read."""
        if not self._streaming or self._device is None:
            return
        self._streaming = False
        try:
            self._device.stop()
        finally:
            self._warn(3)

    def read(self, n: int, timeout: Optional[float] = None) -> Block:
        """The next `n` samples of the stream, starting it if none runs. The stream goes on:
        the next call continues where this one ended.

        Args:
            n: how many samples.
            timeout: seconds to wait at most (real time), or ``None`` to wait for all.

        Raises:
            SensorLostError: the stream ended first; ``samples`` holds what came before.
            SensorOverflowError: samples were lost because they were not read in time.
            TimeoutError: `timeout` passed first.
        """
        count = _check_count(n, "n", allow_none=False)
        assert count is not None
        limit = _check_seconds(timeout, "timeout")
        with self._lock:
            device = self._dev()
            self._start()
            blocks: List[Block] = []
            got = 0
            deadline = None if limit is None else time.monotonic() + limit
            try:
                while got < count:
                    left = None if deadline is None else max(0.0, deadline - time.monotonic())
                    rows, gaps, _, ending, idle = device.take(count - got, count - got, None, left)
                    if len(rows):
                        blocks.append(make_block(rows, gaps, self._profile))
                        got += len(rows)
                    self._warn()
                    if got >= count:
                        break
                    if ending is not None:
                        _raise_ending(ending, join_blocks(blocks, self._profile))
                    if idle:
                        raise _errors.SensorClosedError("the stream was stopped")
                    if deadline is not None and time.monotonic() >= deadline:
                        raise TimeoutError(f"{got} of {count} samples came in {limit} s")
            except BaseException:
                self._stop()
                raise
            return join_blocks(blocks, self._profile)

    def stream(
        self,
        duration: Optional[float] = None,
        count: Optional[int] = None,
        block: Optional[int] = None,
    ) -> Iterator[Block]:
        """Streams samples as blocks, starting the stream if none runs.

        Args:
            duration: stop after the samples taken within this many seconds (from the stream's
                start, or from this call when a stream already runs), as the command-line
                host's ``--duration`` does.
            count: stop after this many samples.
            block: samples per block; ``None`` yields whatever has arrived, at least one, and at
                most ten blocks a second on real time.

        Yields:
            :class:`Block` arrays in :data:`SAMPLE_DTYPE`, each with the ``gaps`` seen in front
            of its samples.

        The stream ends at the limit, at ``break``, at an exception or KeyboardInterrupt in the
        loop, or when the sensor is lost, always through the delayed close.

        Raises:
            SensorLostError: the sensor ended the stream (after the samples before it are
                yielded).
            SensorOverflowError: the blocks were not taken in time and samples were lost.
        """
        seconds = _check_seconds(duration, "duration")
        limit = _check_count(count, "count")
        size = _check_count(block, "block")
        self._dev()
        return self._blocks(seconds, limit, size)

    def _blocks(self, seconds: Optional[float], limit: Optional[int],
                size: Optional[int]) -> Iterator[Block]:
        with self._lock:
            device = self._dev()
            running = self._start()
        until = None
        if seconds is not None:
            # Through a daemon the stream runs already: the duration counts from now.
            joins = running or device.joins_running_stream
            until = (device.stream_time() if joins else 0.0) + seconds
        # Never so long that a small queue fills meanwhile.
        gather = 0.0
        if size is None and not device.virtual_time:
            gather = min(GATHER_S, device.queue_size / LINE_RATE / 4)
        yielded = 0
        pending: List[Block] = []
        pending_n = 0
        last = time.monotonic()
        try:
            while True:
                if gather:
                    pause = last + gather - time.monotonic()
                    if pause > 0:
                        time.sleep(pause)
                left = None if limit is None else limit - yielded - pending_n
                if size is not None:
                    want = size - pending_n if left is None else min(size - pending_n, left)
                    least = want
                else:
                    want = left if left is not None else 1 << 30
                    least = 1
                # The device is safe to read from any thread; the lock is not held while
                # waiting, so close() from another thread is not kept waiting for samples.
                rows, gaps, until_reached, ending, idle = device.take(want, least, until, None)
                last = time.monotonic()
                _warn(device.notices(), 2)
                if len(rows):
                    pending.append(make_block(rows, gaps, self._profile))
                    pending_n += len(rows)
                full = size is None or pending_n >= size
                done = (limit is not None and yielded + pending_n >= limit) or until_reached
                if pending and (full or done or ending is not None or idle):
                    out = join_blocks(pending)
                    pending, pending_n = [], 0
                    yielded += len(out)
                    yield out
                if done:
                    return
                if ending is not None:
                    _raise_ending(ending)
                if idle:
                    raise _errors.SensorClosedError("the stream was stopped")
        finally:
            with self._lock:
                self._stop()

    # --- closing ---

    def close(self) -> None:
        """Ends a running stream through the delayed close and closes the sensor. Safe to call
        more than once."""
        with self._lock:
            device, self._device = self._device, None
            self._streaming = False
            if device is None:
                return
            try:
                device.close()
            finally:
                _warn(device.notices(), 2)
                _open_sensors.discard(self)

    def __enter__(self) -> "Sensor":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if self._device is not None:
                self.close()
        except Exception:  # noqa: BLE001 - nothing to report to from a finaliser
            pass

    def __repr__(self) -> str:
        if self._device is None:
            return "<gyrovane.Sensor closed>"
        return f"<gyrovane.Sensor {'streaming' if self._streaming else 'open'}>"
