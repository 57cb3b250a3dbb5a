#include "capture/recording_link.h"

#include <algorithm>
#include <ostream>
#include <sstream>

namespace gyrovane::capture {

using link::Operation;
using link::OperationName;
namespace status = link::status;

namespace {
constexpr std::size_t kFlushAtBytes = 64 * 1024;
}  // namespace

struct RecordingLink::Recorder {
  Recorder(const Clock& c, std::ostream& o) : clock(c), out(o) {}
  const Clock& clock;
  std::ostream& out;
  std::int64_t origin_us = 0;
  bool opened = false;
  std::int64_t last_read_us = 0;
  std::int64_t last_write_us = 0;
  std::ostringstream line;
  std::string pending;  // whole lines not yet handed to `out`

  std::int64_t Log(CaptureEvent e) {
    e.t_us = opened ? clock.NowUs() - origin_us : 0;
    if (e.kind == CaptureEvent::Kind::Read) last_read_us = e.t_us;
    if (e.kind == CaptureEvent::Kind::Write) last_write_us = e.t_us;
    line.str({});
    WriteCaptureEvent(line, e);
    pending += line.view();
    if (pending.size() >= kFlushAtBytes) Hand();
    return e.t_us;
  }
  void Hand() {
    out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
    pending.clear();
  }
  bool Flush() {
    Hand();
    out.flush();
    return static_cast<bool>(out);
  }
  Status Check(Operation op, Status st) {
    if (st != status::kOk) {
      CaptureEvent e;
      e.kind = CaptureEvent::Kind::Fail;
      e.text = OperationName(op);
      e.status = st;
      Log(std::move(e));
    }
    return st;
  }
};

namespace {

using Recorder = RecordingLink::Recorder;

class RecordingPort final : public link::Port {
 public:
  RecordingPort(std::unique_ptr<link::Port> inner, std::shared_ptr<Recorder> recorder)
      : inner_(std::move(inner)), rec_(std::move(recorder)) {}

  Status Purge() override { return rec_->Check(Operation::Purge, inner_->Purge()); }
  Status SetBaudRate(std::uint32_t baud) override {
    return rec_->Check(Operation::SetBaudRate, inner_->SetBaudRate(baud));
  }
  Status SetFraming(link::Framing f) override {
    return rec_->Check(Operation::SetFraming, inner_->SetFraming(f));
  }
  Status SetFlowControl(link::FlowControl f) override {
    return rec_->Check(Operation::SetFlowControl, inner_->SetFlowControl(f));
  }
  Status SetTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) override {
    return rec_->Check(Operation::SetTimeouts, inner_->SetTimeouts(read, write));
  }
  Status SetRts() override { return rec_->Check(Operation::SetRts, inner_->SetRts()); }
  Status Write(std::string_view bytes, std::uint32_t* written) override {
    const Status st = inner_->Write(bytes, written);
    const std::size_t accepted = std::min<std::size_t>(*written, bytes.size());
    if (accepted > 0) {
      CaptureEvent e;
      e.kind = CaptureEvent::Kind::Write;
      e.bytes.assign(bytes.substr(0, accepted));
      rec_->Log(std::move(e));
    }
    return rec_->Check(Operation::Write, st);
  }
  Status BytesQueued(std::uint32_t* queued) override {
    return rec_->Check(Operation::BytesQueued, inner_->BytesQueued(queued));
  }
  Status Read(std::span<char> into, std::uint32_t* read) override {
    const Status st = inner_->Read(into, read);
    const std::size_t got = std::min<std::size_t>(*read, into.size());
    if (got > 0) {
      CaptureEvent e;
      e.kind = CaptureEvent::Kind::Read;
      e.bytes.assign(into.data(), got);
      rec_->Log(std::move(e));
    }
    return rec_->Check(Operation::Read, st);
  }
  Status Close() override {
    const Status st = inner_->Close();
    rec_->Log({0, CaptureEvent::Kind::Close, {}, {}, 0, 0});
    return rec_->Check(Operation::Close, st);
  }

 private:
  std::unique_ptr<link::Port> inner_;
  std::shared_ptr<Recorder> rec_;
};

}  // namespace

RecordingLink::RecordingLink(link::Link& inner, const Clock& clock, std::ostream& out,
                             const Capture& meta)
    : inner_(inner), recorder_(std::make_shared<Recorder>(clock, out)) {
  WriteCaptureHeader(out, meta);
}

RecordingLink::~RecordingLink() {
  recorder_->Hand();
}

link::Status RecordingLink::Open(std::string_view serial, std::unique_ptr<link::Port>* port) {
  std::unique_ptr<link::Port> inner;
  const Status st = inner_.Open(serial, &inner);
  if (st == status::kOk) {
    // Times count from the first open: the replay starts its clock there.
    if (!recorder_->opened) recorder_->origin_us = recorder_->clock.NowUs();
    recorder_->opened = true;
    CaptureEvent e;
    e.kind = CaptureEvent::Kind::Open;
    e.text = std::string(serial.substr(0, serial.find('\0')));
    recorder_->Log(std::move(e));
    *port = std::make_unique<RecordingPort>(std::move(inner), recorder_);
  }
  return recorder_->Check(Operation::Open, st);
}

void RecordingLink::NoteStop(std::uint64_t samples) {
  CaptureEvent e;
  e.kind = CaptureEvent::Kind::Stop;
  e.count = samples;
  recorder_->Log(std::move(e));
}

std::int64_t RecordingLink::NoteUtc(std::int64_t utc_us) {
  CaptureEvent e;
  e.kind = CaptureEvent::Kind::Utc;
  e.utc_us = utc_us;
  return recorder_->Log(std::move(e));
}

std::int64_t RecordingLink::last_read_us() const {
  return recorder_->last_read_us;
}
std::int64_t RecordingLink::last_write_us() const {
  return recorder_->last_write_us;
}

bool RecordingLink::Flush() {
  return recorder_->Flush();
}

}  // namespace gyrovane::capture
