// The daemon's hub on simulated sensors that run on virtual clocks, with clients that are only
// numbers and outboxes: the hub is pumped in steps of the daemon's time and each client's lines
// are read out as JSON, so a test sees exactly what a client would, the same on every run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/hub.h"
#include "daemon/owned_sensor.h"
#include "sensor/source.h"

namespace gyrovane::daemon::testing {

using Json = nlohmann::json;

struct RigSensor {
  std::string serial;
  double skew_ppm = 0;
  std::vector<std::string> faults;
  Settings settings;
  // Open a lost sensor again after this long of the daemon's time; 0: never.
  std::chrono::milliseconds retry{0};
  std::shared_ptr<const profile::Profile> profile = nullptr;
};

class VirtualRig {
 public:
  explicit VirtualRig(Hub::Options options = {}) : hub_(WithRelease(options)) {}

  static Hub::Options WithRelease(Hub::Options o) {
    o.release = "test";
    return o;
  }

  void Add(const RigSensor& s) {
    sensor::SourceSpec spec;
    spec.backend = link::Backend::Simulated;
    spec.virtual_time = true;
    spec.simulated_serial = s.serial;
    spec.simulated_skew_ppm = s.skew_ppm;
    spec.faults = s.faults;
    // Every virtual clock starts at 0 with the daemon's time: a step counts from there, and so
    // reaches every sensor at the same instant.
    spec.shared_fault_origin_us = 0;
    OwnedSensor::Options o;
    o.retry = s.retry;
    hub_.AddSensor(
        std::make_unique<OwnedSensor>(sensor::OpenSource(spec), s.settings, o, s.profile));
  }
  void Add(std::unique_ptr<sensor::Source> source, Settings settings = {}) {
    OwnedSensor::Options o;
    o.retry = std::chrono::milliseconds(0);
    hub_.AddSensor(std::make_unique<OwnedSensor>(std::move(source), settings, o));
  }

  std::uint64_t Connect() { return hub_.Connect(); }
  void Send(std::uint64_t client, const std::string& line) { hub_.Received(client, line + "\n"); }

  // Runs the daemon's time on by `ms` in pumps 10 ms apart, as the loop does.
  void Run(int ms) {
    for (int t = 0; t < ms; t += 10) {
      now_s_ += 0.010;
      hub_.Pump(now_s_);
    }
  }
  // Pumps once without moving time: answers and events that are already due.
  void Pump() { hub_.Pump(now_s_); }

  // Everything the client has been sent since the last read, as raw lines.
  std::vector<std::string> Lines(std::uint64_t client) {
    Outbox* box = hub_.outbox(client);
    std::vector<std::string> out;
    if (box == nullptr) return out;
    std::string_view pending = box->Pending();
    while (!pending.empty()) {
      const std::size_t nl = pending.find('\n');
      EXPECT_NE(nl, std::string_view::npos) << "a line without its end";
      if (nl == std::string_view::npos) break;
      out.emplace_back(pending.substr(0, nl));
      pending.remove_prefix(nl + 1);
    }
    box->Sent(box->size());
    return out;
  }
  std::vector<Json> Read(std::uint64_t client) {
    std::vector<Json> out;
    for (const std::string& l : Lines(client)) {
      Json j = Json::parse(l, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << l;
      out.push_back(std::move(j));
    }
    return out;
  }

  Hub& hub() { return hub_; }
  double now_s() const { return now_s_; }

 private:
  Hub hub_;
  double now_s_ = 0;
};

// The objects of one class, in order.
inline std::vector<Json> OfClass(const std::vector<Json>& lines, const std::string& cls) {
  std::vector<Json> out;
  for (const Json& j : lines) {
    if (j.value("class", "") == cls) out.push_back(j);
  }
  return out;
}

// Every sample row a client got, by serial number, in the order received.
inline std::map<std::string, std::vector<Json>> RowsBySerial(const std::vector<Json>& lines) {
  std::map<std::string, std::vector<Json>> out;
  for (const Json& j : OfClass(lines, "SAMPLES")) {
    auto& rows = out[j["serial"].get<std::string>()];
    EXPECT_EQ(j["first"], j["rows"][0][0]);
    for (const Json& r : j["rows"]) rows.push_back(r);
  }
  return out;
}

}  // namespace gyrovane::daemon::testing
