// The live view's HTTP server: the page, its files, a stream of frames for each page that
// watches (Server-Sent Events), and the commands that change a sensor, which must carry the
// token printed in the page's address.
//
// Built on cpp-httplib from Debian's packages: one header and a small library, plain threads
// and blocking sockets, and a chunked response that a callback feeds, which is all that
// Server-Sent Events need. A page's frames are written by the thread that serves its
// connection, built from the shared history at the moment it can take one, so a slow page
// blocks only its own thread, gets fewer and larger frames, and holds no queue of its own.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "serve/listen_address.h"
#include "serve/live_sensor.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace gyrovane::serve {

struct ServerOptions {
  std::string bind = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::string token;
  // The sensors' values are plotted in this profile's units; null: in counts.
  std::shared_ptr<const profile::Profile> profile;
};

class WebServer {
 public:
  WebServer(std::vector<LiveSensor*> sensors, ServerOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Takes the address and port for this server alone; false when they cannot be had, and
  // refusal() says why.
  bool Bind();
  BindRefusal refusal() const { return refusal_; }
  int port() const { return port_; }
  // Serves until Stop, from any thread.
  void Run();
  void Stop();

 private:
  void Routes();
  void ServeFiles();
  void ServeSensorList();
  void ServeFrames();
  void ServeCommands();
  void ServeCapture();
  bool Allowed(const httplib::Request& req, httplib::Response& res) const;
  LiveSensor* SensorOf(const httplib::Request& req, httplib::Response& res) const;

  std::vector<LiveSensor*> sensors_;
  ServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  BindRefusal refusal_ = BindRefusal::kNone;
  std::atomic<bool> stopping_{false};
  std::atomic<int> watching_{0};
};

}  // namespace gyrovane::serve
