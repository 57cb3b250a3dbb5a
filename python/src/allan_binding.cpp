/*
 * Makes the overlapping Allan deviation callable from Python as allan_deviation. AddAllan
 * registers a function that describes each NumPy column in place, computes curves and noise terms
 * with the interpreter lock released, and then builds one dict per curve.
 */
#include "python/src/allan_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/allan.h"

namespace py = pybind11;

namespace gyrovane::python {
namespace {

// Copies no samples: the Column points into the array's buffer, so the array must outlive it. The
// stride is in bytes and may exceed the value's size; an int16 field in 16-byte records has size 2
// and stride 16.
analysis::Column ColumnOf(const py::array& a) {
  if (a.ndim() != 1) throw std::invalid_argument("each column must be 1-D");
  analysis::Column c;
  c.data = a.data();
  c.count = static_cast<std::size_t>(a.shape(0));
  c.stride = a.strides(0);
  // By kind and size: a field of a structured array has a dtype of its own, equal to the
  // plain type's but not the same object. Foreign byte order is converted by the Python layer.
  const py::dtype d = a.dtype();
  if (d.byteorder() == '>')
    throw std::invalid_argument("a column must be in the machine's byte order");
  const char kind = d.kind();
  const auto size = d.itemsize();
  // Kind 'i' is signed integers only, so unsigned columns of the same size are refused below.
  if (kind == 'i' && size == 2) {
    c.type = analysis::ValueType::kInt16;
  } else if (kind == 'i' && size == 4) {
    c.type = analysis::ValueType::kInt32;
  } else if (kind == 'f' && size == 4) {
    c.type = analysis::ValueType::kFloat;
  } else if (kind == 'f' && size == 8) {
    c.type = analysis::ValueType::kDouble;
  } else {
    throw std::invalid_argument("a column must hold int16, int32, float32 or float64 values, not " +
                                std::string(py::str(static_cast<py::handle>(d))));
  }
  return c;
}

// Without a base object, array_t copies the values, so the vector may be destroyed afterwards.
py::array_t<double> ToArray(const std::vector<double>& v) {
  return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// NaN marks a term that could not be read; its why_not goes out beside it.
double ValueOr(const analysis::NoiseTerm& t) {
  return t.value ? *t.value : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

void AddAllan(py::module_& m) {
  m.def(
      "allan_deviation",
      [](const std::vector<py::array>& arrays, double rate, std::optional<std::vector<double>> taus,
         double confidence) {
        std::vector<analysis::Column> columns;
        // `arrays` holds a reference to each array until the call returns, which keeps these
        // pointers valid while the lock is released.
        for (const py::array& a : arrays) columns.push_back(ColumnOf(a));
        analysis::AllanOptions options;
        if (taus) options.taus = *taus;
        options.confidence = confidence;
        std::vector<analysis::AllanCurve> curves;
        std::vector<analysis::NoiseTerms> terms;
        {
          // No Python object may be touched in this block. Its end takes the lock back, also when
          // an exception leaves it, before the list is built.
          py::gil_scoped_release release;
          curves = analysis::OverlappingAllanDeviation(columns, rate, options);
          // One entry per curve, in the same order, as the loop below uses one index for both.
          for (const analysis::AllanCurve& c : curves) terms.push_back(analysis::ReadNoiseTerms(c));
        }
        py::list out;
        for (std::size_t i = 0; i < curves.size(); ++i) {
          const analysis::NoiseTerms& t = terms[i];
          py::dict d;
          d["tau"] = ToArray(curves[i].tau);
          d["adev"] = ToArray(curves[i].adev);
          d["adev_low"] = ToArray(curves[i].adev_low);
          d["adev_high"] = ToArray(curves[i].adev_high);
          d["N"] = ValueOr(t.N);
          d["B"] = ValueOr(t.B);
          // Follows B: both are NaN or neither is replaced, so a tau never appears for a missing
          // B.
          d["tau_B"] = t.B.value ? t.B.tau : std::numeric_limits<double>::quiet_NaN();
          d["K"] = ValueOr(t.K);
          d["why_not"] = py::make_tuple(t.N.why_not, t.B.why_not, t.K.why_not);
          out.append(d);
        }
        return out;
      },
      py::arg("columns"), py::arg("rate"), py::arg("taus") = py::none(),
      py::arg("confidence") = 0.683,
      "The overlapping Allan deviation of each column and its noise terms; see gyrovane.allan.");
}

}  // namespace gyrovane::python
