/*
 * Wraps a link so that a listener hears of its calls. TracedLink::Open opens the inner port and
 * puts a TracedPort around it; each TracedPort method makes the inner call first, packs operation,
 * arguments and status into a LinkCall, and returns the inner status unchanged through Tell.
 * LinkCallInWords stands apart from that path and turns one such call into a line of text.
 */
#include "cli/traced_link.h"

#include <fmt/format.h>

#include <algorithm>

#include "capture/capture_file.h"

namespace gyrovane::cli {

using link::Operation;
using link::Status;

namespace {

// What -v shows of a read: enough to recognise the records, not a screenful a tick.
constexpr std::size_t kShownBytes = 48;

// The LinkCall only views `bytes`, which belong to the caller's buffer. A listener that wants them
// after it returns must copy them.
LinkCall Call(Operation op, Status status, std::string_view bytes = {}, std::uint32_t count = 0,
              std::string setting = {}) {
  LinkCall call;
  call.op = op;
  call.status = status;
  call.bytes = bytes;
  call.count = count;
  call.setting = std::move(setting);
  return call;
}

class TracedPort final : public link::Port {
 public:
  TracedPort(std::unique_ptr<link::Port> inner, std::shared_ptr<TracedLink::Listener> listener,
             Heard heard)
      : inner_(std::move(inner)),
        listener_(std::move(listener)),
        polls_and_reads_(heard == Heard::EveryCall) {}

  Status Purge() override { return Tell(Call(Operation::Purge, inner_->Purge())); }
  Status SetBaudRate(std::uint32_t baud) override {
    return Tell(Call(Operation::SetBaudRate, inner_->SetBaudRate(baud), {}, 0,
                     fmt::format("{} baud", baud)));
  }
  Status SetFraming(link::Framing f) override {
    // Eight data bits, odd parity and one stop bit give "8O1".
    const char parity = f.parity == link::Parity::None  ? 'N'
                        : f.parity == link::Parity::Odd ? 'O'
                                                        : 'E';
    return Tell(Call(
        Operation::SetFraming, inner_->SetFraming(f), {}, 0,
        fmt::format("{}{}{}", f.data_bits, parity, f.stop_bits == link::StopBits::One ? 1 : 2)));
  }
  Status SetFlowControl(link::FlowControl flow) override {
    return Tell(Call(Operation::SetFlowControl, inner_->SetFlowControl(flow), {}, 0,
                     flow == link::FlowControl::RtsCts ? "RTS/CTS" : "none"));
  }
  Status SetTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) override {
    return Tell(Call(Operation::SetTimeouts, inner_->SetTimeouts(read, write), {}, 0,
                     fmt::format("read {} ms, write {} ms", read.count(), write.count())));
  }
  Status SetRts() override { return Tell(Call(Operation::SetRts, inner_->SetRts())); }
  Status Write(std::string_view bytes, std::uint32_t* written) override {
    // The listener hears of the bytes accepted, not those offered: of 10 offered with *written at
    // 6, the first 6. *written is read whatever the status, so it must hold a value even when the
    // write fails.
    const Status st = inner_->Write(bytes, written);
    return Tell(
        Call(Operation::Write, st, bytes.substr(0, std::min<std::size_t>(*written, bytes.size()))));
  }
  Status BytesQueued(std::uint32_t* queued) override {
    // Returns before a LinkCall is built, which keeps the untraced path cheap; Read does the same.
    if (!polls_and_reads_) return inner_->BytesQueued(queued);
    const Status st = inner_->BytesQueued(queued);
    return Tell(Call(Operation::BytesQueued, st, {}, *queued));
  }
  Status Read(std::span<char> into, std::uint32_t* read) override {
    if (!polls_and_reads_) return inner_->Read(into, read);
    const Status st = inner_->Read(into, read);
    // The view is cut to the buffer's size, since a larger *read would make it run past the end of
    // `into`.
    return Tell(Call(Operation::Read, st,
                     std::string_view(into.data(), std::min<std::size_t>(*read, into.size()))));
  }
  Status Close() override { return Tell(Call(Operation::Close, inner_->Close())); }

 private:
  Status Tell(const LinkCall& call) {
    // An empty std::function throws when called, so a link without a listener needs this test.
    if (*listener_) (*listener_)(call);
    return call.status;
  }

  std::unique_ptr<link::Port> inner_;
  std::shared_ptr<TracedLink::Listener> listener_;
  bool polls_and_reads_;
};

std::string Plural(std::size_t n, const char* word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

}  // namespace

std::string LinkCallInWords(const LinkCall& call) {
  std::string out(link::OperationName(call.op));
  // No " " + std::string&& here: GCC 12 at -O3 warns falsely (-Wrestrict) on it, and warnings
  // are errors.
  switch (call.op) {
    case Operation::Open:
      out += ' ';
      out += capture::EscapeBytes(call.bytes);
      break;
    case Operation::Write:
    case Operation::Read:
      if (!call.bytes.empty()) {
        out += ' ';
        out += capture::EscapeBytes(call.bytes.substr(0, kShownBytes));
        if (call.bytes.size() > kShownBytes) out += "...";
      }
      // The count is of all the bytes, also when the text is cut: a read of 60 bytes shows the
      // first 48, then "..." and "(60 bytes)".
      out += fmt::format(" ({})", Plural(call.bytes.size(), "byte"));
      break;
    case Operation::BytesQueued:
      // The count is shown only on success; after a failed poll it says nothing about the queue.
      if (call.status == link::status::kOk) out += fmt::format(" {}", Plural(call.count, "byte"));
      break;
    default:
      if (!call.setting.empty()) out += " " + call.setting;
      break;
  }
  if (call.status == link::status::kOk) return out + ": ok";
  return out + fmt::format(": {}, {}", call.status, link::StatusName(call.status));
}

TracedLink::TracedLink(link::Link& inner, Listener listener, Heard heard)
    : inner_(inner), listener_(std::make_shared<Listener>(std::move(listener))), heard_(heard) {}

link::Status TracedLink::Open(std::string_view serial, std::unique_ptr<link::Port>* port) {
  std::unique_ptr<link::Port> inner;
  const Status st = inner_.Open(serial, &inner);
  // Failed opens are told too, whatever heard_ says. The serial is cut at its first NUL, so
  // padding from a fixed-size buffer is not shown; without a NUL, find gives npos and the whole
  // text is kept.
  if (*listener_) {
    (*listener_)(Call(Operation::Open, st, serial.substr(0, serial.find('\0'))));
  }
  // On failure *port is left as it was. The new port shares the listener, so it can go on telling
  // after this link is gone.
  if (st == link::status::kOk)
    *port = std::make_unique<TracedPort>(std::move(inner), listener_, heard_);
  return st;
}

}  // namespace gyrovane::cli
