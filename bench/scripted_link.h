// What both pumps run against in the benchmark: a link that hands out prepared bytes from
// memory, a fixed number per poll, and a host that only counts events. Neither sleeps nor
// copies more than a real backend would, so the figures are the pump's own cost.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "control/gyrovane.h"
#include "control/host.h"
#include "link/link.h"

namespace gyrovane::bench {

class ScriptedLink final : public link::Link {
 public:
  // The bytes to hand out; each poll reports at most `per_poll` of them (0: all that remain).
  void Load(const std::string& bytes, std::uint32_t per_poll) {
    bytes_ = &bytes;
    pos_ = 0;
    per_poll_ = per_poll;
  }
  std::size_t Remaining() const { return bytes_ == nullptr ? 0 : bytes_->size() - pos_; }

  link::Status OpenEx(const std::string&, std::uint32_t, link::Handle* handle) override {
    *handle = this;
    return link::status::kOk;
  }
  link::Status Purge(link::Handle, std::uint32_t) override { return link::status::kOk; }
  link::Status SetDivisor(link::Handle, std::uint16_t) override { return link::status::kOk; }
  link::Status SetDataCharacteristics(link::Handle, std::uint8_t, std::uint8_t,
                                      std::uint8_t) override {
    return link::status::kOk;
  }
  link::Status SetFlowControl(link::Handle, std::uint16_t, std::uint8_t, std::uint8_t) override {
    return link::status::kOk;
  }
  link::Status SetTimeouts(link::Handle, std::uint32_t, std::uint32_t) override {
    return link::status::kOk;
  }
  link::Status SetRts(link::Handle) override { return link::status::kOk; }
  link::Status Write(link::Handle, const void*, std::uint32_t count,
                     std::uint32_t* written) override {
    *written = count;
    return link::status::kOk;
  }
  link::Status GetQueueStatus(link::Handle, std::uint32_t* queued) override {
    const auto left = static_cast<std::uint32_t>(Remaining());
    *queued = per_poll_ == 0 ? left : std::min(left, per_poll_);
    return link::status::kOk;
  }
  link::Status Read(link::Handle, void* buffer, std::uint32_t count, std::uint32_t* read) override {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(count, Remaining()));
    std::memcpy(buffer, bytes_->data() + pos_, n);
    pos_ += n;
    *read = n;
    return link::status::kOk;
  }
  link::Status Close(link::Handle) override { return link::status::kOk; }

 private:
  const std::string* bytes_ = nullptr;
  std::size_t pos_ = 0;
  std::uint32_t per_poll_ = 0;
};

// A host that takes every event and counts it; `on_data` lets a check look at each record.
class CountingHost final : public Host {
 public:
  void FireEvent(EventId id, std::span<EventArg>) override {
    if (id == EventId::INSDataReceived) {
      ++data_events;
      if (on_data) on_data();
    } else if (id == EventId::INSError) {
      ++error_events;
    }
  }
  void PropertyChanged(std::u16string_view) override {}
  std::u16string AmbientDisplayName() override { return u"Bench"; }
  void SetFaceColor(std::int32_t) override {}
  void SetTimerEnabled(bool enabled) override { timer = enabled; }
  void MessageBox(std::u16string_view) override {}
  void ProcessPendingMessages() override {
    now_ms += pump::kTickMs;
    if (timer && control != nullptr) control->TimerTick();
  }
  void ShowAboutBox(const about::AboutTexts&) override {}
  std::int64_t MonotonicMs() override { return now_ms; }

  Gyrovane* control = nullptr;
  std::function<void()> on_data;
  bool timer = false;
  std::int64_t now_ms = 0;
  std::uint64_t data_events = 0;
  std::uint64_t error_events = 0;
};

}  // namespace gyrovane::bench
