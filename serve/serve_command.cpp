// `gyrovane serve`: the sensors' live view in a browser, until Ctrl-C. The command lives here,
// beside the server it runs, and joins the program's command line through the command table.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "profile/sensor_profile.h"
#include "remote/remote_sensor.h"
#include "sensor/failure.h"
#include "serve/listen_address.h"
#include "serve/live_sensor.h"
#include "serve/request_checks.h"
#include "serve/web_server.h"
#include "toolkit/command_table.h"
#include "toolkit/errors.h"
#include "toolkit/live_view_table.h"
#include "toolkit/option_groups.h"
#include "toolkit/signals.h"
#include "toolkit/source_options.h"
#include "toolkit/terminal.h"

namespace gyrovane::serve {

namespace {

using toolkit::CommandError;
using toolkit::PrintLine;

struct ServeOptions {
  toolkit::SourceOptions source;      // its `serial` unused: see serials
  std::vector<std::string> serials;   // empty: the one sensor there is
  toolkit::SettingsOptions settings;  // applied to every sensor after its open
  std::string bind = "127.0.0.1";
  int port = 8080;      // 0: any free port
  std::string profile;  // a sensor profile's file; empty: counts
};

bool Loopback(const std::string& address) {
  return address == "127.0.0.1" || address == "localhost" || address == "::1";
}

// The sensor `serial` names (empty: the one there is), through the gyrovane daemon that owns it
// unless the options keep it here, as every command that opens a sensor does.
std::unique_ptr<LiveSensor> LiveSensorFor(const ServeOptions& options, const std::string& serial) {
  toolkit::SourceOptions source = options.source;
  source.serial = serial;
  if (toolkit::DaemonMayServe(source)) {
    if (auto held = remote::RemoteSensor::HeldHere(serial, source.simulate)) {
      if (source.direct) toolkit::ThrowHeldByDaemon(held->serial(), held->socket().string());
      PrintLine(fmt::format("{}: through the gyrovane daemon at {}", held->serial(),
                            held->socket().string()));
      return std::make_unique<LiveSensor>(std::move(held));
    }
  }
  return std::make_unique<LiveSensor>(toolkit::SpecOf(source));
}

// The live view's server on its own thread, from its making to its end: the token made, the port
// taken (throws CommandError when it cannot be) and the pages' addresses printed.
class Serving {
 public:
  Serving(const std::vector<std::unique_ptr<LiveSensor>>& sensors, const std::string& bind,
          int port, std::shared_ptr<const profile::Profile> units) {
    std::vector<LiveSensor*> watched;
    for (const auto& s : sensors) watched.push_back(s.get());
    ServerOptions server_options;
    server_options.bind = bind;
    server_options.port = port;
    server_options.token = NewToken();
    server_options.profile = std::move(units);
    server_.emplace(watched, server_options);
    if (!server_->Bind()) {
      throw CommandError(toolkit::kExitFailed, RefusalWords(server_->refusal(), bind, port));
    }
    if (!Loopback(bind)) {
      PrintLine(
          fmt::format("warning: listening on {}: other machines can reach the page; the "
                      "token in its address is all that keeps them from the sensor",
                      bind));
    }
    // On all of this machine's addresses, the page's address as other machines reach it: each
    // of the machine's addresses, one a line.
    for (const std::string& host : ReachableHosts(bind)) {
      std::fputs(
          fmt::format("http://{}:{}/?token={}\n", host, server_->port(), server_options.token)
              .c_str(),
          stdout);
    }
    std::fflush(stdout);
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~Serving() {
    server_->Stop();
    thread_.join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  std::optional<WebServer> server_;
  std::thread thread_;
};

int RunServe(const ServeOptions& options) {
  // Read before any sensor is opened: a profile at fault is the command line's.
  std::shared_ptr<const profile::Profile> units;
  if (!options.profile.empty()) {
    try {
      units = std::make_shared<const profile::Profile>(profile::ReadProfile(options.profile));
    } catch (const profile::ProfileError& e) {
      throw CommandError(toolkit::kExitUsage, e.what());
    }
  }
  std::vector<std::string> serials = options.serials;
  if (serials.empty()) serials.emplace_back();
  std::vector<std::unique_ptr<LiveSensor>> sensors;
  try {
    for (const std::string& serial : serials) {
      sensors.push_back(LiveSensorFor(options, serial));
      LiveSensor& s = *sensors.back();
      s.Open();
      const auto& set = options.settings;
      if (set.gain || set.filter || set.rate) s.Set(set.gain, set.filter, set.rate);
      const sensor::SensorInfo info = s.status().info;
      if (info.simulated) {
        PrintLine(fmt::format("{}: simulated sensor, its data is not real", info.serial));
      }
    }
  } catch (const sensor::Failure& e) {
    toolkit::ThrowAsCommandError(e);
  } catch (const std::invalid_argument& e) {
    throw CommandError(toolkit::kExitUsage, e.what());
  }

  // Ctrl-C while a sensor was being opened.
  if (toolkit::Interrupted()) return toolkit::kExitInterrupted;

  {
    Serving serving(sensors, options.bind, options.port, units);
    PrintLine("serving the live view; Ctrl-C ends it");
    while (!toolkit::Interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  sensors.clear();  // each closes its sensor, a stream through the delayed close
  return toolkit::kExitOk;
}

// The view of every sensor of a daemon, served from the daemon's process: each watched through
// its socket, as `gyrovane serve` watches a sensor a daemon owns.
class DaemonView final : public toolkit::LiveView {
 public:
  explicit DaemonView(const toolkit::LiveViewRequest& request) {
    std::unique_ptr<remote::DaemonClient> lister = remote::DaemonClient::Connect(request.socket);
    if (!lister) {
      throw CommandError(toolkit::kExitFailed,
                         "the live view cannot reach the daemon at " + request.socket.string());
    }
    try {
      for (const remote::DaemonSensor& listed : lister->Devices()) {
        auto client = remote::DaemonClient::Connect(request.socket);
        if (!client) continue;
        sensors_.push_back(std::make_unique<LiveSensor>(
            std::make_unique<remote::RemoteSensor>(std::move(client), listed.serial)));
        OpenWhenReady(*sensors_.back());
      }
    } catch (const sensor::Failure& e) {
      toolkit::ThrowAsCommandError(e);
    }
    serving_.emplace(sensors_, request.bind, request.port, nullptr);
  }
  ~DaemonView() override {
    serving_.reset();
    sensors_.clear();
  }

 private:
  // The daemon may still be opening the sensor: its settings come once it has, and the page
  // shows the sensor meanwhile without them.
  static void OpenWhenReady(LiveSensor& sensor) {
    const auto until = std::chrono::steady_clock::now() + kOpenWait;
    for (;;) {
      try {
        sensor.Open();
        return;
      } catch (const sensor::Failure& e) {
        if (e.kind() != sensor::FailureKind::Timeout || std::chrono::steady_clock::now() >= until) {
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  static constexpr std::chrono::seconds kOpenWait{10};

  std::vector<std::unique_ptr<LiveSensor>> sensors_;
  std::optional<Serving> serving_;
};

std::unique_ptr<toolkit::LiveView> ServeDaemonView(const toolkit::LiveViewRequest& request) {
  return std::make_unique<DaemonView>(request);
}

const toolkit::LiveViewRegistration kDaemonView(ServeDaemonView);

// The options as typed, kept as long as the parser that fills them.
struct ServeCommand {
  ServeOptions options;
  toolkit::SettingTexts settings;
  std::string port;
};

void AddServeCommand(toolkit::CommandBuilder& builder) {
  auto command = std::make_shared<ServeCommand>();
  CLI::App* serve = builder.Add(
      "serve",
      "show the sensors live in a browser: plot, state, settings, start, stop; until Ctrl-C",
      {"gyrovane serve --simulate", "gyrovane serve A1B2C3D4 E5F6A7B8 --port 8081",
       "gyrovane serve --profile sensor.toml"},
      std::string(toolkit::kCodesOk) + toolkit::kCodesFailed + toolkit::kCodesUsage +
          toolkit::kCodesInterrupted,
      [command] {
        command->options.settings = toolkit::SettingsOf(command->settings);
        if (!command->port.empty()) command->options.port = toolkit::Port(command->port);
        return RunServe(command->options);
      });
  serve
      ->add_option("SERIAL", command->options.serials,
                   "USB serial numbers of the sensors (default: the only one plugged in)")
      ->type_name("");
  toolkit::AddSettingOptions(serve, command->settings);
  serve
      ->add_option("--bind", command->options.bind,
                   "the address to listen on (default: 127.0.0.1, this machine only; any other "
                   "lets other machines reach the page, and 0.0.0.0 prints the page's address "
                   "for each of this machine's)")
      ->type_name("ADDRESS");
  // Checked after the parse, as every value is, so that the help names the value and no parser
  // type or range: PORT, not PORT:INT in [0 - 65535].
  serve
      ->add_option("--port", command->port,
                   "the port to listen on (default: 8080; 0: any free one); one that another "
                   "program holds is refused")
      ->type_name("PORT");
  serve
      ->add_option("--profile", command->options.profile,
                   "a sensor profile (profile/PROFILE_FORMAT.md): the page plots the values in "
                   "its units (rad/s, m/s^2, degC... as it says) and names it; without one, in "
                   "counts")
      ->type_name("FILE");
  toolkit::AddSourceOptions(serve, command->options.source, builder.verbosity(), true);
  toolkit::AddDirectOption(serve, command->options.source);
}

const toolkit::CommandRegistration kServe("serve", AddServeCommand);

}  // namespace

}  // namespace gyrovane::serve
