// The daemon's request reader on arbitrary bytes: the parser alone, and the hub reading them as
// a client's stream cut at an arbitrary place. Besides not crashing, a request read is one the
// daemon can act on (serial numbers it would look up, settings in range, a decimation of at
// least one), a refusal says why, every answer is one JSON object of a known class on one line,
// and the client's outbox stays within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "control/protocol.h"
#include "daemon/hub.h"
#include "daemon/protocol.h"
#include "link/serial_number.h"

namespace {

using namespace gyrovane;
using namespace gyrovane::daemon;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "daemon_request_fuzz: %s\n", what);
  std::abort();
}

void CheckSerial(const std::string& serial, bool may_be_empty) {
  if (serial.empty() && may_be_empty) return;
  if (!link::CheckSerialNumber(serial).empty()) Fail("a serial number the check refuses");
}

void CheckParsed(std::string_view line) {
  const ParsedRequest parsed = ParseRequest(line);
  if (!parsed.request) {
    if (parsed.error.empty()) Fail("a refusal without words");
    return;
  }
  if (!parsed.error.empty()) Fail("a request with an error");
  if (line.size() > kMaxRequestBytes) Fail("an oversized request read");
  if (const auto* watch = std::get_if<WatchRequest>(&*parsed.request)) {
    if (watch->every < 1 || watch->every > kMaxEvery) Fail("a decimation out of range");
    if (watch->serials.size() > kMaxWatchSerials) Fail("too many serial numbers");
    for (const std::string& s : watch->serials) CheckSerial(s, false);
  } else if (const auto* set = std::get_if<SetRequest>(&*parsed.request)) {
    CheckSerial(set->serial, true);
    if (!set->gain && !set->filter && !set->rate) Fail("a SET of nothing");
    if (set->gain && !protocol::kGain.Holds(*set->gain)) Fail("a gain out of range");
    if (set->filter && !protocol::kFilter.Holds(*set->filter)) Fail("a filter out of range");
    if (set->rate && !protocol::kRate.Holds(*set->rate)) Fail("a rate out of range");
  } else if (const auto* params = std::get_if<ParamsRequest>(&*parsed.request)) {
    CheckSerial(params->serial, true);
    if (params->text.empty()) Fail("empty parameters");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CheckParsed(bytes);

  Hub::Options options;
  options.release = "fuzz";
  options.client_data_limit = 16 * 1024;
  options.client_hard_limit = 32 * 1024;
  Hub hub(options);
  const std::uint64_t client = hub.Connect();
  // The first byte says where the stream is cut in two.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  hub.Received(client, std::string_view(bytes).substr(0, cut));
  hub.Received(client, std::string_view(bytes).substr(cut));
  Outbox* box = hub.outbox(client);
  if (box == nullptr) Fail("the client is gone");
  if (box->size() > options.client_hard_limit) Fail("the outbox is over its hard limit");
  std::string_view out = box->Pending();
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    if (nl == std::string_view::npos) Fail("an answer without its newline");
    const nlohmann::json j = nlohmann::json::parse(out.substr(0, nl), nullptr, false);
    if (!j.is_object() || !j.contains("class"))
      Fail("an answer that is not an object with a class");
    const std::string cls = j["class"].get<std::string>();
    if (cls != "VERSION" && cls != "ERROR" && cls != "DEVICES" && cls != "WATCH") {
      Fail("an answer of an unexpected class");
    }
    out.remove_prefix(nl + 1);
  }
  return 0;
}
