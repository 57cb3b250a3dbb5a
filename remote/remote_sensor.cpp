/*
 * Gives a host the calls of a sensor of its own, answered from what a daemon sends. Pump reads
 * objects from the client and Handle sorts them by class into shared state: samples, gaps,
 * notices, raw entries, the session and the sensor's state. Take, TakeNotices and TakeRaw then
 * hand over what has gathered. Pump and Handle take no lock themselves; their callers here hold
 * mutex_. Samples are queued only between Start and Stop, and a capture needs WatchRaw before
 * Restart, so that its entries begin with the new open.
 */
#include "remote/remote_sensor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "control/gyrovane.h"
#include "control/protocol.h"
#include "remote/wire.h"
#include "sensor/failure.h"
#include "sensor/words.h"
#include "sim/simulated_sensor.h"
#include "timing/utc_time.h"

namespace gyrovane::remote {

namespace {

using Steady = std::chrono::steady_clock;
using sensor::Failure;
using sensor::FailureKind;

// Bounds Start's wait for the stream's start; after it Start returns with session_ still 0.
constexpr std::chrono::milliseconds kStartWait{5000};
// How often a client that does not watch the sensor reads its state from the listing.
constexpr std::chrono::milliseconds kListingEvery{1000};

std::int64_t TimeOf(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number() ? Microseconds(it->get<double>()) : 0;
}

// A raw entry, [time, event, ...], as a capture's event on the daemon's clock.
std::optional<capture::CaptureEvent> EntryOf(const Json& e) {
  // Handle drops an entry that comes back as nullopt and goes on with the next, so one bad entry
  // does not cost the others.
  if (!e.is_array() || e.size() < 2 || !e[0].is_number() || !e[1].is_string()) return std::nullopt;
  capture::CaptureEvent out;
  out.t_us = Microseconds(e[0].get<double>());
  const std::string kind = e[1].get<std::string>();
  const auto text = [&](std::size_t i) {
    return e.size() > i && e[i].is_string() ? e[i].get<std::string>() : std::string();
  };
  if (kind == "open") {
    out.kind = capture::CaptureEvent::Kind::Open;
    out.text = text(2);
  } else if (kind == "write" || kind == "read") {
    out.kind =
        kind == "read" ? capture::CaptureEvent::Kind::Read : capture::CaptureEvent::Kind::Write;
    const auto bytes = capture::UnescapeBytes(text(2));
    // Bytes that cannot be decoded drop the whole entry, rather than leave a transfer in the
    // capture with the wrong content.
    if (!bytes) return std::nullopt;
    out.bytes = *bytes;
  } else if (kind == "fail") {
    out.kind = capture::CaptureEvent::Kind::Fail;
    out.text = text(2);
    // An entry of three elements, time, event and text, carries no status and gets 0.
    out.status = e.size() > 3 && e[3].is_number_integer() ? e[3].get<std::int32_t>() : 0;
  } else if (kind == "close") {
    out.kind = capture::CaptureEvent::Kind::Close;
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// socket_ is copied from the client, so client_ has to stay declared before it in the class. The
// copy is what still names the daemon once Close has let the client go.
RemoteSensor::RemoteSensor(std::unique_ptr<DaemonClient> client, const std::string& serial)
    : client_(std::move(client)), socket_(client_->socket()) {
  const std::vector<DaemonSensor> owned = client_->Devices();
  const std::string where = "the gyrovane daemon at " + socket_.string();
  if (serial.empty()) {
    // Without a serial the choice must be unambiguous: no sensor gives NotFound, two or more give
    // Ambiguous, and simulated ones count as well.
    if (owned.size() != 1) {
      throw Failure(
          owned.empty() ? FailureKind::NotFound : FailureKind::Ambiguous,
          owned.empty() ? where + " owns no sensor" : where + " owns several sensors: name one");
    }
    listed_ = owned.front();
  } else {
    bool found = false;
    for (const DaemonSensor& s : owned) {
      if (s.serial == serial) {
        listed_ = s;
        found = true;
      }
    }
    if (!found) throw Failure(FailureKind::NotFound, serial + " is not a sensor of " + where);
  }
  // May still be empty while the daemon is opening the sensor; Info then asks again.
  info_ = listed_.info;
  state_ = listed_.state;
}

std::unique_ptr<RemoteSensor> RemoteSensor::HeldHere(const std::string& serial, bool simulated) {
  std::unique_ptr<DaemonClient> client = DaemonClient::ConnectHere();
  if (!client) return nullptr;
  // This listing only makes the choice. The constructor lists again on the same connection, and
  // throws NotFound should the sensor have gone in between.
  const std::vector<DaemonSensor> owned = client->Devices();
  const auto owns = [&](const std::string& s) {
    return std::any_of(owned.begin(), owned.end(),
                       [&](const DaemonSensor& d) { return d.serial == s; });
  };
  std::string chosen;
  if (!serial.empty() || simulated) {
    // A serial given by the caller wins over `simulated`, which only supplies the name when there
    // is none.
    const std::string want = serial.empty() ? std::string(sim::kSerialNumber) : serial;
    if (owns(want)) chosen = want;
  } else {
    std::vector<std::string> real;
    for (const DaemonSensor& d : owned) {
      if (!d.simulated) real.push_back(d.serial);
    }
    // Only real sensors count here: one real and two simulated give the real one, two real ones
    // throw, and simulated ones alone give null.
    if (real.size() > 1) {
      throw Failure(FailureKind::Ambiguous,
                    fmt::format("the gyrovane daemon at {} owns several sensors ({}): name one",
                                client->socket().string(), fmt::join(real, ", ")));
    }
    if (!real.empty()) chosen = real.front();
  }
  if (chosen.empty()) return nullptr;
  return std::make_unique<RemoteSensor>(std::move(client), chosen);
}

RemoteSensor::~RemoteSensor() = default;

std::string RemoteSensor::description() {
  return listed_.description + ", through the gyrovane daemon at " + socket_.string();
}

bool RemoteSensor::Mine(const Json& j) const {
  // An object without a serial, or with one that is not text, counts as not this sensor's.
  const auto it = j.find("serial");
  return it != j.end() && it->is_string() && it->get<std::string>() == listed_.serial;
}

// Changes the shared state for one object, whether Pump read it or it is the answer to a request.
// A class not named below has no effect.
void RemoteSensor::Handle(const Json& j) {
  const std::string cls = j.value("class", "");
  if (cls == "SAMPLES") {
    if (!Mine(j) || !watching_) return;
    const std::uint64_t session = j.value("session", std::uint64_t{0});
    // After a Restart during session 3, min_session_ is 4: rows of session 3 are dropped although
    // session_ stays 3 until the start of session 4 is handled.
    if (session != session_ || session < min_session_) return;  // before its start
    for (const Json& row : j.value("rows", Json::array())) {
      // A row is number, time, arrival, three gyro values, three accel values and temp, ten in
      // all; one of another length is skipped.
      if (!row.is_array() || row.size() != 10) continue;
      sensor::StampedSample s{};
      s.number = row[0].get<std::uint64_t>();
      s.time_us = Microseconds(row[1].get<double>());
      s.arrival_us = Microseconds(row[2].get<double>());
      records::Sample& v = s.values;
      v.gyro_x = row[3].get<std::int32_t>();
      v.gyro_y = row[4].get<std::int32_t>();
      v.gyro_z = row[5].get<std::int32_t>();
      v.accel_x = row[6].get<std::int32_t>();
      v.accel_y = row[7].get<std::int32_t>();
      v.accel_z = row[8].get<std::int32_t>();
      v.temp = row[9].get<std::int32_t>();
      samples_.push_back(s);
    }
  } else if (cls == "GAP") {
    if (!Mine(j) || !watching_ || j.value("session", std::uint64_t{0}) != session_) return;
    gaps_.push_back({j.value("before", std::uint64_t{0}), j.value("missing", std::uint32_t{0}),
                     TimeOf(j, "time")});
  } else if (cls == "STREAM") {
    if (!Mine(j)) return;
    if (j.value("event", "") == "start") {
      // Told only to a watcher whose stream was replaced by someone else. After its own Restart in
      // session 3, min_session_ is 4 and the start of session 4 passes silently; a later start of
      // session 5 is told.
      if (session_ != 0 && watching_ && min_session_ <= session_) {
        notices_.push_back(fmt::format(
            "the daemon started a new stream of {} (its session {}): sample numbers count from 1 "
            "again",
            listed_.serial, j.value("session", std::uint64_t{0})));
      }
      session_ = j.value("session", std::uint64_t{0});
      state_ = "streaming";
      start_us_ = TimeOf(j, "time");
      // Cleared first, so that a start without a usable UTC time does not keep that of the stream
      // before it.
      utc_start_us_.reset();
      if (const auto it = j.find("utc"); it != j.end() && it->is_string()) {
        utc_start_us_ = timing::ParseUtc(it->get<std::string>());
      }
      // A running stream takes back an earlier ending; otherwise Take would go on reporting it.
      ending_.reset();
    } else {
      const std::string reason = j.value("reason", "");
      const std::string message = j.value("message", "");
      // A stop for a restart sets no ending, so a reader in Take keeps waiting for the stream that
      // comes next.
      if (reason == "restarted" || !watching_) return;
      const FailureKind kind = reason == "overflow" ? FailureKind::Overflow : FailureKind::Lost;
      std::string words = message;
      if (reason == "shutdown") words = "the gyrovane daemon stopped: " + message;
      if (reason == "removed") words = "the gyrovane daemon let go of the sensor: " + message;
      ending_ = sensor::Ending{kind, std::nullopt, words};
    }
  } else if (cls == "SETTINGS") {
    if (!Mine(j)) return;
    // SensorInfoOf is given no calibration here and derives the backend anew, so both are carried
    // over from what was known before.
    const sensor::SensorInfo was = info_.value_or(sensor::SensorInfo{});
    info_ = SensorInfoOf(j.value("settings", Json::object()), Json(), listed_.serial,
                         listed_.simulated);
    info_->backend = was.backend;
    info_->calibration = was.calibration;
    const std::string change = j.value("change", "");
    // An object with an id answers this client's own request, and its user need not be told of
    // that change.
    if (change != "watch" && !j.contains("id")) {
      notices_.push_back(
          fmt::format("{}: another client of the daemon changed the {}: now {}", listed_.serial,
                      change == "parameters" ? "parameters" : "settings",
                      sensor::SettingsInWords(info_->gain, info_->filter, info_->rate)));
    }
  } else if (cls == "MISSED") {
    // Adds up until the next Take reports the sum and sets it back to 0.
    if (Mine(j)) missed_ += j.value("samples", std::uint64_t{0});
  } else if (cls == "SENSOR") {
    if (!Mine(j)) return;
    const std::string event = j.value("event", "");
    const std::string message = j.value("message", "");
    // Other events, such as a notice, leave the state as it was.
    if (event == "lost" || event == "failed" || event == "removed") state_ = event;
    if (event == "back") state_ = "streaming";
    if (event == "notice") ++said_;
    notices_.push_back(message.empty() ? listed_.serial + ": " + event
                                       : listed_.serial + " " + event + ": " + message);
  } else if (cls == "RAW") {
    if (!Mine(j)) return;
    for (const Json& e : j.value("entries", Json::array())) {
      // Queued whether or not samples are being watched, as the raw entries are asked for
      // separately.
      if (auto entry = EntryOf(e)) raw_.push_back(std::move(*entry));
    }
  }
}

void RemoteSensor::Pump(std::chrono::milliseconds wait) {
  if (!client_) throw Failure(FailureKind::Closed, "the sensor is closed");
  try {
    // Only the first object is waited for; the loop then takes what is already there without
    // waiting.
    std::optional<Json> j = client_->Next(wait);
    while (j) {
      Handle(*j);
      j = client_->Next(std::chrono::milliseconds(0));
    }
  } catch (const Failure& f) {
    // A lost connection becomes an ending instead of an exception, so that samples already queued
    // can still be taken. Other failures go to the caller.
    if (f.kind() != FailureKind::Lost) throw;
    state_ = "lost";
    // An ending that the daemon gave itself, such as its shutdown, says more than the closed
    // connection and is kept.
    if (!ending_) ending_ = sensor::Ending{FailureKind::Lost, std::nullopt, f.what()};
  }
}

sensor::SensorInfo RemoteSensor::Info() {
  std::lock_guard lock(mutex_);
  // Once known, the settings are kept up by SETTINGS objects and no request is made here.
  if (!info_) {
    // The daemon may not have read it yet: ask again.
    for (const DaemonSensor& s : client_->Devices()) {
      if (s.serial == listed_.serial) {
        listed_ = s;
        info_ = s.info;
        state_ = s.state;
      }
    }
  }
  if (!info_) {
    const bool failed = listed_.state == "failed" || listed_.state == "lost";
    // Open means that the daemon's attempt failed, and carries its message; Timeout means that
    // asking again later may succeed.
    throw Failure(failed ? FailureKind::Open : FailureKind::Timeout,
                  failed ? listed_.serial + ": " + listed_.message
                         : listed_.serial + " is still being opened by the gyrovane daemon");
  }
  return *info_;
}

void RemoteSensor::Set(std::optional<std::int32_t> gain, std::optional<std::int32_t> filter,
                       std::optional<std::int32_t> rate) {
  std::lock_guard lock(mutex_);
  // Only the settings given are put in the request, each as its number: a gain of 2 goes out as
  // "code:2".
  Json request{{"class", "SET"}, {"serial", listed_.serial}};
  if (gain) request["gain"] = "code:" + std::to_string(*gain);
  if (filter) request["filter"] = "code:" + std::to_string(*filter);
  if (rate) request["rate"] = "code:" + std::to_string(*rate);
  // Handling the answer at once brings info_ up to date before this returns, if the answer is a
  // SETTINGS object; its id keeps it out of the notices.
  Handle(client_->Ask(std::move(request)));
}

void RemoteSensor::SendParameters(const std::string& text) {
  std::lock_guard lock(mutex_);
  // Waits up to 20 s, twice the usual, as the stream is stopped and started again for it.
  Handle(client_->Ask(Json{{"class", "PARAMS"}, {"serial", listed_.serial}, {"text", text}},
                      std::chrono::milliseconds(20'000)));
}

void RemoteSensor::Start() {
  std::lock_guard lock(mutex_);
  if (watching_) return;
  // Clears what an earlier watch left, before the request, so that nothing of the new watch is
  // lost.
  samples_.clear();
  gaps_.clear();
  missed_ = 0;
  ending_.reset();
  client_->Ask(Json{{"class", "WATCH"}, {"serials", {listed_.serial}}});
  // Must be set before the first Pump, since Handle drops samples while it is false. What came
  // ahead of the answer is held by the client and handled by that Pump.
  watching_ = true;
  // The stream under way comes with the answer: wait for its start, so that times count from it.
  const auto until = Steady::now() + kStartWait;
  while (session_ == 0 && !ending_ && Steady::now() < until) Pump(std::chrono::milliseconds(50));
}

void RemoteSensor::Stop() {
  std::lock_guard lock(mutex_);
  if (!watching_ || !client_ || client_->closed()) {
    watching_ = false;
    return;
  }
  // Set before the request, so that the watch counts as ended even when the request fails.
  watching_ = false;
  try {
    client_->Ask(Json{{"class", "WATCH"}, {"enable", false}, {"serials", {listed_.serial}}});
  } catch (const Failure&) {
    // The daemon is gone: nothing is watched either way.
  }
  samples_.clear();
  gaps_.clear();
}

void RemoteSensor::Close() {
  std::lock_guard lock(mutex_);
  watching_ = false;
  // From here on Take and TakeRaw throw Closed, because Pump and Take check for the client.
  client_.reset();
}

sensor::Taken RemoteSensor::Take(std::size_t max, std::size_t min, double until_s,
                                 std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  sensor::Taken out;
  if (!client_) throw Failure(FailureKind::Closed, "the sensor is closed");
  const auto deadline = Steady::now() + wait;
  // Worked out anew each time, because a Pump may bring a new stream and with it another
  // start_us_. A start of 1,000,000 and an `until_s` of 2.5 give 3,500,000.
  const auto until_us = [&] {
    const double us = until_s * 1e6;
    // A very large or infinite `until_s` means no limit; converting it to 64 bits would overflow.
    return us >= 9e18 ? std::numeric_limits<std::int64_t>::max()
                      : start_us_ + static_cast<std::int64_t>(us);
  };
  for (;;) {
    const bool past = !samples_.empty() && samples_.back().time_us >= until_us();
    // An ending or a stopped watch also ends the wait, since `min` samples may then never come.
    if (samples_.size() >= min || past || ending_ || !watching_ || Steady::now() >= deadline) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    // The clock can pass the deadline between the check and the subtraction, hence the floor of 0.
    Pump(std::max(left, std::chrono::milliseconds(0)));
  }
  // Reads once more without waiting, so that a call with a wait of 0 still gets what has arrived.
  Pump(std::chrono::milliseconds(0));
  const std::int64_t end = until_us();
  // The limit is exclusive: with samples at 1.9 s and 2.0 s and an `until_s` of 2, the first is
  // taken, the second stays queued and until_reached is set.
  while (!samples_.empty() && out.samples.size() < max && samples_.front().time_us < end) {
    out.samples.push_back(samples_.front());
    samples_.pop_front();
  }
  out.until_reached = !samples_.empty() && samples_.front().time_us >= end;
  const std::uint64_t last = out.samples.empty() ? 0 : out.samples.back().number;
  // A gap is handed over along with the sample it comes before. When the last sample taken is
  // number 40, a gap before 38 goes out and one before 45 stays for a later call.
  std::erase_if(gaps_, [&](const sensor::Gap& g) {
    if (g.before > last) return false;
    out.gaps.push_back(g);
    return true;
  });
  out.start_us = start_us_;
  out.missed = missed_;
  missed_ = 0;
  // Held back until the queue is empty, so that the reader gets the last samples before hearing of
  // the end. It stays set, and later calls report it again.
  if (samples_.empty() && ending_) out.ending = ending_;
  out.idle = !watching_;
  return out;
}

double RemoteSensor::StreamTimeS() {
  std::lock_guard lock(mutex_);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(Steady::now().time_since_epoch())
          .count();
  // Subtracting is valid because the daemon's times are on this host's monotonic clock. Before a
  // start is known the result is 0.
  return session_ == 0 ? 0.0 : static_cast<double>(now - start_us_) / 1e6;
}

std::int64_t RemoteSensor::StreamStartUs() {
  std::lock_guard lock(mutex_);
  return start_us_;
}

std::optional<std::int64_t> RemoteSensor::StreamUtcStartUs() {
  std::lock_guard lock(mutex_);
  return utc_start_us_;
}

std::vector<std::string> RemoteSensor::TakeNotices() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Hands over what has already been handled and reads nothing from the socket, so new notices
  // need a Pump from another call.
  out.swap(notices_);
  return out;
}

void RemoteSensor::WatchRaw() {
  std::lock_guard lock(mutex_);
  // Leaves watching_ alone: the raw entries and the samples are two separate watches.
  client_->Ask(Json{{"class", "WATCH"}, {"mode", "raw"}, {"serials", {listed_.serial}}});
}

void RemoteSensor::UnwatchRaw() {
  std::lock_guard lock(mutex_);
  client_->Ask(
      Json{{"class", "WATCH"}, {"mode", "raw"}, {"enable", false}, {"serials", {listed_.serial}}});
  raw_.clear();
}

sensor::Health RemoteSensor::health() {
  std::lock_guard lock(mutex_);
  // A watcher hears the sensor's losses and returns as they come; a client that does not watch
  // hears none of them, so it reads the listing again now and then.
  if (!watching_ && client_ && !client_->closed() && Steady::now() >= next_listing_) {
    next_listing_ = Steady::now() + kListingEvery;
    try {
      // Stands when the listing no longer names the sensor.
      std::string state = "removed";
      for (const DaemonSensor& s : client_->Devices()) {
        if (s.serial == listed_.serial) state = s.state;
      }
      state_ = std::move(state);
    } catch (const Failure&) {
      state_ = "lost";
    }
  }
  sensor::Health h;
  h.errors = said_;
  // A state other than these two keeps the face and phase that Health starts with.
  if (state_ == "streaming") {
    h.face = INSGREEN;
    h.phase = Phase::Streaming;
  } else if (state_ == "opening") {
    h.face = INSYELLOW;
    h.phase = Phase::Opening;
  }
  return h;
}

void RemoteSensor::Restart() {
  std::lock_guard lock(mutex_);
  // What the stream before the restart still sends is not the new stream's.
  min_session_ = session_ + 1;
  // What is queued belongs to the old stream, whose numbers and times would mix with those of the
  // new one.
  samples_.clear();
  gaps_.clear();
  // Objects that came before the answer wait in the client until the next Pump, so session_ and
  // start_us_ may still be the old stream's when this returns.
  Handle(client_->Ask(Json{{"class", "RESTART"}, {"serial", listed_.serial}},
                      std::chrono::milliseconds(20'000)));
}

std::vector<capture::CaptureEvent> RemoteSensor::TakeRaw() {
  // A time of 0 counts as reached from the beginning, so this never waits.
  return TakeRaw(0, std::chrono::milliseconds(0));
}

std::vector<capture::CaptureEvent> RemoteSensor::TakeRaw(std::int64_t until_us,
                                                         std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  Pump(std::chrono::milliseconds(0));
  const auto reached = [&] {
    // Entries handed out by earlier calls count too: with one at 500 already taken, a call for 400
    // returns without waiting.
    if (raw_latest_us_ >= until_us) return true;
    for (const capture::CaptureEvent& e : raw_) {
      if (e.t_us >= until_us) return true;
    }
    return false;
  };
  // An ending or the deadline also stops the wait, so the result may end before `until_us`.
  while (!reached() && !ending_ && std::chrono::steady_clock::now() < deadline) {
    Pump(std::chrono::milliseconds(10));
  }
  // Noted before the entries leave raw_, as the next call can no longer see them; the maximum
  // keeps the mark from moving back.
  for (const capture::CaptureEvent& e : raw_) raw_latest_us_ = std::max(raw_latest_us_, e.t_us);
  std::vector<capture::CaptureEvent> out;
  out.swap(raw_);
  return out;
}

}  // namespace gyrovane::remote
