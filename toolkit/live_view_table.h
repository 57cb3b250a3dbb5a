// The live view of a daemon's sensors, served from the daemon's own process (`gyrovane daemon
// --http`). The live view's folder registers its maker here from a static object, as it
// registers its command, and the daemon's command asks for it: neither folder includes the
// other, and a program without the live view has none to offer.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace gyrovane::toolkit {

struct LiveViewRequest {
  std::filesystem::path socket;  // the daemon's, through which the view watches its sensors
  std::string bind = "127.0.0.1";
  int port = 8080;  // 0: any free port
};

// A live view being served; it stops when destroyed.
class LiveView {
 public:
  virtual ~LiveView() = default;
};

// Serves the view of every sensor the daemon at `request.socket` owns, that daemon already
// answering on another thread; the pages' addresses are printed. Throws CommandError when the
// port cannot be had.
using LiveViewMaker = std::unique_ptr<LiveView> (*)(const LiveViewRequest& request);

struct LiveViewRegistration {
  explicit LiveViewRegistration(LiveViewMaker maker);
};

// The registered maker; null in a program without the live view.
LiveViewMaker RegisteredLiveView();

}  // namespace gyrovane::toolkit
