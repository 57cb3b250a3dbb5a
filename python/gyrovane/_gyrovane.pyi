"""The compiled part of gyrovane; use the package, not this module."""

from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

__version__: str
ROW_SIZE: int
GAIN_NAMES: List[str]
FILTER_NAMES: List[str]
RATE_NAMES: List[str]
RECORDS_PER_SECOND: List[int]
PARAMETER_LETTERS: str
PARAMETER_SEPARATORS: int
BACKEND_NAMES: List[str]
COUNTS_WORDS: str

_Gaps = List[Tuple[int, int]]
_Ending = Optional[Tuple[str, Optional[int], str]]

class HostedSensor:
    """A sensor as the package holds it: run by this process (Device) or by a daemon
    (DaemonDevice), with the same calls."""

    virtual_time: bool
    queue_size: int
    joins_running_stream: bool
    description: str
    def open(self) -> None: ...
    def is_open(self) -> bool: ...
    def info(self) -> Dict[str, Union[str, bool, int, List[Tuple[str, int]]]]: ...
    def set(self, gain: Optional[int], filter: Optional[int], rate: Optional[int]) -> None: ...
    def send_parameters(self, text: str) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def close(self) -> None: ...
    def stream_time(self) -> float: ...
    def stream_utc_start_us(self) -> Optional[int]: ...
    def notices(self) -> List[str]: ...
    def take(
        self, max: int, min: int, until_s: Optional[float], timeout_s: Optional[float]
    ) -> Tuple[np.ndarray, _Gaps, bool, _Ending, bool]: ...

class Device(HostedSensor):
    """One sensor on a thread of its own."""

    def __init__(
        self,
        serial: str,
        backend: str,
        d2xx_library: str,
        serial_directory: str,
        faults: List[str],
        virtual_time: bool,
        queue_size: int,
    ) -> None: ...

class DaemonDevice(HostedSensor):
    """A sensor a gyrovane daemon owns, through the daemon."""

    socket: str

def daemon_device(serial: str, simulated: bool) -> Tuple[Optional[DaemonDevice], Optional[str]]: ...
def daemon_sensors() -> Tuple[List[Tuple[str, str, str, bool]], Optional[str]]: ...
def list_sensors(
    backend: str, d2xx_library: str, serial_directory: str
) -> Tuple[List[Tuple[str, str, str, bool]], List[str]]: ...
def read_capture(
    path: str, decode_directly: bool = True
) -> Tuple[np.ndarray, _Gaps, List[str], Dict[str, Union[str, bool, int]]]: ...
def read_csv(path: str) -> Tuple[np.ndarray, List[Tuple[int, int, int]], bool]: ...

CAN_PULL: bool

def pull(
    serial: str,
    servers: List[str],
    credentials: str,
    prefix: str,
    since_utc_us: Optional[int],
    session: Optional[int],
    count: Optional[int],
) -> Tuple[np.ndarray, List[Tuple[int, int, int]], Dict[str, Any]]: ...
def metadata_lines(
    serial: str,
    backend: str,
    simulated: bool,
    gain: int,
    filter: int,
    rate: int,
    calibration: List[Tuple[str, int]],
    utc_start_us: Optional[int],
) -> List[str]: ...
def allan_deviation(
    columns: List[np.ndarray],
    rate: float,
    taus: Optional[List[float]] = ...,
    confidence: float = ...,
) -> List[Dict[str, Any]]: ...

class Profile:
    """A sensor profile, read and checked."""

    name: str
    columns: List[Tuple[str, str]]
    units_words: str
    def add_physical(self, rows: np.ndarray, dtype: np.dtype) -> np.ndarray: ...

def read_profile(path: str) -> Profile: ...
