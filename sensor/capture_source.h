// Sources on a capture's time line: another source's sensor behind a recording link, and a
// capture played back. A replay is stamped with the times the recording host read its bytes, so
// the stream, the replay of its capture and a reader of the capture give the same rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/recording_link.h"
#include "capture/replay_link.h"
#include "sensor/source.h"

namespace gyrovane {
class Gyrovane;
}

namespace gyrovane::sensor {

// Another source's sensor and clock behind a recording link, stamping samples on the capture's
// time line as a replay of it will.
class RecordedSource final : public Source {
 public:
  RecordedSource(Source& inner, capture::RecordingLink& link) : inner_(inner), link_(link) {}
  link::Link& link() override { return link_; }
  Clock& clock() override { return inner_.clock(); }
  std::string serial() const override { return inner_.serial(); }
  link::Backend backend() const override { return inner_.backend(); }
  std::string description() const override { return inner_.description(); }
  bool simulated() const override { return inner_.simulated(); }
  void MarkOpen() override { inner_.MarkOpen(); }
  void MarkStart() override { inner_.MarkStart(); }
  void BeforeTick() override { inner_.BeforeTick(); }
  std::string WhyOpenFailed() override { return inner_.WhyOpenFailed(); }
  std::int64_t ReadTimeUs() override { return link_.last_read_us(); }
  std::int64_t StartTimeUs() override { return link_.last_write_us(); }
  // The real-time clock's reading goes into the capture, for the replay's UTC times.
  std::optional<std::int64_t> UtcOfUs(std::int64_t t_us) override;

 private:
  Source& inner_;
  capture::RecordingLink& link_;
};

// A capture played back: on a virtual clock by default, so a replay is instant; on the steady
// clock at the recorded pace, for a demonstration or a reader that follows it live.
class ReplaySource final : public Source {
 public:
  ReplaySource(std::unique_ptr<capture::CaptureReader> reader, std::string name, bool realtime);
  link::Link& link() override { return link_; }
  Clock& clock() override { return *clock_; }
  std::string serial() const override { return serial_; }
  link::Backend backend() const override { return link::Backend::Auto; }
  std::string description() const override;
  bool simulated() const override { return link_.simulated(); }
  bool OwnTimeLine() const override { return true; }
  std::int64_t ReadTimeUs() override { return link_.LastReadTimeUs(); }
  std::int64_t StartTimeUs() override {
    return link_.StartTimeUs().value_or(link_.LastReadTimeUs());
  }
  std::optional<std::int64_t> UtcOfUs(std::int64_t t_us) override;
  capture::ReplayLink& replay() { return link_; }

 private:
  std::unique_ptr<Clock> clock_;
  capture::ReplayLink link_;
  std::string name_;
  std::string serial_;
};

// What the recorded host asked of its sensor, for a replay to ask the same: its settings, and
// the number of samples after which it stopped.
struct RecordedRequest {
  std::optional<std::int32_t> gain, filter, rate;
  std::optional<std::uint64_t> stop_count;
};
RecordedRequest RecordedRequestOf(const capture::ReplayLink& link);

// Sets on `control` the settings `request` holds.
void ApplySettings(Gyrovane& control, const RecordedRequest& request);

}  // namespace gyrovane::sensor
