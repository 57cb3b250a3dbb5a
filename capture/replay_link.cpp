#include "capture/replay_link.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>

#include "control/protocol.h"

namespace gyrovane::capture {

using link::Operation;
using link::OperationName;
namespace status = link::status;

namespace {
constexpr char kClose[] = "close";

bool IsGateCommand(std::string_view bytes) {
  return protocol::IsOneByteCommand(bytes);
}
}  // namespace

class ReplayLink::Player {
 public:
  Player(std::unique_ptr<CaptureReader> reader, const Clock& clock)
      : reader_(std::move(reader)), clock_(clock), stop_count_(reader_->FindStopCount()) {
    LookAhead();
  }

  Status Open(std::string_view serial) {
    if (open_) return status::kDeviceNotOpened;
    const CaptureEvent* first = opened_once_ ? nullptr : Peek(FirstOpen());
    if (first == nullptr) {
      last_error_ = "the capture holds no open of a sensor";
      return status::kDeviceNotFound;
    }
    if (serial.substr(0, serial.find('\0')) != first->text) {
      last_error_ = "the capture is of sensor " + first->text;
      return status::kDeviceNotFound;
    }
    open_ = true;
    opened_once_ = true;
    anchor_now_us_ = clock_.NowUs();
    anchor_t_us_ = first->t_us;
    for (std::size_t n = FirstOpen() + 1; n > 0; --n) Pop();
    return status::kOk;
  }

  std::string Serial() {
    if (opened_once_) return serial_;
    const CaptureEvent* first = Peek(FirstOpen());
    return first != nullptr ? first->text : std::string();
  }

  const std::vector<std::string>& settings() const { return settings_; }
  std::optional<std::int64_t> start_t_us() const { return start_t_us_; }
  std::optional<std::pair<std::int64_t, std::int64_t>> utc() const { return utc_; }
  std::optional<std::uint64_t> stop_count() const { return stop_count_; }

  bool open() const { return open_; }

  // A recorded failure of this call, once its time has come; else kOk.
  Status Fault(Operation op) {
    Advance();
    auto it = armed_.find(std::string(OperationName(op)));
    if (it == armed_.end() || it->second.empty()) return status::kOk;
    const Status st = it->second.front();
    it->second.pop_front();
    return st;
  }

  Status Write(std::string_view bytes, std::uint32_t* written) {
    if (const Status st = Fault(Operation::Write); st != status::kOk) return st;
    if (IsGateCommand(bytes)) acted_.emplace_back(std::string(bytes), clock_.NowUs());
    *written = static_cast<std::uint32_t>(bytes.size());
    return status::kOk;
  }

  Status BytesQueued(std::uint32_t* queued) {
    Advance();
    // A failed poll comes after the bytes that arrived before it, as it did live.
    if (auto it = armed_.find(std::string(OperationName(Operation::BytesQueued)));
        it != armed_.end() && !it->second.empty() && pending_.empty()) {
      const Status st = it->second.front();
      it->second.pop_front();
      return st;
    }
    const std::size_t waiting = pending_.empty() ? 0 : pending_.front().bytes.size() - taken_;
    *queued = static_cast<std::uint32_t>(std::min<std::size_t>(waiting, UINT32_MAX));
    return status::kOk;
  }

  Status Read(std::span<char> into, std::uint32_t* read) {
    if (const Status st = Fault(Operation::Read); st != status::kOk) return st;
    *read = 0;
    if (pending_.empty()) return status::kOk;
    const Piece& piece = pending_.front();
    const std::size_t n = std::min(into.size(), piece.bytes.size() - taken_);
    std::memcpy(into.data(), piece.bytes.data() + taken_, n);
    taken_ += n;
    last_read_t_us_ = piece.t_us;
    if (taken_ == piece.bytes.size()) {
      pending_.pop_front();
      taken_ = 0;
    }
    *read = static_cast<std::uint32_t>(n);
    return status::kOk;
  }

  std::int64_t last_read_t_us() const { return last_read_t_us_; }

  bool BetweenReads() {
    Advance();
    if (!open_ || !pending_.empty() || stop_seen_) return false;
    return std::all_of(armed_.begin(), armed_.end(),
                       [](const auto& call) { return call.second.empty(); });
  }

  const CaptureEvent* Upcoming(std::size_t i) { return Peek(i); }

  std::int64_t DueUs(std::int64_t t_us) const { return anchor_now_us_ + (t_us - anchor_t_us_); }

  void TakeReads(std::size_t n) {
    for (; n > 0; --n) {
      last_read_t_us_ = Slot(0).t_us;
      Pop();
    }
  }

  Status Close() {
    const Status st = Fault(Operation::Close);
    open_ = false;
    acted_.emplace_back(kClose, clock_.NowUs());
    pending_.clear();
    taken_ = 0;
    return st;
  }

  bool AtStop() {
    Advance();
    if (!pending_.empty()) return false;
    const CaptureEvent* next = Peek(0);
    if (stop_seen_ || next == nullptr) return true;
    return next->kind == CaptureEvent::Kind::Write &&
           next->bytes == protocol::Bytes(protocol::kStopStream);
  }

  const CaptureReader& reader() const { return *reader_; }
  const std::string& last_error() const { return last_error_; }

 private:
  // What a host asks before the replay starts lies near the capture's start: the settings
  // written before the stream's "S", the time of that "S", and the first reading of the real-time
  // clock, taken at the first sample. They are looked for that far and no further, so a capture
  // that lacks them is not read whole into memory to find that out.
  void LookAhead() {
    constexpr std::size_t kLookahead = 4096;
    for (std::size_t i = 0; i < kLookahead && !utc_; ++i) {
      const CaptureEvent* e = Peek(i);
      if (e == nullptr) break;
      if (e->kind == CaptureEvent::Kind::Utc) utc_ = std::pair{e->t_us, e->utc_us};
      if (e->kind != CaptureEvent::Kind::Write || start_t_us_) continue;
      if (e->bytes == protocol::Bytes(protocol::kStartStream)) {
        start_t_us_ = e->t_us;
      } else if (e->bytes.size() == 2 && protocol::SettingOf(e->bytes[0]) != nullptr) {
        settings_.push_back(e->bytes);
      }
    }
  }

  // The entry `i` places past the cursor, read when first needed; null past the end. Entries are
  // read straight into the ring's slots, whose strings keep their storage from one entry to the
  // next, so reading an entry neither allocates nor moves it. A pointer stays good until the
  // next call that reads further.
  CaptureEvent* Peek(std::size_t i) {
    while (ahead_ <= i) {
      if (ahead_ == ring_.size()) Grow();
      if (!reader_->Next(&Slot(ahead_))) return nullptr;
      ++ahead_;
    }
    return &Slot(i);
  }

  CaptureEvent& Slot(std::size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }

  // Twice the slots, the entries ahead first, in order.
  void Grow() {
    std::vector<CaptureEvent> bigger(std::max<std::size_t>(64, 2 * ring_.size()));
    for (std::size_t i = 0; i < ahead_; ++i) bigger[i] = std::move(Slot(i));
    ring_ = std::move(bigger);
    head_ = 0;
  }

  // The entry at the cursor is done with; its slot serves an entry read later.
  void Pop() {
    CaptureEvent& e = Slot(0);
    if (e.kind == CaptureEvent::Kind::Open) serial_ = e.text;
    head_ = (head_ + 1) & (ring_.size() - 1);
    --ahead_;
  }

  // How far past the cursor the first open is (past the end when there is none).
  std::size_t FirstOpen() {
    std::size_t i = 0;
    while (const CaptureEvent* e = Peek(i)) {
      if (e->kind == CaptureEvent::Kind::Open) break;
      ++i;
    }
    return i;
  }

  bool IsGate(const CaptureEvent& e) const {
    if (e.kind == CaptureEvent::Kind::Close) return true;
    return e.kind == CaptureEvent::Kind::Write && IsGateCommand(e.bytes);
  }

  void Advance() {
    if (!open_ && acted_.empty()) return;
    const std::int64_t now = clock_.NowUs();
    while (CaptureEvent* next = Peek(0)) {
      CaptureEvent& e = *next;
      const std::int64_t due = anchor_now_us_ + (e.t_us - anchor_t_us_);
      if (IsGate(e)) {
        const std::string key = e.kind == CaptureEvent::Kind::Close ? kClose : e.bytes;
        if (acted_.empty()) return;
        if (acted_.front().first != key) {
          // This host did something the recorded one did not do here; it cannot pass this gate.
          acted_.pop_front();
          continue;
        }
        const std::int64_t pass = std::max(acted_.front().second, due);
        if (pass > now) return;
        anchor_now_us_ = pass;
        anchor_t_us_ = e.t_us;
        acted_.pop_front();
        Pop();
        continue;
      }
      if (due > now) return;
      switch (e.kind) {
        case CaptureEvent::Kind::Read:
          pending_.push_back({std::move(e.bytes), e.t_us});
          break;
        case CaptureEvent::Kind::Fail:
          armed_[e.text].push_back(e.status);
          break;
        case CaptureEvent::Kind::Stop:
          stop_seen_ = true;
          break;
        default:
          break;
      }
      Pop();
    }
  }

  std::unique_ptr<CaptureReader> reader_;
  const Clock& clock_;
  const std::optional<std::uint64_t> stop_count_;
  // Read and not yet played, from the cursor on: `ahead_` entries from ring_[head_], in a ring
  // whose size is a power of two.
  std::vector<CaptureEvent> ring_;
  std::size_t head_ = 0;
  std::size_t ahead_ = 0;
  std::string serial_;  // of the open played
  std::vector<std::string> settings_;
  std::optional<std::int64_t> start_t_us_;
  std::optional<std::pair<std::int64_t, std::int64_t>> utc_;
  bool open_ = false;
  bool opened_once_ = false;
  // Replay time and capture time of the last anchor (the open, or a gate passed).
  std::int64_t anchor_now_us_ = 0;
  std::int64_t anchor_t_us_ = 0;
  // Gates this host has acted on, waiting for the cursor, with the time it acted.
  std::deque<std::pair<std::string, std::int64_t>> acted_;
  struct Piece {
    std::string bytes;
    std::int64_t t_us;
  };
  std::deque<Piece> pending_;  // recorded reads arrived and not yet taken, oldest first
  std::size_t taken_ = 0;      // bytes of the oldest already taken
  std::int64_t last_read_t_us_ = 0;
  std::map<std::string, std::deque<Status>> armed_;  // failures due, by call
  bool stop_seen_ = false;
  std::string last_error_;
};

namespace {

using Player = ReplayLink::Player;

class ReplayPort final : public link::Port {
 public:
  explicit ReplayPort(std::shared_ptr<Player> player) : player_(std::move(player)) {}

  Status Purge() override { return Setting(Operation::Purge); }
  Status SetBaudRate(std::uint32_t) override { return Setting(Operation::SetBaudRate); }
  Status SetFraming(link::Framing) override { return Setting(Operation::SetFraming); }
  Status SetFlowControl(link::FlowControl) override { return Setting(Operation::SetFlowControl); }
  Status SetTimeouts(std::chrono::milliseconds, std::chrono::milliseconds) override {
    return Setting(Operation::SetTimeouts);
  }
  Status SetRts() override { return Setting(Operation::SetRts); }
  Status Write(std::string_view bytes, std::uint32_t* written) override {
    *written = 0;
    return closed_ ? status::kInvalidHandle : player_->Write(bytes, written);
  }
  Status BytesQueued(std::uint32_t* queued) override {
    return closed_ ? status::kInvalidHandle : player_->BytesQueued(queued);
  }
  Status Read(std::span<char> into, std::uint32_t* read) override {
    *read = 0;
    return closed_ ? status::kInvalidHandle : player_->Read(into, read);
  }
  Status Close() override {
    if (closed_) return status::kInvalidHandle;
    closed_ = true;
    return player_->Close();
  }

 private:
  Status Setting(Operation op) { return closed_ ? status::kInvalidHandle : player_->Fault(op); }

  std::shared_ptr<Player> player_;
  bool closed_ = false;
};

}  // namespace

ReplayLink::ReplayLink(std::unique_ptr<CaptureReader> reader, const Clock& clock)
    : player_(std::make_shared<Player>(std::move(reader), clock)) {}

namespace {
// A capture in memory is played the same way as one in a file: from its text.
std::unique_ptr<CaptureReader> ReaderOf(const Capture& capture) {
  auto text = std::make_unique<std::stringstream>();
  WriteCaptureHeader(*text, capture);
  for (const CaptureEvent& e : capture.events) WriteCaptureEvent(*text, e);
  return std::make_unique<CaptureReader>(std::move(text));
}
}  // namespace

ReplayLink::ReplayLink(const Capture& capture, const Clock& clock)
    : ReplayLink(ReaderOf(capture), clock) {}

ReplayLink::~ReplayLink() = default;

link::Status ReplayLink::Open(std::string_view serial, std::unique_ptr<link::Port>* port) {
  const Status st = player_->Open(serial);
  if (st == status::kOk) *port = std::make_unique<ReplayPort>(player_);
  return st;
}

std::string ReplayLink::LastError() const {
  return player_->last_error();
}

bool ReplayLink::simulated() const {
  return player_->reader().simulated();
}

const std::string& ReplayLink::source() const {
  return player_->reader().source();
}

std::string ReplayLink::Serial() {
  return player_->Serial();
}

std::string ReplayLink::ReadError() const {
  return player_->reader().error();
}

bool ReplayLink::Torn() const {
  return player_->reader().torn();
}

bool ReplayLink::AtStop() {
  return player_->AtStop();
}

std::optional<std::uint64_t> ReplayLink::StopCount() const {
  return player_->stop_count();
}

std::int64_t ReplayLink::LastReadTimeUs() const {
  return player_->last_read_t_us();
}

std::optional<std::int64_t> ReplayLink::StartTimeUs() const {
  return player_->start_t_us();
}

std::optional<std::pair<std::int64_t, std::int64_t>> ReplayLink::UtcReading() const {
  return player_->utc();
}

bool ReplayLink::BetweenReads() {
  return player_->BetweenReads();
}

const CaptureEvent* ReplayLink::Upcoming(std::size_t i) {
  return player_->Upcoming(i);
}

std::int64_t ReplayLink::DueUs(std::int64_t t_us) const {
  return player_->DueUs(t_us);
}

void ReplayLink::TakeReads(std::size_t n) {
  player_->TakeReads(n);
}

std::vector<std::string> ReplayLink::SettingCommands() const {
  return player_->settings();
}

}  // namespace gyrovane::capture
