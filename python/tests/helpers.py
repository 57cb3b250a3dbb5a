"""Comparisons of sample arrays, for the tests."""

from __future__ import annotations

import numpy as np

import gyrovane


def assert_same_samples(got: np.ndarray, csv: np.ndarray, times: bool = True) -> None:
    """`got` holds the samples of a CSV the command-line host wrote: the same numbers and values,
    the same arrival times to the microsecond the CSV keeps, and, unless `times` is false (an
    estimator that waited for later reads), the same sample times."""
    assert got.dtype == gyrovane.SAMPLE_DTYPE
    assert len(got) == len(csv)
    np.testing.assert_array_equal(got["sample"], csv["sample"])
    for field in gyrovane.VALUE_FIELDS:
        np.testing.assert_array_equal(got[field], csv[field], err_msg=field)
    fields = ("arrival_s", "time_s") if times else ("arrival_s",)
    for field in fields:
        np.testing.assert_array_equal(np.round(got[field] * 1e6).astype(np.int64),
                                      np.round(csv[field] * 1e6).astype(np.int64), err_msg=field)


def assert_plausible_times(samples: np.ndarray) -> None:
    """Sample times strictly increase, and each lies before its arrival by less than the host's
    batching can explain."""
    assert np.all(np.diff(samples["time_s"]) > 0)
    lead = samples["arrival_s"] - samples["time_s"]
    assert np.all(lead > 0) and np.all(lead < 0.05), (lead.min(), lead.max())


def assert_numbered_from_one(samples: np.ndarray) -> None:
    np.testing.assert_array_equal(samples["sample"], np.arange(1, len(samples) + 1))
