// A container for tests: records what the control shows and raises, runs host handlers, and
// drives the 10 ms timer on a virtual clock, so nothing sleeps and every run is the same.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/gyrovane.h"
#include "control/host.h"
#include "timing/clock.h"

namespace gyrovane {
inline void PrintTo(Phase phase, std::ostream* os) {
  *os << PhaseName(phase);
}
}  // namespace gyrovane

namespace gyrovane::testing {

// Which of the control's events a host saw.
enum class EventId { INSError, INSDataReceived, INSLabel };

struct RecordedEvent {
  EventId id;
  std::int32_t number = 0;  // INSError
  std::u16string text;      // INSLabel
  bool operator==(const RecordedEvent&) const = default;
};

inline void PrintTo(const RecordedEvent& e, std::ostream* os) {
  switch (e.id) {
    case EventId::INSError:
      *os << "INSError(" << e.number << ")";
      break;
    case EventId::INSDataReceived:
      *os << "INSDataReceived";
      break;
    case EventId::INSLabel:
      *os << "INSLabel(\"" << std::string(e.text.begin(), e.text.end()) << "\")";
      break;
  }
}

inline RecordedEvent Err(std::int32_t n) {
  return {EventId::INSError, n, {}};
}
inline RecordedEvent Data() {
  return {EventId::INSDataReceived, 0, {}};
}
inline RecordedEvent Label(std::u16string t) {
  return {EventId::INSLabel, 0, std::move(t)};
}

class TestHost : public Host {
 public:
  void OnError(std::int32_t& number) override {
    Record({EventId::INSError, number, {}});
    if (error_write_back) number = *error_write_back;
  }
  void OnDataReceived() override { Record({EventId::INSDataReceived, 0, {}}); }
  void OnLabel(std::u16string& text) override {
    Record({EventId::INSLabel, 0, text});
    if (label_write_back) text = *label_write_back;
  }
  void PropertyChanged(std::u16string_view name) override { changes.emplace_back(name); }
  std::u16string AmbientDisplayName() override { return display_name; }
  void SetFaceColor(std::int32_t bgr) override { face = bgr; }
  void SetTimerEnabled(bool enabled) override { timer = enabled; }
  void MessageBox(std::u16string_view text) override {
    boxes.emplace_back(text);
    // A modal box keeps the message queue running: let the timer tick meanwhile.
    for (int i = 0; i < ticks_per_message_box; ++i) ProcessPendingMessages();
    if (on_message_box) on_message_box(text);
  }
  // A wait's pass: whatever the host has queued (on_pump, like a click handled inside the
  // wait) runs first, then the timer's message.
  void ProcessPendingMessages() override {
    if (++pumped > pump_limit) throw std::runtime_error("wait did not end");
    if (on_pump) on_pump();
    Tick();
  }
  void ShowAboutBox(const about::AboutTexts& texts) override { about.push_back(texts); }
  std::int64_t MonotonicMs() override { return clock.NowUs() / 1000; }

  // One 10 ms period: the clock moves, and the timer fires if it is enabled.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock.AdvanceMs(10);
      if (timer && control != nullptr) control->TimerTick();
    }
  }

  std::vector<RecordedEvent> TakeEvents() { return std::exchange(events, {}); }

  Gyrovane* control = nullptr;
  VirtualClock clock;
  std::u16string display_name = u"Gyrovane1";
  bool timer = false;
  std::int32_t face = INSRED;  // the face's design colour
  std::vector<RecordedEvent> events;
  std::vector<std::u16string> boxes;
  std::vector<std::u16string> changes;
  std::vector<about::AboutTexts> about;
  // The host's handler of every event, after the event is recorded.
  std::function<void(const RecordedEvent&)> on_event;
  // What the handlers write back into the events' by-reference arguments, if anything.
  std::optional<std::int32_t> error_write_back;
  std::optional<std::u16string> label_write_back;
  std::function<void(std::u16string_view)> on_message_box;
  std::function<void()> on_pump;
  int ticks_per_message_box = 0;
  long pumped = 0;
  long pump_limit = 10'000'000;

 private:
  void Record(const RecordedEvent& e) {
    events.push_back(e);
    if (on_event) on_event(e);
  }
};

// A property store backed by a map, which leaves out values equal to their default.
class MapStore : public PropertyStore {
 public:
  std::u16string ReadText(std::u16string_view name, std::u16string_view fallback) override {
    for (auto& [k, v] : values) {
      if (k == name) return v;
    }
    return std::u16string(fallback);
  }
  void WriteText(std::u16string_view name, std::u16string_view value,
                 std::u16string_view fallback) override {
    std::erase_if(values, [&](auto& kv) { return kv.first == name; });
    if (value != fallback) values.emplace_back(name, value);
  }
  std::vector<std::pair<std::u16string, std::u16string>> values;
};

}  // namespace gyrovane::testing
