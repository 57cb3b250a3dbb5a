// Sensor profiles for the Python package: a profile read with the C++ library, so that the
// package converts counts to physical units by the same code as every other host, and its
// refusals raised as gyrovane.ProfileError with their line and key.
#pragma once

#include <pybind11/pybind11.h>

namespace gyrovane::python {

// Adds `read_profile(path)`, the class `Profile` it returns (its name, columns and words, and
// `add_physical(rows, dtype)`: sample rows with their physical values after the counts) and
// `COUNTS_WORDS`, what the values are without a profile.
void AddProfiles(pybind11::module_& m);

}  // namespace gyrovane::python
