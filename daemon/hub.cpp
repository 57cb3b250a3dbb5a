/*
 * Carries requests from clients to the sensors and everything the sensors produce back to the
 * clients. Received cuts a client's bytes into lines, and Request answers them at once or passes
 * them to a sensor together with the client's number. Pump collects pieces from each sensor and
 * gives them to Deliver, which serves the feed first, then those who watch the link's traffic,
 * then the watchers, and last the client whose request caused the piece. A client that overruns
 * its outbox is only marked here; the caller has to ask Overrun and then call Disconnect. Shutdown
 * has to come before CloseSensors, which empties the list of sensors.
 */
#include "daemon/hub.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace gyrovane::daemon {

Hub::Hub(Options options) : options_(std::move(options)) {}

// Does nothing more if CloseSensors was already called, since that leaves both lists empty.
Hub::~Hub() {
  CloseSensors();
}

void Hub::AddSensor(std::unique_ptr<OwnedSensor> sensor) {
  sensor->Begin();
  // A client that watches every sensor gets this one's stream from its start; any other learns
  // that there is one more to watch.
  const std::string added = SensorLine(sensor->serial(), "added", sensor->State().description);
  for (auto& [id, client] : clients_) Send(client, added);
  sensors_.push_back(std::move(sensor));
}

void Hub::RetryLost() {
  for (const auto& s : sensors_) s->RetryNow();
}

// The hub keeps ownership. The pointer is good until the sensor is removed or CloseSensors runs.
OwnedSensor* Hub::Find(const std::string& serial) {
  for (const auto& s : sensors_) {
    if (s->serial() == serial) return s.get();
  }
  return nullptr;
}

std::vector<std::string> Hub::Serials() const {
  std::vector<std::string> out;
  for (const auto& s : sensors_) out.push_back(s->serial());
  return out;
}

void Hub::RemoveSensor(const std::string& serial) {
  const auto it = std::find_if(sensors_.begin(), sensors_.end(),
                               [&](const auto& s) { return s->serial() == serial; });
  if (it == sensors_.end()) return;
  // The sensor leaves the list first, then its last samples, the end of its stream and the
  // "removed" line are delivered in that order. The watch entries are erased only after that,
  // because Deliver uses them to find who should hear it.
  std::unique_ptr<OwnedSensor> sensor = std::move(*it);
  sensors_.erase(it);
  std::vector<Piece> last;
  sensor->Harvest(last);
  sensor->EndStream("removed", "the daemon no longer owns the sensor", last);
  last.push_back(Piece{SensorLine(serial, "removed", "the daemon no longer owns it")});
  for (Piece& p : last) Deliver(*sensor, p);
  for (auto& [id, client] : clients_) {
    client.watched.erase(serial);
    client.raw.erase(serial);
  }
  std::shared_ptr<OwnedSensor> closing(std::move(sensor));
  // The future has to be kept: one from std::async waits in its destructor, so dropping it here
  // would hold up the loop for the whole close. The lambda shares ownership, which keeps the
  // sensor alive until Close is done.
  closing_.push_back(std::async(std::launch::async, [closing] { closing->Close(); }));
}

void Hub::ReapClosed() {
  // Asks with a zero wait and erases only finished futures, so destroying them does not block the
  // loop.
  std::erase_if(closing_, [](std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
}

std::uint64_t Hub::Connect() {
  // Numbers start at 1 and are not reused. Deliver depends on both: 0 stands for "no requester",
  // and a late reply for a client that has gone cannot reach a newer one.
  const std::uint64_t id = next_client_++;
  Client& client = clients_.emplace(id, Client(options_)).first->second;
  Send(client, VersionLine(options_.release, options_.utc_offset_us));
  return id;
}

void Hub::Disconnect(std::uint64_t client) {
  clients_.erase(client);
  // The client may have been the last one to watch some sensor's link traffic, and that sensor
  // must then be told to stop collecting it.
  UpdateRaw();
}

Outbox* Hub::outbox(std::uint64_t client) {
  const auto it = clients_.find(client);
  return it == clients_.end() ? nullptr : &it->second.outbox;
}

bool Hub::Overrun(std::uint64_t client) const {
  const auto it = clients_.find(client);
  return it != clients_.end() && it->second.overrun;
}

std::vector<std::uint64_t> Hub::Clients() const {
  std::vector<std::uint64_t> out;
  for (const auto& [id, client] : clients_) out.push_back(id);
  return out;
}

void Hub::Send(Client& client, std::string_view line) {
  // The mark is never taken back. After the first line that does not fit, nothing more is queued,
  // so the client sees a stream that breaks off and not one with a line missing.
  if (!client.overrun && !client.outbox.Push(line)) client.overrun = true;
}

void Hub::Received(std::uint64_t id, std::string_view bytes) {
  const auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& client = it->second;
  // Input may be cut anywhere. "ab" followed by "c\nd" first stores "ab", then completes and runs
  // "abc", and keeps "d" for the next call.
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    if (client.skipping) {
      // The rest of a line already answered as too long.
    } else if (client.input.size() + part.size() > kMaxRequestBytes) {
      Send(client, ErrorLine("request longer than " + std::to_string(kMaxRequestBytes) +
                             " bytes: skipped"));
      client.input.clear();
      client.skipping = true;
    } else {
      client.input.append(part);
    }
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
    if (client.skipping) {
      client.skipping = false;
      continue;
    }
    std::string line = std::move(client.input);
    // A moved-from string has no guaranteed content, so it is cleared before the next line is
    // gathered in it.
    client.input.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are no request, as a person typing at the socket would expect.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    Request(id, client, line);
  }
}

void Hub::Request(std::uint64_t id, Client& client, std::string_view line) {
  ParsedRequest parsed = ParseRequest(line);
  if (!parsed.request) {
    Send(client, ErrorLine(parsed.error, parsed.request_class, parsed.id));
    return;
  }
  const daemon::Request& request = *parsed.request;
  if (std::holds_alternative<VersionRequest>(request)) {
    std::string line_out = VersionLine(options_.release, options_.utc_offset_us);
    Send(client, line_out);
  } else if (std::holds_alternative<DevicesRequest>(request)) {
    std::vector<DeviceState> states;
    for (const auto& s : sensors_) states.push_back(s->State());
    Send(client, DevicesLine(states, parsed.id));
  } else if (const auto* watch = std::get_if<WatchRequest>(&request)) {
    Watch(client, *watch, parsed.id);
  } else if (const auto* set = std::get_if<SetRequest>(&request)) {
    // Target has already sent the error when it returns null, so these branches need no else.
    // Otherwise the sensor gets the client's number and the request's id, and the reply comes back
    // later as a piece.
    if (OwnedSensor* s = Target(client, set->serial, "SET", parsed.id)) {
      s->Set(Settings{set->gain, set->filter, set->rate}, id, parsed.id);
    }
  } else if (const auto* params = std::get_if<ParamsRequest>(&request)) {
    if (OwnedSensor* s = Target(client, params->serial, "PARAMS", parsed.id)) {
      s->SendParameters(params->text, id, parsed.id);
    }
  } else if (const auto* restart = std::get_if<RestartRequest>(&request)) {
    if (OwnedSensor* s = Target(client, restart->serial, "RESTART", parsed.id)) {
      s->Restart(id, parsed.id);
    }
  }
}

OwnedSensor* Hub::Target(Client& client, const std::string& serial, const std::string& cls,
                         const std::string& id) {
  if (serial.empty()) {
    // A request may leave out the serial only while exactly one sensor is owned. With none or
    // several the client gets an "ambiguous" error.
    if (sensors_.size() == 1) return sensors_.front().get();
    Send(client, ErrorLine(sensors_.empty() ? "the daemon owns no sensor"
                                            : "the daemon owns several sensors: name one (serial)",
                           cls, id, "ambiguous"));
    return nullptr;
  }
  if (OwnedSensor* s = Find(serial)) return s;
  Send(client, ErrorLine(serial + " is not a sensor this daemon owns; DEVICES lists them", cls, id,
                         "not_found"));
  return nullptr;
}

bool Hub::Watches(const Client& client, const std::string& serial) const {
  return client.watch_all || client.watched.count(serial) > 0;
}

void Hub::Watch(Client& client, const WatchRequest& watch, const std::string& id) {
  // All names are checked before anything changes, so a request with one unknown serial leaves the
  // client's watches as they were.
  for (const std::string& serial : watch.serials) {
    if (Find(serial) == nullptr) {
      Send(client, ErrorLine(serial + " is not a sensor this daemon owns; DEVICES lists them",
                             "WATCH", id, "not_found"));
      return;
    }
  }
  if (watch.raw) {
    WatchRaw(client, watch, id);
    return;
  }
  std::vector<OwnedSensor*> added;
  if (watch.enable) {
    // Collected before the watch state changes; afterwards all of them would count as watched
    // already, and no new watcher would be sent settings or a stream start.
    for (const auto& s : sensors_) {
      const bool named =
          watch.serials.empty() ||
          std::find(watch.serials.begin(), watch.serials.end(), s->serial()) != watch.serials.end();
      if (named && !Watches(client, s->serial())) added.push_back(s.get());
    }
    if (watch.serials.empty()) {
      client.watch_all = true;
    } else {
      client.watched.insert(watch.serials.begin(), watch.serials.end());
    }
    // One decimation per client, not per sensor: the latest WATCH also changes it for sensors
    // watched earlier.
    client.every = watch.every;
  } else if (watch.serials.empty()) {
    client.watch_all = false;
    client.watched.clear();
    client.told_settings.clear();
  } else {
    // Watching everything is first spelled out as a list of names, so that single ones can be
    // taken out. With A, B and C owned, dropping B leaves A and C, and sensors added later are no
    // longer included.
    if (client.watch_all) {
      client.watch_all = false;
      for (const auto& s : sensors_) client.watched.insert(s->serial());
    }
    for (const std::string& serial : watch.serials) {
      client.watched.erase(serial);
      client.told_settings.erase(serial);
    }
  }
  std::vector<std::string> watching;
  for (const auto& s : sensors_) {
    if (Watches(client, s->serial())) watching.push_back(s->serial());
  }
  Send(client, WatchLine(watch, watching, id));
  // A new watcher learns each sensor's settings and the stream under way.
  for (OwnedSensor* s : added) {
    TellSettings(client, *s);
    if (!s->start_line().empty()) Send(client, s->start_line());
  }
}

void Hub::TellSettings(Client& client, OwnedSensor& sensor) {
  if (client.told_settings.count(sensor.serial()) > 0) return;
  const auto info = sensor.Info();
  // Returns without marking the client as told, so Deliver tries again at the sensor's next stream
  // start.
  if (!info) return;
  Send(client, SettingsLine(*info, "watch", {}, {}));
  client.told_settings.insert(sensor.serial());
}

// The link's traffic of a sensor begins, for a client, at the sensor's next open: a capture needs
// the whole dialogue from there.
void Hub::WatchRaw(Client& client, const WatchRequest& watch, const std::string& id) {
  for (const auto& s : sensors_) {
    const bool named =
        watch.serials.empty() ||
        std::find(watch.serials.begin(), watch.serials.end(), s->serial()) != watch.serials.end();
    if (!named) continue;
    if (watch.enable) {
      // Leaves an existing entry alone, so repeating the request does not interrupt a capture
      // already under way. An empty list covers the sensors owned now, not ones added later.
      client.raw.try_emplace(s->serial(), false);
    } else {
      client.raw.erase(s->serial());
    }
  }
  std::vector<std::string> watching;
  for (const auto& [serial, open] : client.raw) watching.push_back(serial);
  Send(client, WatchLine(watch, watching, id));
  UpdateRaw();
}

void Hub::UpdateRaw() {
  for (const auto& s : sensors_) {
    bool wanted = false;
    for (const auto& [id, client] : clients_) wanted = wanted || client.raw.count(s->serial()) > 0;
    s->WantRaw(wanted);
  }
}

void Hub::DeliverRaw(OwnedSensor& sensor, const std::vector<capture::CaptureEvent>& raw) {
  const std::string& serial = sensor.serial();
  // One line for the clients that have the open already, one for those it begins now.
  std::string whole;
  std::string from_open;
  // If the events are data, Open, data, a client already capturing gets all three and a waiting
  // one gets the last two. Without an Open in the batch, the waiting client gets nothing yet.
  const auto open = std::find_if(raw.begin(), raw.end(), [](const capture::CaptureEvent& e) {
    return e.kind == capture::CaptureEvent::Kind::Open;
  });
  for (auto& [id, client] : clients_) {
    const auto it = client.raw.find(serial);
    if (it == client.raw.end()) continue;
    if (it->second) {
      if (whole.empty()) whole = RawLine(serial, raw);
      // A recording that cannot keep up is cut off rather than left with a hole.
      Send(client, whole);
    } else if (open != raw.end()) {
      it->second = true;
      if (from_open.empty())
        from_open = RawLine(serial, std::vector<capture::CaptureEvent>(open, raw.end()));
      Send(client, from_open);
    }
  }
}

void Hub::SendBatch(Client& client, const std::string& serial, std::string_view line,
                    std::size_t rows) {
  if (client.overrun) return;
  std::uint64_t& missed = client.missed[serial];
  if (missed > 0) {
    const std::string notice = MissedLine(serial, missed);
    // The notice has to precede the next batch, so both must fit together. With 30 rows missed and
    // a batch of 20 that does not fit, nothing is sent and the count becomes 50.
    if (!client.outbox.RoomForData(notice.size() + line.size())) {
      missed += rows;
      return;
    }
    client.outbox.PushData(notice);
    missed = 0;
  }
  if (!client.outbox.PushData(line)) missed += rows;
}

void Hub::Feed(OwnedSensor& sensor, const Piece& piece) {
  const std::string& serial = sensor.serial();
  // A stream start reaches the feed as a structure, and its text line is not sent as an event as
  // well. Samples in the same piece follow it.
  if (piece.stream_start) {
    const DeviceState state = sensor.State();
    fleet::StreamStart start;
    start.serial = serial;
    start.start_us = sensor.session_start_us();
    start.source = state.description;
    start.simulated = state.simulated;
    if (state.info) start.info = *state.info;
    feed_->StreamStarted(start);
  } else if (!piece.line.empty()) {
    feed_->Event(serial, piece.line);
  }
  if (!piece.samples.empty()) feed_->Samples(serial, piece.samples);
}

void Hub::Deliver(OwnedSensor& sensor, Piece& piece) {
  const std::string& serial = sensor.serial();
  if (feed_ != nullptr) Feed(sensor, piece);
  if (!piece.raw.empty()) DeliverRaw(sensor, piece.raw);
  if (!piece.line.empty() || !piece.samples.empty()) {
    // One line per decimation, made for the first client that asks for it.
    std::map<std::uint32_t, std::pair<std::string, std::size_t>> batches;
    for (auto& [id, client] : clients_) {
      if (!Watches(client, serial)) continue;
      if (piece.stream_start) TellSettings(client, sensor);
      // The requester gets the reply below in place of this line; without the test it would hear
      // of its own request twice.
      if (!piece.line.empty() && !(id == piece.requester && !piece.reply.empty())) {
        Send(client, piece.line);
      }
      if (piece.samples.empty()) continue;
      auto [it, made] = batches.try_emplace(client.every);
      if (made) {
        it->second = {
            SamplesLine(serial, piece.session, piece.samples, client.every, sensor.profile()),
            RowsKept(piece.samples, client.every)};
      }
      // Decimation can leave a short batch without rows, and then there is nothing to send or to
      // count as missed.
      if (it->second.second > 0) SendBatch(client, serial, it->second.first, it->second.second);
    }
  }
  // Outside the watcher loop, because a client may make a request of a sensor it does not watch.
  // If it has disconnected meanwhile, the reply is dropped.
  if (piece.requester != 0 && !piece.reply.empty()) {
    const auto it = clients_.find(piece.requester);
    if (it != clients_.end()) Send(it->second, piece.reply);
  }
}

void Hub::Pump(double until_s) {
  std::vector<Piece> pieces;
  for (const auto& s : sensors_) {
    pieces.clear();
    s->Harvest(pieces, until_s);
    for (Piece& p : pieces) Deliver(*s, p);
  }
  if (feed_ != nullptr) feed_->Pumped();
  // A client that missed samples hears how many as soon as it has room, batch or none.
  for (auto& [id, client] : clients_) {
    for (auto& [serial, missed] : client.missed) {
      if (missed == 0 || client.overrun) continue;
      const std::string notice = MissedLine(serial, missed);
      if (client.outbox.PushData(notice)) missed = 0;
    }
  }
  ReapClosed();
}

void Hub::Shutdown() {
  std::vector<Piece> pieces;
  for (const auto& s : sensors_) {
    pieces.clear();
    s->EndStream("shutdown", "the daemon is stopping", pieces);
    for (Piece& p : pieces) Deliver(*s, p);
  }
  if (feed_ != nullptr) feed_->Pumped();
}

// All closes are started before any is waited for, so the total is about the slowest one and not
// the sum. The lambdas hold plain pointers, so the sensors may be destroyed only after the waits.
// Sensors removed earlier and still closing are waited for too.
void Hub::CloseSensors() {
  std::vector<std::future<void>> closing;
  for (auto& s : sensors_) {
    OwnedSensor* sensor = s.get();
    closing.push_back(std::async(std::launch::async, [sensor] { sensor->Close(); }));
  }
  for (auto& f : closing) f.wait();
  for (auto& f : closing_) f.wait();
  closing_.clear();
  sensors_.clear();
}

}  // namespace gyrovane::daemon
