// A stand-in for the vendor's D2XX library, for tests of the real run-time binding: the same
// exported names and calling shape (link/d2xx_abi.h, checked below), backed by two simulated
// sensors, "GV000001" and "GV000002", on the steady clock. Built as libftd2xx.so on Linux and,
// with fake_d2xx.def, as FTD2XX.DLL with MinGW-w64. Built with GYROVANE_FAKE_LACK_SET_DIVISOR
// it lacks FT_SetDivisor, like a library too old or too broken to serve; built with
// GYROVANE_FAKE_LACK_LISTING it lacks the two listing functions, which the control never calls.
//
// Tests steer it through two extra exports (fake_d2xx_control.h): GvFake_Control, which takes
// one command as text, and GvFake_Query, which answers one question as a number.
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "link/d2xx_abi.h"
#include "link/simulated_link.h"
#include "sim/clock.h"
#include "sim/simulated_sensor.h"
#include "tests/fake_d2xx/fake_d2xx_control.h"

#ifdef _WIN32
#define GYROVANE_FAKE_EXPORT  // exported, undecorated, by the .def file
#else
#define GYROVANE_FAKE_EXPORT __attribute__((visibility("default")))
#endif

namespace {

using gyrovane::link::Status;
using gyrovane::link::d2xx::Dword;
using gyrovane::link::d2xx::FtHandle;
namespace status = gyrovane::link::status;
namespace sim = gyrovane::sim;

struct Fake {
  explicit Fake(std::string second_serial = "GV000002")
      : second{clock, std::move(second_serial), 2} {}
  sim::SteadyClock clock;
  sim::SimulatedSensor first{clock, "GV000001", 1};
  sim::SimulatedSensor second;
  gyrovane::link::SimulatedLink link{{&first, &second}};
};

std::unique_ptr<Fake>& Slot() {
  static std::unique_ptr<Fake> fake;
  return fake;
}

Fake& State() {
  auto& fake = Slot();
  if (fake == nullptr) fake = std::make_unique<Fake>();
  return *fake;
}

bool ParseOp(const std::string& name, sim::Op* op) {
  static constexpr const char* kNames[sim::kOpCount] = {
      "OpenEx",         "Purge",       "SetDivisor", "SetDataCharacteristics",
      "SetFlowControl", "SetTimeouts", "SetRts",     "Write",
      "GetQueueStatus", "Read",        "Close"};
  for (int i = 0; i < sim::kOpCount; ++i) {
    if (name == kNames[i]) {
      *op = static_cast<sim::Op>(i);
      return true;
    }
  }
  return false;
}

bool OnOff(std::istringstream& in, bool* value) {
  std::string word;
  in >> word;
  if (word != "on" && word != "off") return false;
  *value = word == "on";
  return true;
}

}  // namespace

extern "C" {

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_OpenEx(void* arg, Dword flags, FtHandle* handle) {
  if (arg == nullptr || handle == nullptr) return status::kInvalidParameter;
  return State().link.OpenEx(static_cast<const char*>(arg), flags, handle);
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_Purge(FtHandle h, Dword mask) {
  return State().link.Purge(h, mask);
}

#ifndef GYROVANE_FAKE_LACK_SET_DIVISOR
GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_SetDivisor(FtHandle h, std::uint16_t divisor) {
  return State().link.SetDivisor(h, divisor);
}
#endif

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_SetDataCharacteristics(FtHandle h,
                                                                         std::uint8_t word_length,
                                                                         std::uint8_t stop_bits,
                                                                         std::uint8_t parity) {
  return State().link.SetDataCharacteristics(h, word_length, stop_bits, parity);
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_SetFlowControl(FtHandle h, std::uint16_t flow,
                                                                 std::uint8_t xon,
                                                                 std::uint8_t xoff) {
  return State().link.SetFlowControl(h, flow, xon, xoff);
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_SetTimeouts(FtHandle h, Dword read_ms,
                                                              Dword write_ms) {
  return State().link.SetTimeouts(h, read_ms, write_ms);
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_SetRts(FtHandle h) {
  return State().link.SetRts(h);
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_Write(FtHandle h, void* bytes, Dword count,
                                                        Dword* written) {
  if (written == nullptr || (bytes == nullptr && count != 0)) return status::kInvalidParameter;
  return State().link.Write(h, bytes, count, written);
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_GetQueueStatus(FtHandle h, Dword* queued) {
  if (queued == nullptr) return status::kInvalidParameter;
  return State().link.GetQueueStatus(h, queued);
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_Read(FtHandle h, void* buffer, Dword count,
                                                       Dword* read) {
  if (read == nullptr || (buffer == nullptr && count != 0)) return status::kInvalidParameter;
  return State().link.Read(h, buffer, count, read);
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_Close(FtHandle h) {
  return State().link.Close(h);
}

#ifndef GYROVANE_FAKE_LACK_LISTING
GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_CreateDeviceInfoList(Dword* count) {
  if (count == nullptr) return status::kInvalidParameter;
  *count = 2;
  return status::kOk;
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_GetDeviceInfoDetail(Dword index, Dword* flags,
                                                                      Dword* type, Dword* id,
                                                                      Dword* location, void* serial,
                                                                      void* description,
                                                                      FtHandle* handle) {
  if (index > 1) return status::kDeviceNotFound;
  Fake& f = State();
  const sim::SimulatedSensor& s = index == 0 ? f.first : f.second;
  if (flags != nullptr) *flags = f.link.IsOpen(s) ? gyrovane::link::d2xx::kDeviceOpenedFlag : 0;
  if (type != nullptr) *type = 5;
  if (id != nullptr) *id = 0x04036001;
  if (location != nullptr) *location = 0x11 + index;
  if (handle != nullptr) *handle = nullptr;
  if (serial != nullptr) std::strncpy(static_cast<char*>(serial), s.serial().c_str(), 15);
  if (description != nullptr) {
    std::strncpy(static_cast<char*>(description), "Gyrovane Sensor", 63);
  }
  return status::kOk;
}

#endif

GYROVANE_FAKE_EXPORT int GYROVANE_D2XX_CALL GvFake_Control(const char* command) {
  if (command == nullptr) return -1;
  std::istringstream in(command);
  std::string verb;
  in >> verb;
  if (verb == "reset") {
    Slot().reset();
    return 0;
  }
  if (verb == "second-serial") {
    // Everything after the verb's one separating space, spaces included: a vendor may put
    // any text in a device's EEPROM.
    const std::string text = command;
    Slot() = std::make_unique<Fake>(text.size() > verb.size() + 1 ? text.substr(verb.size() + 1)
                                                                  : std::string());
    return 0;
  }
  sim::SimulatedSensor& s = State().first;
  bool on = false;
  if (verb == "fail") {
    std::string op_name;
    Status st = 0;
    int count = 1;
    sim::Op op{};
    if (!(in >> op_name >> st) || !ParseOp(op_name, &op)) return -1;
    if (!(in >> count)) count = 1;
    s.FailNext(op, st, count);
    return 0;
  }
  if (verb == "unplug") {
    s.Unplug();
    return 0;
  }
  if (verb == "tagging" && OnOff(in, &on)) {
    s.SetTagging(on);
    return 0;
  }
  if (verb == "ignore-settings" && OnOff(in, &on)) {
    s.IgnoreSettingsRequest(on);
    return 0;
  }
  if (verb == "interleave") {
    int i = -1;
    if (!(in >> i) || i < 0 || i > 9) return -1;
    s.settings().interleave = static_cast<std::int16_t>(i);
    return 0;
  }
  return -1;
}

GYROVANE_FAKE_EXPORT long long GYROVANE_D2XX_CALL GvFake_Query(const char* question) {
  if (question == nullptr) return -1;
  Fake& f = State();
  const std::string q = question;
  if (q == "stale-handle-calls") return f.link.stale_handle_calls();
  if (q == "open") return f.link.IsOpen(f.first) ? 1 : 0;
  if (q == "second-open") return f.link.IsOpen(f.second) ? 1 : 0;
  if (q == "records-sent") return static_cast<long long>(f.first.records_sent());
  if (q == "commands") return static_cast<long long>(f.first.commands().size());
  return -1;
}

}  // extern "C"

// The exports must have exactly the types the link casts the loader's addresses to.
namespace d2xx = gyrovane::link::d2xx;
static_assert(std::is_same_v<decltype(&FT_OpenEx), d2xx::OpenExFn>);
static_assert(std::is_same_v<decltype(&FT_Purge), d2xx::PurgeFn>);
#ifndef GYROVANE_FAKE_LACK_SET_DIVISOR
static_assert(std::is_same_v<decltype(&FT_SetDivisor), d2xx::SetDivisorFn>);
#endif
static_assert(std::is_same_v<decltype(&FT_SetDataCharacteristics), d2xx::SetDataCharacteristicsFn>);
static_assert(std::is_same_v<decltype(&FT_SetFlowControl), d2xx::SetFlowControlFn>);
static_assert(std::is_same_v<decltype(&FT_SetTimeouts), d2xx::SetTimeoutsFn>);
static_assert(std::is_same_v<decltype(&FT_SetRts), d2xx::SetRtsFn>);
static_assert(std::is_same_v<decltype(&FT_Write), d2xx::WriteFn>);
static_assert(std::is_same_v<decltype(&FT_GetQueueStatus), d2xx::GetQueueStatusFn>);
static_assert(std::is_same_v<decltype(&FT_Read), d2xx::ReadFn>);
static_assert(std::is_same_v<decltype(&FT_Close), d2xx::CloseFn>);
#ifndef GYROVANE_FAKE_LACK_LISTING
static_assert(std::is_same_v<decltype(&FT_CreateDeviceInfoList), d2xx::CreateDeviceInfoListFn>);
static_assert(std::is_same_v<decltype(&FT_GetDeviceInfoDetail), d2xx::GetDeviceInfoDetailFn>);
#endif
static_assert(std::is_same_v<decltype(&GvFake_Control), gyrovane::fake_d2xx::ControlFn>);
static_assert(std::is_same_v<decltype(&GvFake_Query), gyrovane::fake_d2xx::QueryFn>);
