// The Allan deviation for the Python package: columns of NumPy arrays of any stride (a field of
// a structured sample array, a column of a 2-D array) read in place, without a copy.
#pragma once

#include <pybind11/pybind11.h>

namespace gyrovane::python {

// Adds `allan_deviation(columns, rate, taus, confidence)` to the module: a list of 1-D arrays
// (int16, int32, float32 or float64) in, a dict of arrays and term lists out.
void AddAllan(pybind11::module_& m);

}  // namespace gyrovane::python
