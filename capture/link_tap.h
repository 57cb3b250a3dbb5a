// A link that passes every call to another link and hands what went over it to a sink, as a
// capture's events timed on the host's clock: the bytes read with the time of the read, the bytes
// written, every failed call with its status, the open and the close. A capture file is written
// from these (recording_link.h), and the daemon hands them to the clients that record through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "capture/capture_file.h"
#include "link/link.h"
#include "timing/clock.h"

namespace gyrovane::capture {

class LinkTap final : public link::Link {
 public:
  // Called on the thread that made the call, once it returned; `t_us` is on the clock.
  using Sink = std::function<void(CaptureEvent&&)>;

  // `inner` and `clock` must outlive the tap and its ports.
  LinkTap(link::Link& inner, const Clock& clock, Sink sink);
  ~LinkTap() override;

  link::Status Open(std::string_view serial, std::unique_ptr<link::Port>* port) override;
  std::vector<link::DeviceInfo> ListDevices() override { return inner_.ListDevices(); }
  std::string LastError() const override { return inner_.LastError(); }

  // While off, no event is made or handed on (the times below are still kept): a tap that no
  // one listens to costs a clock reading per call. On from the start.
  void set_enabled(bool enabled);

  // The clock's time at the latest read that returned bytes, and at the latest write.
  std::int64_t last_read_us() const;
  std::int64_t last_write_us() const;

  struct State;  // shared with the ports, which may outlive the link's calls

 private:
  link::Link& inner_;
  std::shared_ptr<State> state_;
};

}  // namespace gyrovane::capture
