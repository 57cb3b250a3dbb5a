/*
 * Gives Python sensor profiles read by the C++ library, and the conversion of sample rows through
 * them. A profile read from a path becomes a shared object; its conversion checks the input and
 * output layouts, then copies each row and writes the physical values right behind it. A
 * translator registered beside them carries a profile's refusal over to the package's own
 * exception class.
 */
#include "python/src/profile_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "profile/sensor_profile.h"
#include "python/src/sample_row.h"
#include "sensor/file_metadata.h"

namespace py = pybind11;

namespace gyrovane::python {
namespace {

records::Sample SampleOf(const SampleRow& row) {
  return {row.values[0], row.values[1], row.values[2], row.values[3],
          row.values[4], row.values[5], row.values[6]};
}

// The rows, each followed by its physical values as float64, in `dtype`: the sample layout
// and then one field per physical column, packed.
py::array AddPhysical(const profile::Profile& p, const py::array& rows, const py::object& dtype) {
  const py::dtype out_type = py::dtype::from_args(dtype);
  const std::size_t columns = profile::PhysicalColumns(p).size();
  const auto row_bytes = static_cast<std::size_t>(out_type.itemsize());
  // The loop below steps by raw byte offsets, so rows must lie end to end: a stepped slice such as
  // rows[::2] is refused. Only the item size is compared, not the field names.
  if (rows.ndim() != 1 || rows.itemsize() != static_cast<py::ssize_t>(sizeof(SampleRow)) ||
      !(rows.flags() & py::array::c_style)) {
    throw std::invalid_argument("rows must be a contiguous 1-D array of SAMPLE_DTYPE");
  }
  // With 7 physical columns the dtype must be 38 + 7 * 8 = 94 bytes; padding would change that
  // sum.
  if (row_bytes != sizeof(SampleRow) + columns * sizeof(double)) {
    throw std::invalid_argument("the dtype does not hold the profile's physical columns");
  }
  const auto n = static_cast<std::size_t>(rows.shape(0));
  py::array out(out_type, std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
  const auto* in = static_cast<const char*>(rows.data());
  auto* to = static_cast<char*>(out.mutable_data());
  {
    // From here on only raw pointers and the C++ profile are used, no Python objects, so the
    // interpreter's lock can go.
    py::gil_scoped_release release;
    double values[profile::kMaxPhysicalColumns];
    for (std::size_t i = 0; i < n; ++i) {
      SampleRow row;
      // Goes through a local copy because rows 38 bytes apart do not keep their 8-byte fields
      // aligned.
      std::memcpy(&row, in + i * sizeof(SampleRow), sizeof row);
      char* place = to + i * row_bytes;
      std::memcpy(place, &row, sizeof row);
      profile::PhysicalValues(p, SampleOf(row), values);
      std::memcpy(place + sizeof row, values, columns * sizeof(double));
    }
  }
  return out;
}

}  // namespace

void AddProfiles(py::module_& m) {
  // pybind11 tries the translator registered last first. Exceptions of other types leave this
  // lambda uncaught and so pass on to the translators registered earlier.
  py::register_exception_translator([](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const profile::ProfileError& error) {
      py::object cls = py::module_::import("gyrovane._errors").attr("ProfileError");
      // A line number of 0 or less reaches Python as None, as does an empty key.
      py::object line = error.line() > 0 ? py::object(py::int_(error.line())) : py::none();
      py::object key = error.key().empty() ? py::none() : py::object(py::str(error.key()));
      py::object raised = cls(py::str(error.what()), line, key);
      PyErr_SetObject(cls.ptr(), raised.ptr());
    }
  });

  py::class_<profile::Profile, std::shared_ptr<profile::Profile>>(m, "Profile")
      .def_property_readonly("name", [](const profile::Profile& p) { return p.name; })
      .def_property_readonly("columns",
                             [](const profile::Profile& p) {
                               std::vector<std::pair<std::string, std::string>> out;
                               for (const profile::PhysicalColumn& c : profile::PhysicalColumns(p))
                                 out.emplace_back(c.name, profile::UnitName(c.unit));
                               return out;
                             })
      .def_property_readonly("units_words",
                             [](const profile::Profile& p) {
                               sensor::FileMetadata meta;
                               meta.profile = profile::ProfileWords(p);
                               return sensor::UnitsWords(meta);
                             })
      .def("add_physical", &AddPhysical, py::arg("rows"), py::arg("dtype"));

  m.def(
      "read_profile",
      [](const std::string& path) {
        return std::make_shared<profile::Profile>(profile::ReadProfile(path));
      },
      py::arg("path"));
  // Default metadata carries no profile, so this text is worked out once, at import.
  m.attr("COUNTS_WORDS") = sensor::UnitsWords(sensor::FileMetadata{});
}

}  // namespace gyrovane::python
