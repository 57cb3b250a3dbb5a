"""Gyrovane: a six-axis inertial sensor's samples as NumPy arrays.

>>> import gyrovane
>>> with gyrovane.open(backend="simulated", rate="I100") as sensor:
...     for block in sensor.stream(duration=5):
...         print(block["gyrox"].mean())

The same control, links and simulated sensor as the command-line host ``gyrovane``; samples
come as structured arrays in :data:`SAMPLE_DTYPE`. See :func:`open`, :class:`Sensor`,
:func:`read_capture`, :func:`read_csv` and :func:`pull` (from NATS JetStream).
"""

from ._allan import AllanResult, allan
from ._errors import (
    ProfileError,
    SensorClosedError,
    SensorCommandError,
    SensorError,
    SensorLostError,
    SensorNotFoundError,
    SensorOpenError,
    SensorOverflowError,
    SensorTimeoutError,
    SensorWarning,
)
from ._files import CaptureInfo, capture_info, read_capture, read_csv
from ._fleet import pull
from ._gyrovane import ROW_SIZE as _ROW_SIZE, __version__
from ._samples import SAMPLE_DTYPE, VALUE_FIELDS, Block, Gap
from ._sensor import Info, Sensor, SensorListing, list_sensors, open
from ._settings import Filter, Gain, Rate

if SAMPLE_DTYPE.itemsize != _ROW_SIZE:  # pragma: no cover - a build of another layout
    raise ImportError("gyrovane: the extension's sample layout does not match SAMPLE_DTYPE")

__all__ = [
    "__version__",
    "open",
    "list_sensors",
    "read_capture",
    "read_csv",
    "pull",
    "capture_info",
    "allan",
    "AllanResult",
    "Sensor",
    "Info",
    "SensorListing",
    "CaptureInfo",
    "Block",
    "Gap",
    "SAMPLE_DTYPE",
    "VALUE_FIELDS",
    "Gain",
    "Filter",
    "Rate",
    "SensorError",
    "SensorNotFoundError",
    "SensorOpenError",
    "SensorTimeoutError",
    "SensorLostError",
    "SensorOverflowError",
    "SensorCommandError",
    "SensorClosedError",
    "SensorWarning",
    "ProfileError",
]
