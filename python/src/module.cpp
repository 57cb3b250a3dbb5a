// The extension module gyrovane._gyrovane: the sensor thread, the listing and the file readers,
// for the pure-Python layer in gyrovane/ to wrap. Every call that waits releases the
// interpreter's lock; waits for samples come back every 50 ms to let Ctrl-C through.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "control/protocol.h"
#include "python/src/allan_binding.h"
#include "python/src/file_readers.h"
#include "python/src/fleet_pull.h"
#include "python/src/profile_binding.h"
#include "python/src/sample_row.h"
#include "python/src/sensor_words.h"
#include "remote/remote_sensor.h"
#include "sensor/backends.h"
#include "sensor/failure.h"
#include "sensor/file_metadata.h"
#include "sensor/runner.h"
#include "sensor/source.h"

namespace py = pybind11;

namespace gyrovane::python {
namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(50);

py::object SampleDtype() {
  return py::module_::import("gyrovane._samples").attr("SAMPLE_DTYPE");
}

py::array ToArray(const SampleRow* rows, std::size_t n) {
  py::array out(py::dtype::from_args(SampleDtype()),
                std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
  if (n > 0) std::memcpy(out.mutable_data(), rows, n * sizeof(SampleRow));
  return out;
}

// Millions of rows written once each, in order: in 4 KiB pages, each page's first write is a
// fault of its own, and those faults cost more than the replay that fills the rows. Where the
// system gives large pages on request, ask for them (as NumPy does for its large arrays).
void PreferLargePages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::size_t kWorthIt = std::size_t{4} << 20;
  if (bytes < kWorthIt) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kPage - 1);
  // Only a hint: without large pages the rows work as before.
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// Rows in memory of its own, handed to NumPy without a copy at the end.
class MallocSink final : public RowSink {
 public:
  MallocSink() = default;
  ~MallocSink() override { std::free(rows_); }
  MallocSink(const MallocSink&) = delete;
  MallocSink& operator=(const MallocSink&) = delete;

  SampleRow* Reserve(std::size_t rows) override {
    const std::size_t bytes = std::max<std::size_t>(rows, 1) * sizeof(SampleRow);
    void* grown = std::realloc(rows_, bytes);
    if (grown == nullptr) throw std::bad_alloc();
    rows_ = static_cast<SampleRow*>(grown);
    // A first reservation this large holds all the rows at once (a capture's size bounds its
    // records). Rows that grow by steps as a CSV is read keep small pages: measured, large
    // ones made that slower, each step's new pages assembled anew.
    if (first_) PreferLargePages(grown, bytes);
    first_ = false;
    return rows_;
  }

  // The first `count` rows as an array that owns their memory.
  py::array Release(std::size_t count) {
    if (void* shrunk = std::realloc(rows_, std::max<std::size_t>(count, 1) * sizeof(SampleRow))) {
      rows_ = static_cast<SampleRow*>(shrunk);
    }
    SampleRow* rows = rows_;
    rows_ = nullptr;
    py::capsule owner(rows, [](void* p) { std::free(p); });
    return py::array(py::dtype::from_args(SampleDtype()),
                     std::vector<py::ssize_t>{static_cast<py::ssize_t>(count)},
                     std::vector<py::ssize_t>{static_cast<py::ssize_t>(sizeof(SampleRow))}, rows,
                     owner);
  }

 private:
  SampleRow* rows_ = nullptr;
  bool first_ = true;
};

// The stamped samples of a stream as the package's rows, their times in seconds from the
// stream's start.
py::array RowsOf(const std::vector<sensor::StampedSample>& samples, std::int64_t start_us) {
  std::vector<SampleRow> rows;
  rows.reserve(samples.size());
  for (const sensor::StampedSample& s : samples) {
    SampleRow row = RowOf(s.number, static_cast<double>(s.arrival_us - start_us) / 1e6, s.values);
    row.time_s = static_cast<double>(s.time_us - start_us) / 1e6;
    rows.push_back(row);
  }
  return ToArray(rows.data(), rows.size());
}

py::list GapList(const std::vector<sensor::Gap>& gaps) {
  py::list out;
  for (const sensor::Gap& g : gaps) out.append(py::make_tuple(g.before, g.missing));
  return out;
}

py::dict InfoDict(const sensor::SensorInfo& i) {
  py::list calibration;
  for (const auto& [name, value] : i.calibration) calibration.append(py::make_tuple(name, value));
  py::dict d;
  d["serial"] = i.serial;
  d["backend"] = std::string(link::BackendName(i.backend));
  d["simulated"] = i.simulated;
  d["gain"] = i.gain;
  d["filter"] = i.filter;
  d["rate"] = i.rate;
  d["calibration"] = calibration;
  return d;
}

py::object EndingOf(const std::optional<sensor::Ending>& ending) {
  if (!ending) return py::none();
  return py::make_tuple(
      ErrorClassOf(ending->kind),
      ending->number ? py::object(py::int_(*ending->number)) : py::object(py::none()),
      ending->words);
}

// Takes from a sensor of this process or a daemon's in slices, so that Ctrl-C gets through, until
// there is something to return or `timeout_s` has passed.
py::tuple TakeInSlices(gyrovane::sensor::HostedSensor& d, std::size_t max, std::size_t min,
                       std::optional<double> until_s, std::optional<double> timeout_s) {
  const double until = until_s.value_or(std::numeric_limits<double>::infinity());
  const auto start = std::chrono::steady_clock::now();
  const auto limit = timeout_s ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(*timeout_s))
                               : std::chrono::steady_clock::duration::max();
  for (;;) {
    sensor::Taken taken;
    {
      py::gil_scoped_release release;
      taken = d.Take(max, min, until, kWaitSlice);
    }
    const bool out_of_time = std::chrono::steady_clock::now() - start >= limit;
    std::optional<sensor::Ending> ending = taken.ending;
    // Samples the daemon did not send are lost to this reader, as a full queue's are.
    if (taken.missed > 0 && !ending) {
      ending = sensor::Ending{sensor::FailureKind::Overflow, std::nullopt,
                              std::to_string(taken.missed) +
                                  " samples were not sent by the gyrovane daemon: they were "
                                  "not read in time"};
    }
    if (!taken.samples.empty() || taken.until_reached || ending || taken.idle || out_of_time) {
      return py::make_tuple(RowsOf(taken.samples, taken.start_us), GapList(taken.gaps),
                            taken.until_reached, EndingOf(ending), taken.idle);
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

}  // namespace
}  // namespace gyrovane::python

PYBIND11_MODULE(_gyrovane, m) {
  using namespace gyrovane::python;
  m.doc() = "The compiled part of gyrovane: use the gyrovane package, not this module.";
  m.attr("__version__") = GYROVANE_VERSION_TEXT;
  m.attr("ROW_SIZE") = sizeof(SampleRow);
  // The protocol's names and figures, so the Python layer states none of its own.
  const auto names = [](const gyrovane::protocol::Setting& s) {
    return std::vector<std::string>(s.names.begin(), s.names.end());
  };
  m.attr("GAIN_NAMES") = names(gyrovane::protocol::kGain);
  m.attr("FILTER_NAMES") = names(gyrovane::protocol::kFilter);
  m.attr("RATE_NAMES") = names(gyrovane::protocol::kRate);
  m.attr("RECORDS_PER_SECOND") = std::vector<int>(gyrovane::protocol::kRecordsPerSecond.begin(),
                                                  gyrovane::protocol::kRecordsPerSecond.end());
  m.attr("PARAMETER_LETTERS") =
      std::string{gyrovane::protocol::kParametersP, gyrovane::protocol::kParametersN,
                  gyrovane::protocol::kParametersZ};
  m.attr("PARAMETER_SEPARATORS") = gyrovane::protocol::kParameterSeparators;
  // The backends, from the sensor layer's table: "auto", then each in its table's order.
  std::vector<std::string> backends{
      std::string(gyrovane::link::BackendName(gyrovane::link::Backend::Auto))};
  for (const gyrovane::sensor::BackendInfo& b : gyrovane::sensor::Backends()) {
    backends.emplace_back(gyrovane::link::BackendName(b.backend));
  }
  m.attr("BACKEND_NAMES") = backends;

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const gyrovane::sensor::Failure& f) {
      if (f.kind() == gyrovane::sensor::FailureKind::BadRequest) {
        PyErr_SetString(PyExc_ValueError, f.what());
        return;
      }
      py::object cls = py::module_::import("gyrovane._errors").attr(ErrorClassOf(f.kind()));
      py::object number = f.number() ? py::object(py::int_(*f.number())) : py::object(py::none());
      py::object error = cls(py::str(WordsOf(f)), number);
      PyErr_SetObject(cls.ptr(), error.ptr());
    }
  });

  // What a sensor of this process and a daemon's sensor both offer: the package's Sensor holds
  // either.
  using gyrovane::sensor::HostedSensor;
  py::class_<HostedSensor>(m, "HostedSensor")
      .def("open", &HostedSensor::Open, py::call_guard<py::gil_scoped_release>())
      .def("info",
           [](HostedSensor& d) {
             gyrovane::sensor::SensorInfo i;
             {
               py::gil_scoped_release release;
               i = d.Info();
             }
             return InfoDict(i);
           })
      .def("set", &HostedSensor::Set, py::arg("gain"), py::arg("filter"), py::arg("rate"),
           py::call_guard<py::gil_scoped_release>())
      .def("send_parameters", &HostedSensor::SendParameters,
           py::call_guard<py::gil_scoped_release>())
      .def("start", &HostedSensor::Start, py::call_guard<py::gil_scoped_release>())
      .def("stop", &HostedSensor::Stop, py::call_guard<py::gil_scoped_release>())
      .def("close", &HostedSensor::Close, py::call_guard<py::gil_scoped_release>())
      .def("stream_time", &HostedSensor::StreamTimeS)
      .def("stream_utc_start_us", &HostedSensor::StreamUtcStartUs)
      .def("notices", &HostedSensor::TakeNotices)
      .def_property_readonly("description", &HostedSensor::description)
      .def("take", &TakeInSlices, py::arg("max"), py::arg("min"), py::arg("until_s"),
           py::arg("timeout_s"));

  using gyrovane::sensor::Runner;
  py::class_<Runner, HostedSensor>(m, "Device")
      .def(py::init([](const std::string& serial, const std::string& backend,
                       const std::string& d2xx_library, const std::string& serial_directory,
                       const std::vector<std::string>& faults, bool virtual_time,
                       std::size_t queue_size) {
             const gyrovane::sensor::SourceSpec spec =
                 SpecOf(serial, backend, d2xx_library, serial_directory, faults, virtual_time);
             py::gil_scoped_release release;
             return std::make_unique<Runner>(gyrovane::sensor::OpenSource(spec), queue_size);
           }),
           py::arg("serial"), py::arg("backend"), py::arg("d2xx_library"),
           py::arg("serial_directory"), py::arg("faults"), py::arg("virtual_time"),
           py::arg("queue_size"))
      .def("is_open", &Runner::IsOpen, py::call_guard<py::gil_scoped_release>())
      .def_property_readonly("virtual_time", &Runner::virtual_time)
      .def_property_readonly("queue_size", &Runner::queue_capacity)
      .def_property_readonly("joins_running_stream", [](Runner&) { return false; });

  // A sensor a daemon owns, through the daemon.
  using gyrovane::remote::RemoteSensor;
  py::class_<RemoteSensor, HostedSensor>(m, "DaemonDevice")
      .def("is_open", [](RemoteSensor&) { return true; })
      .def_property_readonly("virtual_time", [](RemoteSensor&) { return false; })
      .def_property_readonly("queue_size", [](RemoteSensor&) { return std::size_t{65536}; })
      .def_property_readonly("joins_running_stream", [](RemoteSensor&) { return true; })
      .def_property_readonly("socket", [](RemoteSensor& d) { return d.socket().string(); });

  // The daemon's sensor `serial` (None: its one real sensor; with simulated, its SIM00001) when a
  // daemon answers and owns it; else None. The socket of a daemon that owns it, for direct
  // opens to name, comes back beside it.
  m.def(
      "daemon_device",
      [](const std::string& serial, bool simulated) -> py::tuple {
        std::unique_ptr<RemoteSensor> device;
        {
          py::gil_scoped_release release;
          device = RemoteSensor::HeldHere(serial, simulated);
        }
        if (!device) return py::make_tuple(py::none(), py::none());
        const std::string socket = device->socket().string();
        return py::make_tuple(py::cast(std::move(device)), socket);
      },
      py::arg("serial"), py::arg("simulated"));

  // The sensors of the daemon that answers, as (serial, state, description, simulated), and
  // its socket; empty without one.
  m.def("daemon_sensors", []() -> py::tuple {
    std::unique_ptr<gyrovane::remote::DaemonClient> client;
    std::vector<gyrovane::remote::DaemonSensor> owned;
    {
      py::gil_scoped_release release;
      client = gyrovane::remote::DaemonClient::ConnectHere();
      if (client) owned = client->Devices();
    }
    py::list out;
    for (const auto& s : owned)
      out.append(py::make_tuple(s.serial, s.state, s.description, s.simulated));
    return py::make_tuple(out,
                          client ? py::object(py::str(client->socket().string())) : py::none());
  });

  m.def("list_sensors", [](const std::string& backend, const std::string& d2xx_library,
                           const std::string& serial_directory) {
    const gyrovane::sensor::SourceSpec spec =
        SpecOf("", backend, d2xx_library, serial_directory, {}, false);
    gyrovane::sensor::Listing listing;
    {
      py::gil_scoped_release release;
      listing = gyrovane::sensor::ListSensors(spec, true);
    }
    py::list sensors;
    for (const gyrovane::sensor::ListedSensor& s : listing.sensors) {
      sensors.append(py::make_tuple(s.serial, std::string(gyrovane::link::BackendName(s.backend)),
                                    s.description, s.in_use));
    }
    return py::make_tuple(sensors, listing.notes);
  });

  m.def(
      "read_capture",
      [](const std::string& path, bool decode_directly) {
        MallocSink sink;
        CaptureSamples result;
        {
          py::gil_scoped_release release;
          result = ReadCaptureSamples(path, sink, decode_directly);
        }
        py::dict meta;
        meta["serial"] = result.serial;
        meta["simulated"] = result.simulated;
        meta["source"] = result.source;
        meta["reads_decoded_directly"] = result.reads_decoded_directly;
        return py::make_tuple(sink.Release(result.count), GapList(result.gaps), result.notices,
                              meta);
      },
      py::arg("path"), py::arg("decode_directly") = true);

  m.def("read_csv", [](const std::string& path) {
    MallocSink sink;
    TextSamples result;
    {
      py::gil_scoped_release release;
      result = ReadSampleCsv(path, sink);
    }
    py::list gaps;
    for (const FileGap& g : result.gaps) gaps.append(py::make_tuple(g.index, g.sample, g.missing));
    return py::make_tuple(sink.Release(result.count), gaps, result.torn);
  });

  // A sensor's samples from a NATS JetStream stream, as `gyrovane pull` reads them.
  m.attr("CAN_PULL") = CanPull();
  m.def(
      "pull",
      [](const std::string& serial, const std::vector<std::string>& servers,
         const std::string& credentials, const std::string& prefix,
         std::optional<std::int64_t> since_utc_us, std::optional<std::uint64_t> session,
         std::optional<std::uint64_t> count) {
        PullRequest request{serial, servers, credentials, prefix, since_utc_us, session, count};
        MallocSink sink;
        PulledSamples result;
        {
          py::gil_scoped_release release;
          result = Pull(request, sink);
        }
        py::list gaps;
        for (const FileGap& g : result.gaps) {
          gaps.append(py::make_tuple(g.index, g.sample, g.missing));
        }
        py::dict meta;
        meta["serial"] = result.serial;
        meta["simulated"] = result.simulated;
        meta["source"] = result.source;
        meta["utc_start_us"] = result.utc_start_us;
        meta["sessions"] = result.sessions;
        meta["gain"] = result.gain;
        meta["filter"] = result.filter;
        meta["rate"] = result.rate;
        return py::make_tuple(sink.Release(result.count), gaps, meta);
      },
      py::arg("serial"), py::arg("servers"), py::arg("credentials"), py::arg("prefix"),
      py::arg("since_utc_us"), py::arg("session"), py::arg("count"));

  // The # lines the command-line host's CSV begins with, without "# ", for a stream of the
  // sensor described: the package's own files say the same of their samples.
  m.def(
      "metadata_lines",
      [](const std::string& serial, const std::string& backend, bool simulated, std::int32_t gain,
         std::int32_t filter, std::int32_t rate,
         const std::vector<std::pair<std::string, std::int32_t>>& calibration,
         std::optional<std::int64_t> utc_start_us) {
        const auto b = gyrovane::sensor::ParseBackend(backend);
        if (!b) throw std::invalid_argument("no backend " + backend);
        gyrovane::sensor::FileMetadata meta;
        meta.serial = serial;
        meta.source = std::string(gyrovane::sensor::InfoOf(*b).what);
        meta.simulated = simulated;
        meta.gain = gain;
        meta.filter = filter;
        meta.rate = rate;
        meta.calibration = calibration;
        meta.utc_start_us = utc_start_us;
        return gyrovane::sensor::MetadataLines(meta, gyrovane::sensor::TimeFormat::Seconds);
      },
      py::arg("serial"), py::arg("backend"), py::arg("simulated"), py::arg("gain"),
      py::arg("filter"), py::arg("rate"), py::arg("calibration"), py::arg("utc_start_us"));

  gyrovane::python::AddAllan(m);
  gyrovane::python::AddProfiles(m);
}
