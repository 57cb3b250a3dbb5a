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
    np.testing.assert_array_equal(got["time_s"], got["arrival_s"])


def assert_numbered_from_one(samples: np.ndarray) -> None:
    np.testing.assert_array_equal(samples["sample"], np.arange(1, len(samples) + 1))
