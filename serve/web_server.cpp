#include "serve/web_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sensor/failure.h"
#include "serve/frame_json.h"
#include "serve/request_checks.h"
#include "serve/web_files.h"
#include "text/escape.h"

namespace gyrovane::serve {

namespace {

// Pages that may watch at once: each holds one of the server's threads while it watches.
constexpr int kMaxWatching = 16;
// Threads for the watching pages, and a few more for the page's files and its commands.
constexpr int kThreads = kMaxWatching + 8;

// How often a page hears the counters while nothing else changes.
constexpr auto kStatusEvery = std::chrono::milliseconds(250);

constexpr char kTokenHeader[] = "X-Gyrovane-Token";
// The parameters that carry the settings, in the order of protocol::kSettings.
constexpr const char* kSettingParams[] = {"gain", "filter", "rate"};
static_assert(std::size(kSettingParams) == protocol::kSettings.size());

void Reply(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& words) {
  Reply(res, status, "{\"error\":" + text::JsonString(words) + "}");
}

// A failure of the sensor, with its kind for a page that acts on it.
void Refuse(httplib::Response& res, const sensor::Failure& failure) {
  Reply(res, 409,
        "{\"error\":" + text::JsonString(failure.what()) + ",\"kind\":" +
            text::JsonString(std::string(sensor::FailureKindName(failure.kind()))) + "}");
}

// A page's stream of frames: where it is in the history, and what it was last told.
struct Watcher {
  LiveSensor* sensor;
  FrameBuilder builder;
  bool first = true;
  std::uint64_t beat = 0;  // the sensor's frame beat last seen
  std::uint64_t last_notice = 0;
  std::uint64_t info_version = 0;
  Glance told_glance;  // what the page was told last
  std::chrono::steady_clock::time_point told;
};

}  // namespace

WebServer::WebServer(std::vector<LiveSensor*> sensors, ServerOptions options)
    : sensors_(std::move(sensors)),
      options_(std::move(options)),
      server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // One request a connection: the library's thread for an idle kept-alive connection polls it
  // about a hundred times a second, and holds one of the pool's threads while it does. A page
  // asks for little once it watches: a command now and then, each on a new connection.
  server_->set_keep_alive_max_count(1);
  // The library's own choice lets a second server share the port (SO_REUSEPORT), and the
  // system then splits the connections between the two at random. Only SO_REUSEADDR, so that a
  // port whose last connections wait out their close is free, and one a program listens on is
  // not.
  server_->set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  Routes();
}

WebServer::~WebServer() {
  Stop();
}

bool WebServer::Bind() {
  bool bound = false;
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.bind);
    bound = port_ > 0;
  } else {
    port_ = options_.port;
    bound = server_->bind_to_port(options_.bind, options_.port);
  }
  refusal_ = BindRefusal::kNone;
  if (!bound) {
    // The library keeps the reason to itself: asked again, the system says it.
    refusal_ = ProbeBind(options_.bind, options_.port);
    if (refusal_ == BindRefusal::kNone) refusal_ = BindRefusal::kPortInUse;
  }
  return bound;
}

void WebServer::Run() {
  server_->listen_after_bind();
}

void WebServer::Stop() {
  // Once: the destructor stops again a server its owner stopped, whose sensors may be gone.
  if (stopping_.exchange(true)) return;
  for (LiveSensor* sensor : sensors_) sensor->WakeWatchers();
  server_->stop();
}

void WebServer::Routes() {
  ServeFiles();
  ServeSensorList();
  ServeFrames();
  ServeCommands();
  ServeCapture();
}

// The page's own files, built into the program.
void WebServer::ServeFiles() {
  for (const WebFile& file : WebFiles()) {
    const std::string path = file.path == "/index.html" ? "/" : std::string(file.path);
    server_->Get(path, [file](const httplib::Request&, httplib::Response& res) {
      const std::string type = std::string(file.type) + "; charset=utf-8";
      res.set_content(file.body.data(), file.body.size(), type.c_str());
      res.set_header("Cache-Control", "no-cache");
    });
  }
}

// Whether a request may touch a sensor: it carries the token, in the header (commands) or as a
// parameter (the stream of frames, which a page cannot give headers).
bool WebServer::Allowed(const httplib::Request& req, httplib::Response& res) const {
  const std::string given = req.has_header(kTokenHeader) ? req.get_header_value(kTokenHeader)
                                                         : req.get_param_value("token");
  if (TokenMatches(options_.token, given)) return true;
  Refuse(res, 403, "this request needs the token from the address gyrovane serve printed");
  return false;
}

// The sensor a request names (`sensor`, from 0), or null after refusing it.
LiveSensor* WebServer::SensorOf(const httplib::Request& req, httplib::Response& res) const {
  const std::string text = req.has_param("sensor") ? req.get_param_value("sensor") : "0";
  std::size_t index = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, index);
  if (text.empty() || stop != end || ec != std::errc() || index >= sensors_.size()) {
    Refuse(res, 400,
           "sensor " + text + ": not a sensor; use 0 to " + std::to_string(sensors_.size() - 1));
    return nullptr;
  }
  return sensors_[index];
}

// The sensors' status and settings, with the settings' names for the page's selectors.
void WebServer::ServeSensorList() {
  server_->Get("/api/sensors", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Allowed(req, res)) return;
    // The settings' names from the protocol's table, for the page's selectors.
    std::string out = "{\"choices\":{";
    for (std::size_t i = 0; i < protocol::kSettings.size(); ++i) {
      out += std::string(i ? "," : "") + "\"" + kSettingParams[i] + "\":[";
      const auto& names = protocol::kSettings[i]->names;
      // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
      // "," + std::string&&, and warnings are errors.
      for (std::size_t n = 0; n < names.size(); ++n) {
        if (n) out += ',';
        out += text::JsonString(names[n]);
      }
      out += "]";
    }
    out += "},\"profile\":" + ProfileJson(options_.profile.get()) + ",\"sensors\":[";
    for (std::size_t i = 0; i < sensors_.size(); ++i) {
      if (i) out += ',';
      out += StatusJson(sensors_[i]->status(), {}, true);
    }
    Reply(res, 200, out + "]}");
  });
}

// A page's stream of frames (Server-Sent Events): the samples since the last frame, and the
// status when it changed or is due.
void WebServer::ServeFrames() {
  server_->Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Allowed(req, res)) return;
    LiveSensor* sensor = SensorOf(req, res);
    if (sensor == nullptr) return;
    const Checked<View> view =
        CheckView(req.get_param_value("width"), req.get_param_value("window"));
    if (!view.value) return Refuse(res, 400, view.error);
    if (++watching_ > kMaxWatching) {
      --watching_;
      return Refuse(res, 503, "too many pages are watching; close one");
    }
    auto watcher = std::make_shared<Watcher>(
        Watcher{sensor, FrameBuilder(*view.value, options_.profile), true, 0, 0, 0, Glance{}, {}});
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, watcher](std::size_t, httplib::DataSink& sink) {
          if (stopping_) return false;
          // The first frame at once; then each at the sensor's frame beat, or at the latest when
          // the counters are due, as a sensor that does not tick gives no beat. A page that took
          // longer than a beat to read the last frame gets the next one at once, and no burst of
          // frames after it.
          if (!watcher->first) {
            watcher->beat = watcher->sensor->WaitForFrame(
                watcher->beat, std::chrono::steady_clock::now() + kStatusEvery);
          }
          watcher->first = false;
          if (stopping_) return false;
          const auto now = std::chrono::steady_clock::now();
          const auto frame = watcher->sensor->WithHistory(
              [&](const History& h) { return watcher->builder.Next(h); });
          // The counters a few times a second; what the face shows and what was said, at once.
          const Glance glance = watcher->sensor->glance();
          const bool tell = glance != watcher->told_glance || now - watcher->told >= kStatusEvery;
          if (!frame && !tell) return true;
          std::string message = "data: {\"frame\":" + (frame ? FrameJson(*frame) : "null");
          if (tell) {
            const Status status = watcher->sensor->status();
            const std::vector<Notice> notices = watcher->sensor->NoticesAfter(watcher->last_notice);
            if (!notices.empty()) watcher->last_notice = notices.back().number;
            const bool with_info = status.info_version != watcher->info_version;
            watcher->info_version = status.info_version;
            message += ",\"status\":" + StatusJson(status, notices, with_info);
            watcher->told_glance = glance;
            watcher->told = now;
          }
          message += "}\n\n";
          return sink.write(message.data(), message.size());
        },
        [this](bool) { --watching_; });
  });
}

// Commands: each waits for the sensor's thread, then says what it did or why not.
void WebServer::ServeCommands() {
  const auto command = [this](const char* path, auto run) {
    server_->Post(path, [this, run](const httplib::Request& req, httplib::Response& res) {
      if (!Allowed(req, res)) return;
      LiveSensor* sensor = SensorOf(req, res);
      if (sensor == nullptr) return;
      try {
        const std::string error = run(*sensor, req);
        if (!error.empty()) return Refuse(res, 400, error);
        Reply(res, 200, StatusJson(sensor->status(), {}, true));
      } catch (const sensor::Failure& e) {
        Refuse(res, e);
      } catch (const std::invalid_argument& e) {
        Refuse(res, 400, e.what());
      }
    });
  };
  command("/api/start", [](LiveSensor& s, const httplib::Request&) {
    s.Start();
    return std::string();
  });
  command("/api/stop", [](LiveSensor& s, const httplib::Request&) {
    s.Stop();
    return std::string();
  });
  command("/api/record", [](LiveSensor& s, const httplib::Request&) {
    s.StartCapture();
    return std::string();
  });
  command("/api/record/stop", [](LiveSensor& s, const httplib::Request&) {
    s.StopCapture();
    return std::string();
  });

  command("/api/set", [](LiveSensor& s, const httplib::Request& req) {
    std::optional<std::int32_t> values[3];
    bool any = false;
    for (std::size_t i = 0; i < 3; ++i) {
      if (!req.has_param(kSettingParams[i])) continue;
      const Checked<std::int32_t> v =
          CheckSetting(*protocol::kSettings[i], req.get_param_value(kSettingParams[i]));
      if (!v.value) return v.error;
      values[i] = v.value;
      any = true;
    }
    if (!any) return std::string("nothing to set: give gain, filter or rate");
    s.Set(values[0], values[1], values[2]);
    return std::string();
  });
}

// The last capture, as a file to keep; read from disk as the connection takes it.
void WebServer::ServeCapture() {
  server_->Get("/capture", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Allowed(req, res)) return;
    LiveSensor* sensor = SensorOf(req, res);
    if (sensor == nullptr) return;
    const Status status = sensor->status();
    if (status.recording || status.capture_name.empty()) {
      return Refuse(res, 404, "no capture to download: record one first, and stop it");
    }
    auto file = std::make_shared<std::ifstream>(status.capture_path, std::ios::binary);
    if (!*file) return Refuse(res, 404, "the capture " + status.capture_name + " is gone");
    res.set_header("Content-Disposition", "attachment; filename=\"" + status.capture_name + "\"");
    res.set_content_provider(
        static_cast<std::size_t>(status.capture_bytes), "application/octet-stream",
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::vector<char> chunk(std::min<std::size_t>(length, 64 * 1024));
          file->seekg(static_cast<std::streamoff>(offset));
          file->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
          const auto got = static_cast<std::size_t>(file->gcount());
          return got > 0 && sink.write(chunk.data(), got);
        });
  });
}

}  // namespace gyrovane::serve
