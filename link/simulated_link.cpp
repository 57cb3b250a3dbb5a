/*
 * Answers link calls from sensors held in memory. A handle is the address of a sensor's entry in
 * devices_: OpenEx hands it out, and the later calls turn it back into the entry before they touch
 * the sensor. Check does this for every call but Close and also asks the sensor whether the
 * operation is to fail, so a fault status comes back before any data moves.
 */
#include "link/simulated_link.h"

#include <algorithm>

namespace gyrovane::link {

// The list is filled once here and never grows afterwards. Handles are addresses of its elements,
// so adding one later could move them all and leave open handles dangling.
SimulatedLink::SimulatedLink(std::vector<sim::SimulatedSensor*> sensors) {
  devices_.reserve(sensors.size());
  for (auto* s : sensors) devices_.push_back({s, false});
}

// Compares addresses and never dereferences the handle, so a null or foreign value is simply not
// found.
SimulatedLink::Device* SimulatedLink::Find(Handle h) {
  for (Device& d : devices_) {
    if (static_cast<void*>(&d) == h) return &d;
  }
  return nullptr;
}

// *out is set even when the sensor returns a fault, and left alone for a bad handle; callers use
// it only after kOk.
Status SimulatedLink::Check(Handle h, sim::Op op, Device** out) {
  Device* d = Find(h);
  if (d == nullptr || !d->open) {
    ++stale_handle_calls_;
    return status::kInvalidHandle;
  }
  *out = d;
  return d->sensor->Fault(op);
}

bool SimulatedLink::IsOpen(const sim::SimulatedSensor& s) const {
  return std::any_of(devices_.begin(), devices_.end(),
                     [&](const Device& d) { return d.sensor == &s && d.open; });
}

Status SimulatedLink::OpenEx(const std::string& serial, std::uint32_t flags, Handle* handle) {
  if (flags != kOpenBySerialNumber) return status::kInvalidParameter;
  for (Device& d : devices_) {
    if (d.sensor->serial() != serial.c_str()) continue;
    // With two sensors of the same serial number the first one decides, so the second is never
    // reached.
    if (d.open) return status::kDeviceNotOpened;
    // A fault here leaves the device closed and *handle untouched.
    if (const Status st = d.sensor->Fault(sim::Op::OpenEx); st != status::kOk) return st;
    d.open = true;
    *handle = &d;
    return status::kOk;
  }
  return status::kDeviceNotFound;
}

Status SimulatedLink::Purge(Handle h, std::uint32_t mask) {
  Device* d = nullptr;
  const Status st = Check(h, sim::Op::Purge, &d);
  // Only bit 0 of the mask has an effect: 1 and 3 purge, 2 just returns the status.
  if (st == status::kOk && (mask & 1) != 0) d->sensor->PurgeBuffers();
  return st;
}

Status SimulatedLink::SetDivisor(Handle h, std::uint16_t divisor) {
  Device* d = nullptr;
  const Status st = Check(h, sim::Op::SetDivisor, &d);
  // A bad handle or a fault takes precedence over the zero divisor.
  return st == status::kOk && divisor == 0 ? status::kInvalidBaudRate : st;
}

Status SimulatedLink::SetDataCharacteristics(Handle h, std::uint8_t, std::uint8_t, std::uint8_t) {
  Device* d = nullptr;
  return Check(h, sim::Op::SetDataCharacteristics, &d);
}

Status SimulatedLink::SetFlowControl(Handle h, std::uint16_t, std::uint8_t, std::uint8_t) {
  Device* d = nullptr;
  return Check(h, sim::Op::SetFlowControl, &d);
}

Status SimulatedLink::SetTimeouts(Handle h, std::uint32_t, std::uint32_t) {
  Device* d = nullptr;
  return Check(h, sim::Op::SetTimeouts, &d);
}

Status SimulatedLink::SetRts(Handle h) {
  Device* d = nullptr;
  return Check(h, sim::Op::SetRts, &d);
}

Status SimulatedLink::Write(Handle h, const void* bytes, std::uint32_t count,
                            std::uint32_t* written) {
  *written = 0;
  Device* d = nullptr;
  const Status st = Check(h, sim::Op::Write, &d);
  if (st != status::kOk) return st;
  *written = d->sensor->Receive({static_cast<const char*>(bytes), count});
  return status::kOk;
}

Status SimulatedLink::GetQueueStatus(Handle h, std::uint32_t* queued) {
  Device* d = nullptr;
  const Status st = Check(h, sim::Op::GetQueueStatus, &d);
  // On failure *queued keeps its old value, whereas Read and Write zero their counts first.
  if (st == status::kOk) *queued = d->sensor->Available();
  return st;
}

Status SimulatedLink::Read(Handle h, void* buffer, std::uint32_t count, std::uint32_t* read) {
  *read = 0;
  Device* d = nullptr;
  const Status st = Check(h, sim::Op::Read, &d);
  if (st != status::kOk) return st;
  // A real device would block here for the read time-out: note it, deliver what there is.
  if (count > d->sensor->Available()) d->sensor->NoteOverRead();
  *read = d->sensor->Take(static_cast<char*>(buffer), count);
  return status::kOk;
}

Status SimulatedLink::Close(Handle h) {
  Device* d = Find(h);
  if (d == nullptr || !d->open) {
    ++stale_handle_calls_;
    return status::kInvalidHandle;
  }
  // Closed before the fault is asked for, so the handle is stale even when Close returns an error.
  d->open = false;
  return d->sensor->Fault(sim::Op::Close);
}

}  // namespace gyrovane::link
