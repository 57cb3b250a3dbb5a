// Everything the control needs of its container. The COM server, the command-line host and the
// test host each implement it, so the control's logic is the same code everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "about/about.h"

namespace gyrovane {

// The host's property store, as given to ReadProperties / WriteProperties.
class PropertyStore {
 public:
  virtual ~PropertyStore() = default;
  // The stored value as text, or `fallback` when the store has no value of that name.
  virtual std::u16string ReadText(std::u16string_view name, std::u16string_view fallback) = 0;
  // A store may leave out a value equal to `fallback`.
  virtual void WriteText(std::u16string_view name, std::u16string_view value,
                         std::u16string_view fallback) = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // The control's three events. Each is synchronous: it returns when the host's handlers have
  // returned, and they may call the control. The arguments are by reference, as the event
  // interface passes them; the control hands out copies and never reads them back, so a
  // handler's write-back has no effect on it.
  virtual void OnError(std::int32_t& number) = 0;
  virtual void OnDataReceived() = 0;
  virtual void OnLabel(std::u16string& text) = 0;
  virtual void PropertyChanged(std::u16string_view name) = 0;
  virtual std::u16string AmbientDisplayName() = 0;
  virtual void SetFaceColor(std::int32_t bgr) = 0;
  // Switches the control's 10 ms timer; each tick calls Gyrovane::TimerTick on this thread.
  virtual void SetTimerEnabled(bool enabled) = 0;
  // Modal, one OK button, no icon, the platform's default caption. Messages keep being
  // processed (ticks run) while it is shown.
  virtual void MessageBox(std::u16string_view text) = 0;
  // Processes the messages pending in the thread's queue, timer ticks included. May block until
  // at least one message arrives, so a loop around it does not spin a core.
  virtual void ProcessPendingMessages() = 0;
  // Modal, no owner; returns when the user has closed it.
  virtual void ShowAboutBox(const about::AboutTexts& texts) = 0;
  // Monotonic milliseconds, for the bounded wait of INSOpen.
  virtual std::int64_t MonotonicMs() = 0;
};

}  // namespace gyrovane
