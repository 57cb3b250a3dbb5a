"""The errors and warnings the package raises.

Every failure of a sensor is a :class:`SensorError`, carrying the error number where there is one
and the words the command-line host prints for it (``the sensor stopped sending for one second
(error 11)``). What the control reports without failing a call (a message box, an error record that
did not end the stream) becomes a :class:`SensorWarning`; nothing ever waits for a click.
Wrong arguments raise ``TypeError`` or ``ValueError`` before anything reaches the sensor; a sensor
profile that cannot be used raises :class:`ProfileError`, a ``ValueError`` naming its line and key.
"""

from __future__ import annotations

from typing import Optional

import numpy as np


class SensorError(Exception):
    """A sensor could not do what was asked.

    Attributes:
        words: the command-line host's words for the failure.
        number: the error number (the control's ``INSError`` numbering: 11 silence, 12 receive
            buffer overflow, 13 no answer to the open, 100 and up the sensor's own errors, others
            the link's status), or ``None`` when the failure has none.
    """

    def __init__(self, words: str, number: Optional[int] = None) -> None:
        super().__init__(words)
        self.words = words
        self.number = number


class SensorNotFoundError(SensorError):
    """No sensor to open: none is plugged in, or none of the backends can see one."""


class SensorOpenError(SensorError):
    """The sensor could not be opened (the link refused it, or several are plugged in and none
    was named)."""


class SensorTimeoutError(SensorOpenError):
    """The sensor was opened but never answered with its settings (error 13)."""


class SensorLostError(SensorError):
    """The stream ended on its own: the sensor was unplugged, fell silent or the link failed.

    Attributes:
        samples: the samples a ``read`` had gathered before the end, or ``None``.
    """

    samples: Optional[np.ndarray] = None


class SensorOverflowError(SensorError):
    """The samples were not read in time and the bounded queue between the sensor's thread and
    Python filled up; samples after that were dropped.

    Attributes:
        samples: the samples a ``read`` had gathered before the loss, or ``None``.
    """

    samples: Optional[np.ndarray] = None


class SensorCommandError(SensorError):
    """The control refused a command, or the sensor refused a parameter string."""


class SensorClosedError(SensorError):
    """The sensor was used after it was closed."""


class ProfileError(ValueError):
    """A sensor profile that cannot be used: a key of the wrong shape, a zero scale, an unknown
    unit, a misspelt key, or a file that cannot be read. Raised before any sensor is opened or
    file is played.

    Attributes:
        line: the line of the profile at fault, or ``None`` when the fault has no line (a key
            that is missing, a file that cannot be read).
        key: the key at fault, dotted (``"gyro.scale"``), or ``None``.
    """

    def __init__(self, words: str, line: Optional[int] = None, key: Optional[str] = None) -> None:
        super().__init__(words)
        self.line = line
        self.key = key


class SensorWarning(UserWarning):
    """Something the control reported without failing the call: a message box's text, or an
    error that did not end the stream (a sensor error record, a failed read)."""


__all__ = [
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
