// A sensor's source with a tap on its link (capture/link_tap.h): the control runs through the
// tap, so the daemon can hand the link's traffic to the clients that record through it, and the
// samples are stamped with the times of the tap's reads and of the stream's start command, the
// times those clients write in their captures. A replay of such a capture then numbers and times
// its samples as the daemon did.
#pragma once

#include <memory>
#include <string>

#include "capture/link_tap.h"
#include "sensor/source.h"

namespace gyrovane::daemon {

class TappedSource final : public sensor::Source {
 public:
  TappedSource(std::unique_ptr<sensor::Source> inner, capture::LinkTap::Sink sink)
      : inner_(std::move(inner)), tap_(inner_->link(), inner_->clock(), std::move(sink)) {}

  capture::LinkTap& tap() { return tap_; }

  link::Link& link() override { return tap_; }
  Clock& clock() override { return inner_->clock(); }
  std::string serial() const override { return inner_->serial(); }
  link::Backend backend() const override { return inner_->backend(); }
  std::string description() const override { return inner_->description(); }
  bool simulated() const override { return inner_->simulated(); }
  void MarkOpen() override { inner_->MarkOpen(); }
  void MarkStart() override { inner_->MarkStart(); }
  void BeforeTick() override { inner_->BeforeTick(); }
  std::string WhyOpenFailed() override { return inner_->WhyOpenFailed(); }
  // A replayed sensor keeps the recording's times, as it does without the tap.
  bool OwnTimeLine() const override { return inner_->OwnTimeLine(); }
  std::int64_t ReadTimeUs() override {
    return inner_->OwnTimeLine() ? inner_->ReadTimeUs() : tap_.last_read_us();
  }
  std::int64_t StartTimeUs() override {
    return inner_->OwnTimeLine() ? inner_->StartTimeUs() : tap_.last_write_us();
  }
  std::optional<std::int64_t> UtcOfUs(std::int64_t t_us) override { return inner_->UtcOfUs(t_us); }

 private:
  std::unique_ptr<sensor::Source> inner_;
  capture::LinkTap tap_;
};

}  // namespace gyrovane::daemon
