// The control on a link whose every answer comes from the fuzz input: the bytes the sensor
// sends (taken from the front of the input), and the status of each link call, the queue count
// each poll reports and how many bytes each read delivers (taken from its end). Between ticks
// the input also makes host calls (INSStart, INSClose, the setters, SetParameters, INSOpen),
// and host handlers call back into the control from inside events, message boxes and waits.
//
// Every input begins with INSOpen and ends with INSClose and a second of ticks. Checked on the
// way: the connection state after every step, that no link call reaches a closed link, that a
// read never asks for more than the poll before it reported nor more than 4096 bytes, that the
// link is open exactly while the control says so, that every wait ends, and that the receive
// buffer never holds a complete record between ticks.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/gyrovane.h"
#include "control/records.h"
#include "link/link.h"

namespace {

using namespace gyrovane;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "pump_fuzz: %s\n", what.c_str());
  std::abort();
}

// The sensor side, with every status, queue count and byte taken from the input. One port at a
// time, as a device that is open already answers a second open.
class FuzzLink final : public link::Link {
 public:
  explicit FuzzLink(FuzzedDataProvider& in) : in_(in) {}

  bool open() const { return open_; }

  link::Status Open(std::string_view, std::unique_ptr<link::Port>* port) override;

  // Mostly success; now and then one of the library's failure codes.
  link::Status Status() {
    const auto b = in_.ConsumeIntegral<std::uint8_t>();
    return b >= 0xF0 ? link::status::kInvalidHandle + (b & 0x0F) : link::status::kOk;
  }
  link::Status Call(bool port_open) {
    if (!port_open || !open_) Fail("a link call on a closed link");
    return Status();
  }

  FuzzedDataProvider& in_;
  bool open_ = false;
  bool polled_ = false;
  std::uint32_t reported_ = 0;
};

class FuzzPort final : public link::Port {
 public:
  explicit FuzzPort(FuzzLink& l) : l_(l) {}
  link::Status Purge() override { return l_.Call(open_); }
  link::Status SetBaudRate(std::uint32_t) override { return l_.Call(open_); }
  link::Status SetFraming(link::Framing) override { return l_.Call(open_); }
  link::Status SetFlowControl(link::FlowControl) override { return l_.Call(open_); }
  link::Status SetTimeouts(std::chrono::milliseconds, std::chrono::milliseconds) override {
    return l_.Call(open_);
  }
  link::Status SetRts() override { return l_.Call(open_); }
  link::Status Write(std::string_view bytes, std::uint32_t* written) override {
    const link::Status st = l_.Call(open_);
    *written = st == 0 ? static_cast<std::uint32_t>(bytes.size()) : 0;
    return st;
  }
  link::Status BytesQueued(std::uint32_t* queued) override {
    l_.reported_ = 0;
    l_.polled_ = false;
    const link::Status st = l_.Call(open_);
    if (st != 0) return st;
    // 0 from the script (also once it is used up): everything the sensor still has to send.
    const auto k = l_.in_.ConsumeIntegral<std::uint16_t>();
    l_.reported_ =
        k == 0 ? static_cast<std::uint32_t>(std::min<std::size_t>(l_.in_.remaining_bytes(), 5000))
               : k % 9000u;
    l_.polled_ = true;
    *queued = l_.reported_;
    return st;
  }
  link::Status Read(std::span<char> into, std::uint32_t* read) override {
    *read = 0;
    const auto count = static_cast<std::uint32_t>(into.size());
    if (!l_.polled_) Fail("read without a successful poll before it");
    if (count == 0 || count > l_.reported_) Fail("read asks for more than the poll reported");
    if (count > pump::kReadBufferSize) Fail("read asks for more than the read buffer holds");
    l_.polled_ = false;
    const link::Status st = l_.Call(open_);
    if (st != 0) return st;
    const std::vector<char> bytes = l_.in_.ConsumeBytes<char>(count);
    std::copy(bytes.begin(), bytes.end(), into.begin());
    *read = static_cast<std::uint32_t>(bytes.size());
    return st;
  }
  link::Status Close() override {
    if (!open_ || !l_.open_) Fail("closed a link that is not open");
    open_ = false;
    l_.open_ = false;
    return l_.Status();
  }

 private:
  FuzzLink& l_;
  bool open_ = true;
};

link::Status FuzzLink::Open(std::string_view, std::unique_ptr<link::Port>* port) {
  if (open_) return link::status::kDeviceNotOpened;  // as a real device already open answers
  const link::Status st = Status();
  if (st == 0) {
    open_ = true;
    *port = std::make_unique<FuzzPort>(*this);
  }
  return st;
}

class FuzzHost final : public Host {
 public:
  FuzzHost(FuzzedDataProvider& in, FuzzLink& link) : in_(in), link_(link) {}

  void Attach(Gyrovane& c) { control_ = &c; }

  // One step of the host's own: a tick or a call into the control.
  void Step(std::uint8_t op) {
    ++depth_;
    switch (op & 15) {
      case 8:
        control_->INSStart();
        break;
      case 9:
        control_->INSClose();
        break;
      case 10:
      case 11:
      case 12: {
        const auto v = in_.ConsumeIntegralInRange<std::int32_t>(-1, 10);
        try {
          if ((op & 15) == 10) control_->setINSGain(v);
          if ((op & 15) == 11) control_->setINSFilter(v);
          if ((op & 15) == 12) control_->setINSInterleave(v);
        } catch (const InvalidArgumentError&) {
          if (v >= 0 && v <= 3) Fail("a setter refused a value every enumeration has");
        }
        break;
      }
      case 13: {
        const std::string text = in_.ConsumeRandomLengthString(40);
        try {
          control_->SetParameters(std::u16string(text.begin(), text.end()));
        } catch (const OverflowError&) {
        }
        break;
      }
      case 14:
        Open();
        break;
      case 15:
        control_->lngMaxQueue = in_.ConsumeIntegral<std::int32_t>();
        break;
      default:
        ProcessPendingMessages();
        break;
    }
    --depth_;
    Check();
  }

  void Open() { control_->INSOpen(in_.ConsumeBool() ? u"" : u"FUZZ0001"); }

  void Check() const {
    const std::string why = control_->StateViolation();
    if (!why.empty()) Fail(why);
    // The control holds the link from the open's first events until it closes it, whoever
    // asks for the close.
    const Phase phase = control_->phase();
    if (link_.open() != (phase != Phase::Closed && phase != Phase::AwaitingReset)) {
      Fail("the link's state and the control's phase disagree");
    }
    if (ticking_ == 0) {
      const std::string_view rx = control_->PendingReceive();
      if (rx.size() >= records::kShortestRecord &&
          !(rx.front() == records::kSettingsType && rx.size() < records::kSettingsLength)) {
        Fail("a complete record or run of noise left in the buffer after a tick");
      }
    }
  }

  void OnError(std::int32_t&) override { Handler(); }
  void OnDataReceived() override { Handler(); }
  void OnLabel(std::u16string&) override { Handler(); }
  void PropertyChanged(std::u16string_view) override {}
  std::u16string AmbientDisplayName() override { return u"Fuzz"; }
  void SetFaceColor(std::int32_t) override {}
  void SetTimerEnabled(bool enabled) override { timer_ = enabled; }
  void MessageBox(std::u16string_view) override {
    // A modal box keeps the queue running: a few ticks may pass while it is up.
    const int ticks = in_.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < ticks && depth_ < 3; ++i) ProcessPendingMessages();
  }
  void ProcessPendingMessages() override {
    if (++pumped_ > 100'000) Fail("a wait did not end");
    now_ms_ += pump::kTickMs;
    if (!timer_) return;
    ++ticking_;
    control_->TimerTick();
    --ticking_;
  }
  void ShowAboutBox(const about::AboutTexts&) override {}
  std::int64_t MonotonicMs() override { return now_ms_; }

  void StartStep() { pumped_ = 0; }

 private:
  // Every event's handler: checks the state, and now and then calls back into the control.
  void Handler() {
    Check();
    const auto b = in_.ConsumeIntegral<std::uint8_t>();
    if (b >= 0xE0 && depth_ < 3) Step(b);
  }

  FuzzedDataProvider& in_;
  FuzzLink& link_;
  Gyrovane* control_ = nullptr;
  bool timer_ = false;
  std::int64_t now_ms_ = 0;
  long pumped_ = 0;
  int depth_ = 0;
  int ticking_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  FuzzLink link(in);
  FuzzHost host(in, link);
  {
    Gyrovane control(host, link);
    host.Attach(control);
    control.Initialize();
    control.InitProperties();

    host.StartStep();
    host.Open();
    host.Check();
    while (in.remaining_bytes() > 0) {
      host.StartStep();
      host.Step(in.ConsumeIntegral<std::uint8_t>());
    }
    host.StartStep();
    control.INSClose();
    for (int i = 0; i < 2 * pump::kCloseCountdown; ++i) host.ProcessPendingMessages();
    host.Check();
    if (control.phase() != Phase::Closed) {
      Fail("still open a second after INSClose");
    }
  }
  if (link.open()) Fail("the link was left open");
  return 0;
}
