/*
 * Opens the sensors asked for, serves them through a web server on a thread of its own, and waits
 * for Ctrl-C. The page's addresses go to stdout once the server is bound. The end runs in a fixed
 * order: stop the server, join its thread, then close the sensors it was using.
 */
#include "cli/serve.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "cli/errors.h"
#include "cli/signals.h"
#include "cli/source_options.h"
#include "cli/terminal.h"
#include "sensor/backends.h"
#include "sensor/failure.h"
#include "serve/listen_address.h"
#include "serve/live_sensor.h"
#include "serve/request_checks.h"
#include "serve/web_server.h"
#include "sim/simulated_sensor.h"

namespace gyrovane::cli {

namespace {

bool Loopback(const std::string& address) {
  return address == "127.0.0.1" || address == "localhost" || address == "::1";
}

sensor::SourceSpec SpecFor(const ServeOptions& options, const std::string& serial) {
  SourceOptions source = options.source;
  source.serial = serial;
  return SpecOf(source);
}

}  // namespace

int RunServe(const ServeOptions& options) {
  std::vector<std::string> serials = options.serials;
  // One empty serial makes the loop run once, for the one sensor there is.
  if (serials.empty()) serials.emplace_back();
  std::vector<std::unique_ptr<serve::LiveSensor>> sensors;
  try {
    for (const std::string& serial : serials) {
      // Owned by the vector before Open() runs, so if a later sensor fails, those already opened
      // are destroyed as the exception leaves the function.
      sensors.push_back(std::make_unique<serve::LiveSensor>(SpecFor(options, serial)));
      serve::LiveSensor& s = *sensors.back();
      s.Open();
      const auto& set = options.settings;
      if (set.gain || set.filter || set.rate) s.Set(set.gain, set.filter, set.rate);
      const sensor::SensorInfo info = s.status().info;
      if (info.simulated) {
        PrintLine(fmt::format("{}: simulated sensor, its data is not real", info.serial));
      }
    }
  } catch (const sensor::Failure& e) {
    ThrowAsCommandError(e);
  } catch (const std::invalid_argument& e) {
    throw CommandError(kExitUsage, e.what());
  }

  // Ctrl-C while a sensor was being opened.
  if (Interrupted()) return kExitInterrupted;

  // Plain pointers: `sensors` keeps ownership and must stay unchanged while the server runs.
  std::vector<serve::LiveSensor*> watched;
  for (const auto& s : sensors) watched.push_back(s.get());
  serve::ServerOptions server_options;
  server_options.bind = options.bind;
  server_options.port = options.port;
  server_options.token = serve::NewToken();
  serve::WebServer server(watched, server_options);
  // Bound before the thread starts, so a refusal can still end the command from here and the port
  // is known for the lines below.
  if (!server.Bind()) {
    throw CommandError(kExitFailed,
                       serve::RefusalWords(server.refusal(), options.bind, options.port));
  }
  if (!Loopback(options.bind)) {
    PrintLine(
        fmt::format("warning: listening on {}: other machines can reach the page; the "
                    "token in its address is all that keeps them from the sensor",
                    options.bind));
  }
  // On all of this machine's addresses, the page's address as other machines reach it: each
  // of the machine's addresses, one a line.
  for (const std::string& host : serve::ReachableHosts(options.bind)) {
    std::fputs(
        fmt::format("http://{}:{}/?token={}\n", host, server.port(), server_options.token).c_str(),
        stdout);
  }
  // Stdout to a pipe is buffered in full, so without this a program waiting for the address would
  // not see it while the server runs.
  std::fflush(stdout);
  PrintLine("serving the live view; Ctrl-C ends it");

  std::thread serving([&server] { server.Run(); });
  while (!Interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Run() has to return before join() can, and a thread still joinable when destroyed would
  // terminate the program.
  server.Stop();
  serving.join();
  sensors.clear();  // each closes its sensor, a stream through the delayed close
  return kExitOk;
}

}  // namespace gyrovane::cli
