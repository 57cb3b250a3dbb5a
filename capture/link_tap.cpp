/*
 * Wraps a link and its ports so that each call goes to the inner object first and is then reported
 * to the sink as capture events. Open puts a TapPort around the inner port, and tap and ports
 * share one State with the sink, the on/off switch and the latest read and write times. A port
 * call hands on its data event, if it has one, and then passes its status through Check, which
 * adds a fail event when the status is not kOk. Callers get the inner status back unchanged.
 */
#include "capture/link_tap.h"

#include <algorithm>
#include <atomic>

namespace gyrovane::capture {

using link::Operation;
using link::OperationName;
namespace status = link::status;

// The switch and the two times are atomic, so another thread may use them while a port call runs.
// The sink is called without a lock: if ports work on several threads, it has to do its own
// locking.
struct LinkTap::State {
  State(const Clock& c, Sink s) : clock(c), sink(std::move(s)) {}
  const Clock& clock;
  Sink sink;
  std::atomic<bool> enabled{true};
  std::atomic<std::int64_t> last_read_us{0};
  std::atomic<std::int64_t> last_write_us{0};

  void Hand(CaptureEvent&& e, std::int64_t t_us) {
    if (!enabled.load() || !sink) return;
    e.t_us = t_us;
    sink(std::move(e));
  }
  void Hand(CaptureEvent&& e) { Hand(std::move(e), clock.NowUs()); }
  Status Check(Operation op, Status st) {
    if (st != status::kOk) {
      CaptureEvent e;
      e.kind = CaptureEvent::Kind::Fail;
      e.text = OperationName(op);
      e.status = st;
      Hand(std::move(e));
    }
    return st;
  }
};

namespace {

using State = LinkTap::State;

class TapPort final : public link::Port {
 public:
  TapPort(std::unique_ptr<link::Port> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), s_(std::move(state)) {}

  Status Purge() override { return s_->Check(Operation::Purge, inner_->Purge()); }
  Status SetBaudRate(std::uint32_t baud) override {
    return s_->Check(Operation::SetBaudRate, inner_->SetBaudRate(baud));
  }
  Status SetFraming(link::Framing f) override {
    return s_->Check(Operation::SetFraming, inner_->SetFraming(f));
  }
  Status SetFlowControl(link::FlowControl f) override {
    return s_->Check(Operation::SetFlowControl, inner_->SetFlowControl(f));
  }
  Status SetTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) override {
    return s_->Check(Operation::SetTimeouts, inner_->SetTimeouts(read, write));
  }
  Status SetRts() override { return s_->Check(Operation::SetRts, inner_->SetRts()); }
  Status Write(std::string_view bytes, std::uint32_t* written) override {
    const Status st = inner_->Write(bytes, written);
    // What counts is the number of bytes taken, not the status: a write that takes 3 of 10 bytes
    // and then fails gives a write event with those 3 bytes, followed by a fail event.
    const std::size_t accepted = std::min<std::size_t>(*written, bytes.size());
    if (accepted > 0) {
      const std::int64_t t = s_->clock.NowUs();
      s_->last_write_us.store(t);
      CaptureEvent e;
      e.kind = CaptureEvent::Kind::Write;
      e.bytes.assign(bytes.substr(0, accepted));
      s_->Hand(std::move(e), t);
    }
    return s_->Check(Operation::Write, st);
  }
  Status BytesQueued(std::uint32_t* queued) override {
    return s_->Check(Operation::BytesQueued, inner_->BytesQueued(queued));
  }
  Status Read(std::span<char> into, std::uint32_t* read) override {
    const Status st = inner_->Read(into, read);
    // The cap keeps the copy below inside `into`, whatever count the inner port reports.
    const std::size_t got = std::min<std::size_t>(*read, into.size());
    if (got > 0) {
      // One clock reading serves both the stored time and the event, so the two agree.
      const std::int64_t t = s_->clock.NowUs();
      s_->last_read_us.store(t);
      // Tested here as well as in Hand, to spare copying the bytes when the event would be
      // dropped.
      if (s_->enabled.load()) {
        CaptureEvent e;
        e.kind = CaptureEvent::Kind::Read;
        e.bytes.assign(into.data(), got);
        s_->Hand(std::move(e), t);
      }
    }
    return s_->Check(Operation::Read, st);
  }
  Status Close() override {
    const Status st = inner_->Close();
    // The close is reported even when it failed, ahead of its fail event; Hand replaces the zero
    // time.
    s_->Hand({0, CaptureEvent::Kind::Close, {}, {}, 0, 0});
    return s_->Check(Operation::Close, st);
  }

 private:
  std::unique_ptr<link::Port> inner_;
  std::shared_ptr<State> s_;
};

}  // namespace

LinkTap::LinkTap(link::Link& inner, const Clock& clock, Sink sink)
    : inner_(inner), state_(std::make_shared<State>(clock, std::move(sink))) {}

LinkTap::~LinkTap() = default;

void LinkTap::set_enabled(bool enabled) {
  state_->enabled.store(enabled);
}
std::int64_t LinkTap::last_read_us() const {
  return state_->last_read_us.load();
}
std::int64_t LinkTap::last_write_us() const {
  return state_->last_write_us.load();
}

link::Status LinkTap::Open(std::string_view serial, std::unique_ptr<link::Port>* port) {
  std::unique_ptr<link::Port> inner;
  const Status st = inner_.Open(serial, &inner);
  if (st == status::kOk) {
    CaptureEvent e;
    e.kind = CaptureEvent::Kind::Open;
    // The recorded serial ends at the first NUL, if there is one; the inner link was given the
    // full view.
    e.text = std::string(serial.substr(0, serial.find('\0')));
    state_->Hand(std::move(e));
    *port = std::make_unique<TapPort>(std::move(inner), state_);
  }
  return state_->Check(Operation::Open, st);
}

}  // namespace gyrovane::capture
