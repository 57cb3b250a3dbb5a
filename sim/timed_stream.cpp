/*
 * Opens a simulated sensor through the control, plays timed events against the stream and pairs
 * decoded records with the sensor's own log of when they were sampled. The main loop applies the
 * events that are due, then runs one host tick; the control decodes inside that tick and calls
 * back into a lambda that looks the record up by its tag. Sensor, host and loop share one virtual
 * clock, so time passes only when something advances it.
 */
#include "sim/timed_stream.h"

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>

#include "control/gyrovane.h"
#include "control/host.h"
#include "control/records.h"
#include "sim/simulated_link.h"
#include "sim/simulated_sensor.h"
#include "timing/tick_timer.h"

namespace gyrovane::sim {

namespace {

// A host with nothing but the timer: the hosts' own tick timer, each run of a tick late by a
// random amount as on a busy machine.
class LateTickHost final : public Host {
 public:
  // A negative `late_us` counts as 0, because the distribution needs its lower bound no greater
  // than its upper.
  LateTickHost(VirtualClock& clock, std::uint64_t seed, std::int64_t late_us)
      : clock_(clock),
        timer_(clock, pump::kTickUs, seed),
        rng_(seed),
        late_(0, std::max<std::int64_t>(late_us, 0)) {}

  void Attach(Gyrovane& control) { control_ = &control; }
  std::function<void()> on_data;

  // Moves the clock to the next tick's run and runs it (when the timer is on).
  void Tick() {
    const bool due = timer_.WaitForTick();
    // Lateness is added before the control runs, so the control and the loop's `arrival_us` both
    // see the late time.
    clock_.Advance(late_(rng_));
    if (due && control_ != nullptr) control_->TimerTick();
  }
  // The host does nothing for `us`; the timer merges the ticks missed into one.
  void Stall(std::int64_t us) { clock_.Advance(us); }

  void OnError(std::int32_t&) override {}
  void OnDataReceived() override {
    if (on_data) on_data();
  }
  void OnLabel(std::u16string&) override {}
  void PropertyChanged(std::u16string_view) override {}
  std::u16string AmbientDisplayName() override { return u"timed"; }
  void SetFaceColor(std::int32_t) override {}
  void SetTimerEnabled(bool enabled) override { timer_.SetEnabled(enabled); }
  void MessageBox(std::u16string_view) override {}
  // A control call that pumps messages moves the virtual clock on and can run a timer tick from
  // within itself.
  void ProcessPendingMessages() override { Tick(); }
  void ShowAboutBox(const about::AboutTexts&) override {}
  std::int64_t MonotonicMs() override { return clock_.NowUs() / 1000; }

 private:
  VirtualClock& clock_;
  TickTimer timer_;
  std::mt19937_64 rng_;
  std::uniform_int_distribution<std::int64_t> late_;
  Gyrovane* control_ = nullptr;
};

}  // namespace

std::vector<TimedRead> RunTimedStream(const TimedStreamOptions& options) {
  VirtualClock clock;
  // Start at an arbitrary phase of the host's clock.
  clock.Advance(1'000'000 + static_cast<std::int64_t>(options.seed % 9973));
  SimulatedSensor sensor(clock, "TIMED001", options.seed);
  sensor.SetTagging(true);
  sensor.SetClockSkewPpm(options.skew_ppm);
  sensor.SetQueueLimit(options.queue_limit_bytes);
  sim::SimulatedLink link(std::vector<SimulatedSensor*>{&sensor});
  LateTickHost host(clock, options.seed + 1, options.tick_late_us);
  Gyrovane control(host, link);
  host.Attach(control);
  control.Initialize();
  control.InitProperties();
  if (control.INSOpen(u"TIMED001") != 0)
    throw std::runtime_error("the simulated sensor did not open");
  control.setINSInterleave(options.interleave);
  // Set only after the open, which therefore runs without batching; at 0 the sensor is left as it
  // was.
  if (options.usb_latency_us > 0) {
    sensor.SetUsbDelivery(options.usb_latency_us, options.usb_transfer_bytes);
  }

  std::vector<TimedRead> reads;
  TimedRead current;
  int interleave = options.interleave;
  host.on_data = [&] {
    // The tag is split over two readings, and the masks keep a negative one's sign bits out of the
    // other half: GYROY 1 and GYROX -1 give 0x1FFFF.
    const auto tag =
        static_cast<std::uint32_t>((control.GYROY & 0xFFFF) << 16 | (control.GYROX & 0xFFFF));
    const SimulatedSensor::Emission& e = sensor.emissions().at(tag);
    current.records.push_back({e.time_ns, e.slot});
  };

  std::vector<StreamEvent> events = options.events;
  std::sort(events.begin(), events.end(),
            [](const StreamEvent& a, const StreamEvent& b) { return a.at_us < b.at_us; });
  auto next_event = events.begin();

  control.INSStart();
  const std::int64_t start = clock.NowUs();
  while (clock.NowUs() - start < options.duration_us) {
    // The clock is read again for each event, since a stall moves it: after a 50000 us stall at
    // 1000, an event at 40000 also runs before the next tick.
    while (next_event != events.end() && next_event->at_us <= clock.NowUs() - start) {
      const StreamEvent& e = *next_event++;
      switch (e.kind) {
        case StreamEvent::Kind::Stall:
          host.Stall(e.arg);
          break;
        case StreamEvent::Kind::Silence:
          sensor.Silence(e.arg);
          break;
        case StreamEvent::Kind::Drop:
          sensor.DropRecords(static_cast<int>(e.arg));
          break;
        case StreamEvent::Kind::Rate:
          interleave = static_cast<int>(e.arg);
          control.setINSInterleave(interleave);
          break;
      }
    }
    current.records.clear();
    const std::size_t waiting = control.PendingReceive().size();
    host.Tick();
    const std::string_view rest = control.PendingReceive();
    current.partial_bytes = records::PartialDataBytes(rest);
    // Without a whole record, a read counts only if the buffer's size changed and it ends in part
    // of a data record: 12 bytes before and after is no read, 12 then 30 is one.
    if (!current.records.empty() || (current.partial_bytes != 0 && rest.size() != waiting)) {
      current.arrival_us = clock.NowUs();
      current.interleave = interleave;
      reads.push_back(current);
    }
  }
  control.INSClose();
  return reads;
}

}  // namespace gyrovane::sim
