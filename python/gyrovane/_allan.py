"""How noisy a sensor is: the overlapping Allan deviation of its readings and the noise terms
read from it, computed by the same code as ``gyrovane allan``."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional, Sequence, Union

import numpy as np

from ._gyrovane import allan_deviation as _allan_deviation

# The axes a structured sample array gives: the six inertial ones (the temperature is no rate).
STRUCTURED_AXES = ("gyrox", "gyroy", "gyroz", "accelx", "accely", "accelz")

_COLUMN_TYPES = (np.int16, np.int32, np.float32, np.float64)


@dataclass
class AllanResult:
    """The Allan deviation of one or more axes.

    ``tau`` (seconds) is shared by the axes. For one axis (a 1-D input) ``adev``, ``adev_low``
    and ``adev_high`` are 1-D and the terms are floats; for several they are arrays with one
    column (``adev``) or entry (the terms) per axis. ``N`` is the random walk (the white noise's
    density, unit/sqrt(Hz)) read at 1 s, ``B`` the bias instability (the floor / 0.664) at
    ``tau_B``, ``K`` the rate random walk (unit/sqrt(s)) read at 3 s; NaN where the curve does not
    show the term, with the reason in ``why_not`` (per axis: the reasons for N, B and K).
    """

    tau: np.ndarray
    adev: np.ndarray
    adev_low: np.ndarray
    adev_high: np.ndarray
    N: Union[float, np.ndarray]
    B: Union[float, np.ndarray]
    tau_B: Union[float, np.ndarray]
    K: Union[float, np.ndarray]
    axes: tuple[str, ...] = ()
    why_not: list[tuple[str, str, str]] = field(default_factory=list)


def _native(column: np.ndarray) -> np.ndarray:
    """The column as it is when the extension can read it in place, else as float64."""
    if column.dtype.type in _COLUMN_TYPES and column.dtype.isnative:
        return column
    return column.astype(np.float64)


def _columns(values: np.ndarray) -> tuple[list[np.ndarray], tuple[str, ...], bool]:
    """The columns to read in place, their names, and whether the input was one axis."""
    if values.dtype.names is not None:
        missing = [name for name in STRUCTURED_AXES if name not in values.dtype.names]
        if missing:
            raise ValueError(f"a structured array needs the fields {', '.join(missing)}")
        if values.ndim != 1:
            raise ValueError("a structured array of samples must be 1-D")
        return [_native(values[name]) for name in STRUCTURED_AXES], STRUCTURED_AXES, False
    if values.dtype.type not in _COLUMN_TYPES or not values.dtype.isnative:
        values = values.astype(np.float64)
    if values.ndim == 1:
        return [values], ("0",), True
    if values.ndim == 2:
        return [values[:, i] for i in range(values.shape[1])], tuple(
            str(i) for i in range(values.shape[1])
        ), False
    raise ValueError(f"values must be 1-D or 2-D (columns are axes), not {values.ndim}-D")


def allan(
    values: Union[np.ndarray, Sequence[float]],
    rate: float,
    taus: Optional[Sequence[float]] = None,
    confidence: float = 0.683,
) -> AllanResult:
    """The overlapping Allan deviation of readings taken at ``rate`` per second.

    ``values`` is a 1-D array (one axis), a 2-D array whose columns are axes, or a structured
    sample array as :func:`read_capture` and the streams give (its six axes gyrox..accelz, in
    counts). Integer and float columns are read in place, without a copy. ``taus`` (seconds)
    replaces the log-spaced averaging times (ten a decade up to a tenth of the record); each is
    rounded to a whole number of samples. ``confidence`` sets the interval
    ``adev_low``..``adev_high`` (one sigma by default).

    Raises:
        ValueError: for a rate that is not positive, a tau outside the record, or a shape it
            does not take.
    """
    array = np.asarray(values)
    columns, names, single = _columns(array)
    taus_list = None if taus is None else [float(t) for t in taus]
    curves = _allan_deviation(columns, float(rate), taus_list, float(confidence))
    tau = curves[0]["tau"] if curves else np.empty(0)
    why = [c["why_not"] for c in curves]
    if single:
        c = curves[0]
        return AllanResult(c["tau"], c["adev"], c["adev_low"], c["adev_high"], c["N"], c["B"],
                           c["tau_B"], c["K"], names, why)

    def stack(key: str) -> np.ndarray:
        return np.stack([c[key] for c in curves], axis=1)

    def terms(key: str) -> np.ndarray:
        return np.array([c[key] for c in curves], dtype=np.float64)

    return AllanResult(tau, stack("adev"), stack("adev_low"), stack("adev_high"), terms("N"),
                       terms("B"), terms("tau_B"), terms("K"), names, why)
