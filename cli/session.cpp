#include "cli/session.h"

#include <fmt/format.h>

#include "cli/toolkit_names.h"
#include "link/text.h"
#include "sensor/failure.h"

namespace gyrovane::cli {

Session::Session(sensor::Source& source)
    : created_us_(source.clock().NowUs()),
      // Without -v only the writes are wanted, to count them.
      link_(
          source.link(), [this](const LinkCall& call) { OnLinkCall(call); },
          Verbosity() > 0 ? Heard::EveryCall : Heard::AllButPollsAndReads),
      session_(source, &link_) {
  session_.on_report = [](const std::string& line) { PrintLine(line); };
  // The open waits up to two seconds for a sensor that may never answer: Ctrl-C ends it, before
  // any tick runs, and the control's own wait unwinds with it.
  session_.host().before_wait = [this] {
    if (interruptible_ && Interrupted()) {
      throw CommandError(kExitInterrupted, "interrupted while the sensor was being opened");
    }
  };
}

void Session::OnLinkCall(const LinkCall& call) {
  if (call.op == link::Operation::Write) bytes_written_ += call.bytes.size();
  const int verbosity = Verbosity();
  if (verbosity == 0) return;
  // A poll that finds the queue as expected comes a hundred times a second: only at -vv.
  if (call.op == link::Operation::BytesQueued && call.status == link::status::kOk &&
      verbosity < 2) {
    return;
  }
  const double t = static_cast<double>(session_.host().clock().NowUs() - created_us_) / 1e6;
  PrintLine(fmt::format("link {:.3f} {}", t, LinkCallInWords(call)));
}

void Session::Open() {
  interruptible_ = true;
  try {
    session_.Open();
  } catch (const sensor::Failure& failure) {
    interruptible_ = false;
    ThrowAsCommandError(failure);
  } catch (...) {
    interruptible_ = false;
    throw;
  }
  interruptible_ = false;
}

}  // namespace gyrovane::cli
