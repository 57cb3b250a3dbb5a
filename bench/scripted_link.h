// What both pumps run against in the benchmark: a link that hands out prepared bytes from
// memory, a fixed number per poll, and a host that only counts events. Neither sleeps nor
// copies more than a real backend would, so the figures are the pump's own cost.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "control/gyrovane.h"
#include "control/host.h"
#include "link/link.h"

namespace gyrovane::bench {

// The prepared bytes; each poll reports at most `per_poll` of them (0: all that remain).
class Script {
 public:
  void Load(const std::string& bytes, std::uint32_t per_poll) {
    bytes_ = &bytes;
    pos_ = 0;
    per_poll_ = per_poll;
  }
  std::size_t Remaining() const { return bytes_ == nullptr ? 0 : bytes_->size() - pos_; }
  std::uint32_t Queued() const {
    const auto left = static_cast<std::uint32_t>(Remaining());
    return per_poll_ == 0 ? left : std::min(left, per_poll_);
  }
  std::uint32_t Take(std::span<char> into) {
    const auto n = static_cast<std::uint32_t>(std::min(into.size(), Remaining()));
    std::memcpy(into.data(), bytes_->data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string* bytes_ = nullptr;
  std::size_t pos_ = 0;
  std::uint32_t per_poll_ = 0;
};

// A port on a script: every set-up call succeeds, writes are taken whole.
class ScriptedPort final : public link::Port {
 public:
  explicit ScriptedPort(Script& script) : script_(script) {}
  link::Status Purge() override { return link::status::kOk; }
  link::Status SetBaudRate(std::uint32_t) override { return link::status::kOk; }
  link::Status SetFraming(link::Framing) override { return link::status::kOk; }
  link::Status SetFlowControl(link::FlowControl) override { return link::status::kOk; }
  link::Status SetTimeouts(std::chrono::milliseconds, std::chrono::milliseconds) override {
    return link::status::kOk;
  }
  link::Status SetRts() override { return link::status::kOk; }
  link::Status Write(std::string_view bytes, std::uint32_t* written) override {
    *written = static_cast<std::uint32_t>(bytes.size());
    return link::status::kOk;
  }
  link::Status BytesQueued(std::uint32_t* queued) override {
    *queued = script_.Queued();
    return link::status::kOk;
  }
  link::Status Read(std::span<char> into, std::uint32_t* read) override {
    *read = script_.Take(into);
    return link::status::kOk;
  }
  link::Status Close() override { return link::status::kOk; }

 private:
  Script& script_;
};

class ScriptedLink final : public link::Link {
 public:
  link::Status Open(std::string_view, std::unique_ptr<link::Port>* port) override {
    *port = std::make_unique<ScriptedPort>(script);
    return link::status::kOk;
  }
  Script script;
};

// A host that takes every event and counts it; `on_data` lets a check look at each record.
class CountingHost final : public Host {
 public:
  void OnError(std::int32_t&) override { ++error_events; }
  void OnDataReceived() override {
    ++data_events;
    if (on_data) on_data();
  }
  void OnLabel(std::u16string&) override {}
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
