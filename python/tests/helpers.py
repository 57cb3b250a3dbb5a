"""Comparisons of sample arrays, for the tests."""

from __future__ import annotations

import numpy as np

import gyrovane


def assert_same_samples(got: np.ndarray, csv: np.ndarray) -> None:
    """`got` holds the samples of a CSV the command-line host wrote: the same numbers and values,
    and the same host time in the whole milliseconds the CSV keeps."""
    assert got.dtype == gyrovane.SAMPLE_DTYPE
    assert len(got) == len(csv)
    np.testing.assert_array_equal(got["sample"], csv["sample"])
    for field in gyrovane.VALUE_FIELDS:
        np.testing.assert_array_equal(got[field], csv[field], err_msg=field)
    got_ms = np.round(got["arrival_s"] * 1e6).astype(np.int64) // 1000
    np.testing.assert_array_equal(got_ms, np.round(csv["arrival_s"] * 1e3).astype(np.int64))


def assert_plausible_times(samples: np.ndarray) -> None:
    """Sample times strictly increase, and each lies before its arrival by less than the host's
    batching can explain."""
    assert np.all(np.diff(samples["time_s"]) > 0)
    lead = samples["arrival_s"] - samples["time_s"]
    assert np.all(lead > 0) and np.all(lead < 0.05), (lead.min(), lead.max())


def assert_numbered_from_one(samples: np.ndarray) -> None:
    np.testing.assert_array_equal(samples["sample"], np.arange(1, len(samples) + 1))
