// A stand-in for the vendor's D2XX library, for tests of the real run-time binding: the same
// exported names and calling shape (link/d2xx_abi.h, checked below), backed by two simulated
// sensors, "GV000001" and "GV000002", on the steady clock. Built as libftd2xx.so on Linux and,
// with fake_d2xx.def, as FTD2XX.DLL with MinGW-w64. Built with GYROVANE_FAKE_LACK_SET_DIVISOR
// it lacks FT_SetDivisor, like a library too old or too broken to serve; built with
// GYROVANE_FAKE_LACK_OPTIONAL it lacks the functions the control never calls and the link binds
// only if present: the latency timer and the two listing functions, as an older library may.
//
// Tests steer it through two extra exports (fake_d2xx_control.h): GvFake_Control, which takes
// one command as text, and GvFake_Query, which answers one question as a number.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "link/d2xx_abi.h"
#include "sim/simulated_link.h"
#include "sim/simulated_sensor.h"
#include "tests/fake_d2xx/fake_d2xx_control.h"
#include "timing/clock.h"

#ifdef _WIN32
#define GYROVANE_FAKE_EXPORT  // exported, undecorated, by the .def file
#else
// Default visibility keeps these names in the shared object's symbol table even if the rest is
// built with hidden symbols, so a lookup by name at run time finds them.
#define GYROVANE_FAKE_EXPORT __attribute__((visibility("default")))
#endif

namespace {

using gyrovane::link::FlowControl;
using gyrovane::link::OperationName;
using gyrovane::link::Parity;
using gyrovane::link::Port;
using gyrovane::link::StopBits;
namespace d2xx = gyrovane::link::d2xx;
using gyrovane::link::Status;
using gyrovane::link::d2xx::Dword;
using gyrovane::link::d2xx::FtHandle;
namespace status = gyrovane::link::status;
namespace sim = gyrovane::sim;

// Everything one run of the library remembers: replacing this object resets sensors, handles,
// counters and limits together. Member order matters. The clock comes first because both sensors
// are built on it, the link follows the sensors it points to, and the ports come after the link so
// that they are destroyed before it.
struct Fake {
  explicit Fake(std::string second_serial = "GV000002")
      : second{clock, std::move(second_serial), 2} {}
  gyrovane::SteadyClock clock;
  sim::SimulatedSensor first{clock, "GV000001", 1};
  sim::SimulatedSensor second;
  gyrovane::sim::SimulatedLink link{std::vector<sim::SimulatedSensor*>{&first, &second}};
  // The handles handed out: each is its port's address.
  std::vector<std::unique_ptr<gyrovane::link::Port>> ports;
  // Raised by Find alone; GvFake_Query adds the link's own count to it.
  int stale_handle_calls = 0;
  long long open_calls = 0;
  long long latency_timer_ms = -1;  // as last set, -1 never
  int latency_timer_min_ms = 1;     // what the chips take; some libraries refuse 1
};

// Holds the one Fake of the process, empty until State() fills it. Control commands reset or
// replace it here, which ends every reference State() gave out earlier.
std::unique_ptr<Fake>& Slot() {
  static std::unique_ptr<Fake> fake;
  return fake;
}

// Builds the Fake on first use, so any export may be the first one called, also right after
// "reset".
Fake& State() {
  auto& fake = Slot();
  if (fake == nullptr) fake = std::make_unique<Fake>();
  return *fake;
}

// A handle this library handed out and has not closed; else the call is counted as stale.
Port* Find(FtHandle h) {
  Fake& f = State();
  // The handle is only compared with the live ports and never dereferenced, so a closed or made-up
  // value can be looked up without touching freed memory.
  for (const auto& p : f.ports) {
    if (p.get() == h) return p.get();
  }
  ++f.stale_handle_calls;
  return nullptr;
}

// The operations by the words of the library's calls, as tests name them.
bool ParseOp(const std::string& name, sim::Op* op) {
  // Tries each operation's name in turn; without an exact match `*op` is left as it was and the
  // caller refuses the command.
  for (int i = 0; i < sim::kOpCount; ++i) {
    if (name == OperationName(static_cast<sim::Op>(i))) {
      *op = static_cast<sim::Op>(i);
      return true;
    }
  }
  return false;
}

// Reads one word. A missing word leaves the string empty and fails like a wrong one, with `*value`
// untouched.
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
  // Counted before the flags are checked, so an open refused for its flags, or one the link fails,
  // still shows in "open-calls".
  ++State().open_calls;
  if (flags != d2xx::kOpenBySerialNumber) return status::kInvalidParameter;
  std::unique_ptr<Port> port;
  const Status st = State().link.Open(static_cast<const char*>(arg), &port);
  if (st != status::kOk) return st;
  *handle = port.get();
  // Moving the unique_ptr does not move the Port, so the address just handed out stays its handle,
  // also when the vector grows.
  State().ports.push_back(std::move(port));
  return status::kOk;
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_Purge(FtHandle h, Dword mask) {
  Port* p = Find(h);
  if (p == nullptr) return status::kInvalidHandle;
  // Only a purge of both directions at once is accepted; either bit alone is an invalid parameter.
  return mask == (d2xx::kPurgeRx | d2xx::kPurgeTx) ? p->Purge() : status::kInvalidParameter;
}

#ifndef GYROVANE_FAKE_LACK_SET_DIVISOR
GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_SetDivisor(FtHandle h, std::uint16_t divisor) {
  Port* p = Find(h);
  if (p == nullptr) return status::kInvalidHandle;
  // Turns the divisor back into a baud rate by integer division, so a divisor of 1 gives the
  // reference itself. Zero is passed on as rate 0, which avoids dividing by it and leaves the
  // verdict to the port.
  return p->SetBaudRate(divisor == 0 ? 0 : d2xx::kBaudReference / divisor);
}
#endif

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_SetDataCharacteristics(FtHandle h,
                                                                         std::uint8_t word_length,
                                                                         std::uint8_t stop_bits,
                                                                         std::uint8_t parity) {
  Port* p = Find(h);
  if (p == nullptr) return status::kInvalidHandle;
  // This check must come before the array lookup below, since `parity` is the index there.
  if (parity > d2xx::kParityEven ||
      (stop_bits != d2xx::kStopBits1 && stop_bits != d2xx::kStopBits2)) {
    return status::kInvalidParameter;
  }
  // The order must follow the library's parity numbers, with Even last at index kParityEven.
  const Parity parities[] = {Parity::None, Parity::Odd, Parity::Even};
  return p->SetFraming({word_length, stop_bits == d2xx::kStopBits2 ? StopBits::Two : StopBits::One,
                        parities[parity]});
}

// The last two arguments are unnamed and ignored: neither accepted flow mode uses them here.
GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_SetFlowControl(FtHandle h, std::uint16_t flow,
                                                                 std::uint8_t, std::uint8_t) {
  Port* p = Find(h);
  if (p == nullptr) return status::kInvalidHandle;
  if (flow != d2xx::kFlowNone && flow != d2xx::kFlowRtsCts) return status::kInvalidParameter;
  return p->SetFlowControl(flow == d2xx::kFlowRtsCts ? FlowControl::RtsCts : FlowControl::None);
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_SetTimeouts(FtHandle h, Dword read_ms,
                                                              Dword write_ms) {
  Port* p = Find(h);
  if (p == nullptr) return status::kInvalidHandle;
  return p->SetTimeouts(std::chrono::milliseconds(read_ms), std::chrono::milliseconds(write_ms));
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_SetRts(FtHandle h) {
  Port* p = Find(h);
  return p == nullptr ? status::kInvalidHandle : p->SetRts();
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_Write(FtHandle h, void* bytes, Dword count,
                                                        Dword* written) {
  // A null buffer is allowed when the count is 0. Arguments are checked before the handle, so a
  // call refused here does not count as stale.
  if (written == nullptr || (bytes == nullptr && count != 0)) return status::kInvalidParameter;
  Port* p = Find(h);
  if (p == nullptr) return status::kInvalidHandle;
  return p->Write({static_cast<const char*>(bytes), count}, written);
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_GetQueueStatus(FtHandle h, Dword* queued) {
  if (queued == nullptr) return status::kInvalidParameter;
  Port* p = Find(h);
  return p == nullptr ? status::kInvalidHandle : p->BytesQueued(queued);
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_Read(FtHandle h, void* buffer, Dword count,
                                                       Dword* read) {
  if (read == nullptr || (buffer == nullptr && count != 0)) return status::kInvalidParameter;
  Port* p = Find(h);
  if (p == nullptr) return status::kInvalidHandle;
  return p->Read({static_cast<char*>(buffer), count}, read);
}

GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_Close(FtHandle h) {
  Port* p = Find(h);
  if (p == nullptr) return status::kInvalidHandle;
  const Status st = p->Close();
  auto& ports = State().ports;
  // The port leaves the list whatever Close returned, and erasing destroys it, so `p` must not be
  // used afterwards. The search cannot miss, as Find took `p` from this same list. A second
  // FT_Close on the handle gets kInvalidHandle and raises the stale count.
  ports.erase(
      std::find_if(ports.begin(), ports.end(), [&](const auto& q) { return q.get() == p; }));
  return st;
}

#ifndef GYROVANE_FAKE_LACK_OPTIONAL
GYROVANE_FAKE_EXPORT Status GYROVANE_D2XX_CALL FT_SetLatencyTimer(FtHandle h, std::uint8_t ms) {
  if (Find(h) == nullptr) return status::kInvalidHandle;
  // With the default minimum of 1 only 0 is refused; after "latency-min 2" a request for 1 is
  // refused too, and the last accepted value stays recorded.
  if (ms < State().latency_timer_min_ms) return status::kInvalidParameter;
  State().latency_timer_ms = ms;
  return status::kOk;
}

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
  // Indexes 0 and 1 match the fixed count of 2 from FT_CreateDeviceInfoList. Each output below is
  // optional, and a null pointer skips it.
  if (index > 1) return status::kDeviceNotFound;
  Fake& f = State();
  const sim::SimulatedSensor& s = index == 0 ? f.first : f.second;
  if (flags != nullptr) *flags = f.link.IsOpen(s) ? gyrovane::link::d2xx::kDeviceOpenedFlag : 0;
  if (type != nullptr) *type = 5;
  if (id != nullptr) *id = 0x04036001;
  if (location != nullptr) *location = 0x11 + index;
  // No handle is given out here, even for an open sensor; the opened flag alone tells that.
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
    // The next State() call builds a new Fake, so counters return to 0, the latency timer to -1
    // and its minimum to 1.
    Slot().reset();
    return 0;
  }
  if (verb == "second-serial") {
    // Everything after the verb's one separating space, spaces included: a vendor may put
    // any text in a device's EEPROM.
    const std::string text = command;
    // Replaces the whole Fake, so this also acts as a reset. "second-serial A B" has 17 characters
    // and the verb 13, so the text from position 14, "A B", is the serial. The size test keeps
    // substr within the string when nothing follows the verb; the serial is then empty.
    Slot() = std::make_unique<Fake>(text.size() > verb.size() + 1 ? text.substr(verb.size() + 1)
                                                                  : std::string());
    return 0;
  }
  // Taken only after the two verbs that replace the Fake, as the reference would not outlive them.
  // The sensor commands below act on the first sensor only.
  sim::SimulatedSensor& s = State().first;
  bool on = false;
  if (verb == "fail") {
    std::string op_name;
    Status st = 0;
    int count = 1;
    sim::Op op{};
    if (!(in >> op_name >> st) || !ParseOp(op_name, &op)) return -1;
    // The count is optional. "fail Purge 4" leaves it at 1, but a word that is no number makes the
    // stream store 0, hence setting it again.
    if (!(in >> count)) count = 1;
    s.FailNext(op, st, count);
    return 0;
  }
  if (verb == "unplug") {
    s.Unplug();
    return 0;
  }
  // The verb and its word are tested together, so "tagging maybe" matches no branch and ends at
  // the final -1.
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
    // Checked as an int before the cast, so the narrowing below cannot change the value.
    if (!(in >> i) || i < 0 || i > 9) return -1;
    s.settings().interleave = static_cast<std::int16_t>(i);
    return 0;
  }
  if (verb == "latency-min") {
    int ms = -1;
    // The limit spans what FT_SetLatencyTimer's 8-bit argument can hold: 0 accepts everything, 255
    // only 255.
    if (!(in >> ms) || ms < 0 || ms > 255) return -1;
    State().latency_timer_min_ms = ms;
    return 0;
  }
  return -1;
}

GYROVANE_FAKE_EXPORT long long GYROVANE_D2XX_CALL GvFake_Query(const char* question) {
  if (question == nullptr) return -1;
  Fake& f = State();
  const std::string q = question;
  // The two counts never overlap: a call that Find rejects returns before it reaches the link.
  if (q == "stale-handle-calls") return f.stale_handle_calls + f.link.stale_handle_calls();
  if (q == "open") return f.link.IsOpen(f.first) ? 1 : 0;
  if (q == "open-calls") return f.open_calls;
  // Here -1 means never set, the same number an unknown question gets.
  if (q == "latency-timer") return f.latency_timer_ms;
  if (q == "second-open") return f.link.IsOpen(f.second) ? 1 : 0;
  if (q == "records-sent") return static_cast<long long>(f.first.records_sent());
  if (q == "commands") return static_cast<long long>(f.first.commands().size());
  return -1;
}

}  // extern "C"

// The exports must have exactly the types the link casts the loader's addresses to.
static_assert(std::is_same_v<decltype(&FT_OpenEx), d2xx::OpenExFn>);
// The loader hands back bare addresses, so a signature that drifted would only show as a broken
// call at run time; these checks stop the build instead.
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
#ifndef GYROVANE_FAKE_LACK_OPTIONAL
// Under the same condition as the definitions, because a build without the optional functions has
// nothing to take the address of.
static_assert(std::is_same_v<decltype(&FT_SetLatencyTimer), d2xx::SetLatencyTimerFn>);
static_assert(std::is_same_v<decltype(&FT_CreateDeviceInfoList), d2xx::CreateDeviceInfoListFn>);
static_assert(std::is_same_v<decltype(&FT_GetDeviceInfoDetail), d2xx::GetDeviceInfoDetailFn>);
#endif
// The two extra exports are held to the types in fake_d2xx_control.h, through which tests call
// them.
static_assert(std::is_same_v<decltype(&GvFake_Control), gyrovane::fake_d2xx::ControlFn>);
static_assert(std::is_same_v<decltype(&GvFake_Query), gyrovane::fake_d2xx::QueryFn>);
