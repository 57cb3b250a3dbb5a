"""gyrovane.allan: the published nine-point example, the shapes it takes and gives, and a noise
of known density read back."""

from __future__ import annotations

import math

import numpy as np
import pytest

import gyrovane

# Fractional frequencies at tau0 = 1 s, and their deviations to six significant digits.
NINE_POINTS = [892, 809, 823, 798, 671, 644, 883, 903, 677]


def test_the_nine_point_example_gives_its_published_overlapping_deviations():
    result = gyrovane.allan(NINE_POINTS, 1.0, taus=[1, 2])
    np.testing.assert_array_equal(result.tau, [1.0, 2.0])
    # At tau0 the overlapping and plain estimators are one; at 2 tau0 the overlapping one.
    assert result.adev[0] == pytest.approx(91.22945, rel=5e-7)
    assert result.adev[1] == pytest.approx(85.95287, rel=5e-7)
    assert np.all(result.adev_low <= result.adev) and np.all(result.adev <= result.adev_high)


@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.float32, np.float64, np.int64])
def test_every_numeric_type_reads_as_its_values(dtype):
    values = np.array(NINE_POINTS, dtype=dtype)
    result = gyrovane.allan(values, 1.0, taus=[1])
    assert result.adev[0] == pytest.approx(91.22945, rel=5e-7)


def test_white_noise_of_known_density_gives_its_n_on_each_column():
    rng = np.random.default_rng(11)
    rate = 100.0
    density = np.array([5.0, 20.0, 0.5])
    values = rng.standard_normal((200_000, 3)) * density * math.sqrt(rate)
    result = gyrovane.allan(values, rate)
    assert result.adev.shape == (len(result.tau), 3)
    assert result.adev_low.shape == result.adev.shape == result.adev_high.shape
    # At least ten averaging times a decade, up to a tenth of the record.
    decades = math.log10(result.tau[-1] / result.tau[0])
    assert len(result.tau) >= 10 * decades
    assert result.tau[-1] <= 0.1 * len(values) / rate
    np.testing.assert_allclose(result.N, density, rtol=0.03)
    assert result.N.shape == result.K.shape == result.B.shape == result.tau_B.shape == (3,)


def test_a_structured_sample_array_gives_its_six_axes_read_in_place():
    rng = np.random.default_rng(12)
    samples = np.zeros(20_000, dtype=gyrovane.SAMPLE_DTYPE)
    for i, name in enumerate(("gyrox", "gyroy", "gyroz", "accelx", "accely", "accelz")):
        samples[name] = np.round(rng.standard_normal(len(samples)) * 10 * (i + 1)).astype(np.int16)
    result = gyrovane.allan(samples, 50.0)
    assert result.axes == ("gyrox", "gyroy", "gyroz", "accelx", "accely", "accelz")
    assert result.adev.shape[1] == 6
    plain = gyrovane.allan(samples["gyroz"].astype(np.float64), 50.0)
    np.testing.assert_allclose(result.adev[:, 2], plain.adev, rtol=1e-12)


def test_a_record_too_short_for_a_term_says_why():
    result = gyrovane.allan(np.arange(200, dtype=np.float64) % 7, 10.0)
    assert math.isnan(result.K)
    assert result.why_not[0][2]


@pytest.mark.parametrize(
    "values,rate,taus,error",
    [
        (NINE_POINTS, 0.0, None, ValueError),
        (NINE_POINTS, 1.0, [7], ValueError),
        (np.zeros((2, 2, 2)), 1.0, None, ValueError),
        (np.zeros(5, dtype=[("x", "<f8")]), 1.0, None, ValueError),
    ],
)
def test_what_it_cannot_take_is_refused(values, rate, taus, error):
    with pytest.raises(error):
        gyrovane.allan(values, rate, taus=taus)
