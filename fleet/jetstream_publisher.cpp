#include "fleet/jetstream_publisher.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "fleet/batch_payload.h"
#include "fleet/subjects.h"
#include "timing/clock.h"
#include "timing/utc_time.h"

namespace gyrovane::fleet {

namespace {

using Steady = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds kSyncEvery{200};
constexpr std::chrono::milliseconds kFirstBackOff{100};
constexpr std::chrono::milliseconds kLongestBackOff{5000};
constexpr std::chrono::milliseconds kReportRejectsEvery{10000};
// How long a daemon that stops goes on sending what it holds while the stream takes it; what is
// left then stays in the spool for the next run. Well within the service's stop time-out.
constexpr std::chrono::milliseconds kDrainOnStop{5000};

// The stream's answers that say the message itself is refused (its size, the stream's limits,
// the account's storage): sending it again would be refused again.
bool RefusedForGood(int code) {
  switch (code) {
    case JSStreamMessageExceedsMaximumErr:
    case JSStreamStoreFailedErr:
    case JSStreamLimitsErr:
    case JSStorageResourcesExceededErr:
    case JSMemoryResourcesExceededErr:
    case JSAccountResourcesExceededErr:
    case JSInsufficientResourcesErr:
      return true;
    default:
      return false;
  }
}

// What libnats says went wrong: the status in words, and the detail it kept, when it differs.
std::string NatsWords(natsStatus s) {
  std::string words = natsStatus_GetText(s);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && words.find(detail) == std::string::npos) {
    words += std::string(": ") + detail;
  }
  return words;
}

std::string ServerList(const std::vector<std::string>& servers) {
  std::string out;
  for (const std::string& s : servers) out += (out.empty() ? "" : ",") + s;
  return out;
}

std::chrono::milliseconds BackOff(int attempts) {
  const int doublings = std::clamp(attempts - 1, 0, 10);
  return std::min(kLongestBackOff, kFirstBackOff * (1 << doublings));
}

std::uint64_t UtcNowUs() {
  return static_cast<std::uint64_t>(SteadyClock().UtcNowUs());
}

}  // namespace

// libnats' objects, made and destroyed on the publisher's thread.
struct JetStreamPublisher::Connection {
  natsOptions* options = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  bool stream_ready = false;

  ~Connection() {
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) {
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
    if (options != nullptr) natsOptions_Destroy(options);
  }
  bool connected() const {
    return nc != nullptr && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
  }
};

struct AckBridge {
  static void OnAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
    auto* self = static_cast<JetStreamPublisher*>(closure);
    const char* id = nullptr;
    if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
      if (ack != nullptr) {
        self->Acked(id, true, 0, NATS_OK, nullptr);
      } else if (error != nullptr) {
        self->Acked(id, false, static_cast<int>(error->ErrCode), static_cast<int>(error->Err),
                    error->ErrText);
      }
    }
    natsMsg_Destroy(msg);
  }
};

JetStreamPublisher::JetStreamPublisher(PublisherOptions options)
    : options_(std::move(options)),
      stream_name_(StreamName(options_.prefix)),
      publisher_id_(UtcNowUs()),
      spool_(Spool::Options{options_.spool, options_.spool_limit, 0}) {
  if (options_.servers.empty()) throw std::runtime_error("no NATS server to publish to");
  if (const std::string problem = PrefixProblem(options_.prefix); !problem.empty()) {
    throw std::runtime_error(problem + ": " + options_.prefix);
  }
  if (options_.replicas < 1 || options_.replicas > 5) {
    throw std::runtime_error("a stream's replicas are from 1 to 5");
  }
  if (spool_.recovered() > 0) {
    Report(fmt::format("{} messages left in the spool {} by an earlier run are sent first",
                       spool_.recovered(), options_.spool.string()));
  }
  thread_ = std::thread([this] { Run(); });
}

JetStreamPublisher::~JetStreamPublisher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void JetStreamPublisher::Report(const std::string& words) {
  if (options_.on_report) options_.on_report("nats: " + words);
}

// --- The loop's side: every message goes to the spool and the thread is woken. ---

void JetStreamPublisher::Append(const std::string& subject, const std::string& id,
                                const std::string& data) {
  spool_.Append(subject, id, data);
  wake_.notify_one();
}

void JetStreamPublisher::StreamStarted(const StreamStart& start) {
  SerialState& state = serials_[start.serial];
  // The stream's id is its start in UTC microseconds, so a daemon started again goes on with
  // ids above its last; one more than the last if the clock should say otherwise.
  const std::int64_t start_utc = start.start_us + options_.utc_offset_us;
  state.session = std::max<std::uint64_t>(
      static_cast<std::uint64_t>(std::max<std::int64_t>(start_utc, 0)), state.session + 1);
  state.start_us = start.start_us;
  Json line;
  line["class"] = "STREAM";
  line["serial"] = start.serial;
  line["session"] = state.session;
  line["event"] = "start";
  line["utc"] = timing::FormatUtc(start_utc);
  line["start_utc_us"] = start_utc;
  line["source"] = start.source;
  line["simulated"] = start.simulated;
  line["settings"] = {
      {"gain", start.info.gain}, {"filter", start.info.filter}, {"rate", start.info.rate}};
  Json calibration = Json::array();
  for (const auto& [name, value] : start.info.calibration) calibration.push_back({name, value});
  line["calibration"] = calibration;
  line["publisher"] = options_.prefix;
  Append(EventsSubject(options_.prefix, start.serial),
         EventId(start.serial, publisher_id_, ++state.events), line.dump());
}

void JetStreamPublisher::Samples(const std::string& serial,
                                 const std::vector<sensor::StampedSample>& samples) {
  if (samples.empty()) return;
  SerialState& state = serials_[serial];
  Batch batch;
  batch.serial = serial;
  batch.session = state.session;
  batch.start_utc_us = state.start_us + options_.utc_offset_us;
  batch.samples = samples;
  for (sensor::StampedSample& s : batch.samples) {
    s.time_us += options_.utc_offset_us;
    s.arrival_us += options_.utc_offset_us;
  }
  std::string data;
  try {
    data = EncodeBatch(batch);
  } catch (const std::invalid_argument& e) {
    Report(fmt::format("a batch of {} not published: {}", serial, e.what()));
    return;
  }
  const std::optional<std::uint64_t> seq =
      spool_.Append(SamplesSubject(options_.prefix, serial),
                    BatchId(serial, state.session, samples.front().number), data);
  if (seq) {
    // The batch's first arrival, for the latency figures.
    std::lock_guard lock(mutex_);
    first_arrival_us_[*seq] = samples.front().arrival_us;
  }
  wake_.notify_one();
}

void JetStreamPublisher::Event(const std::string& serial, std::string_view line) {
  SerialState& state = serials_[serial];
  std::string text(line);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The daemon numbers its streams from 1 in each run; on the fleet's subjects a stream is
  // known by its id, which the start gave.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_object()) {
    if (parsed.contains("session")) parsed["session"] = state.session;
    text = parsed.dump();
  }
  Append(EventsSubject(options_.prefix, serial), EventId(serial, publisher_id_, ++state.events),
         text);
}

// --- The publisher's thread. ---

void JetStreamPublisher::Run() {
  auto next_sync = Steady::now() + kSyncEvery;
  auto next_connect = Steady::now();
  int failed_connects = 0;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    lock.unlock();
    const auto now = Steady::now();
    if ((connection_ == nullptr || !connection_->stream_ready) && now >= next_connect) {
      if (Connect() && EnsureStream()) {
        failed_connects = 0;
      } else {
        next_connect = now + BackOff(++failed_connects + 3);
      }
    }
    const bool ready =
        connection_ != nullptr && connection_->stream_ready && connection_->connected();
    if (ready) {
      TellDropped();
      SendDue();
    }
    if (Steady::now() >= next_sync) {
      spool_.Sync();
      next_sync = Steady::now() + kSyncEvery;
    }
    lock.lock();
    stats_.connected = ready;
    // Woken by a new message; otherwise often enough to see acks' deadlines come.
    wake_.wait_for(lock, std::chrono::milliseconds(20));
  }
  lock.unlock();
  // Stopping: what is sent or spooled goes on while the stream takes it, for a moment, so that
  // a daemon stopped just after a leader's election leaves nothing behind it needs not to.
  const auto drain_until = Steady::now() + kDrainOnStop;
  while (Steady::now() < drain_until && connection_ != nullptr && connection_->stream_ready &&
         connection_->connected()) {
    lock.lock();
    const bool all_stored = flights_.empty();
    lock.unlock();
    if (all_stored && spool_.waiting() == 0) break;
    SendDue();
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(20));
    lock.unlock();
  }
  // A moment for what is under way; what is not acknowledged by then stays in the spool.
  if (connection_ != nullptr && connection_->js != nullptr) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 1000;
    js_PublishAsyncComplete(connection_->js, &po);
  }
  connection_.reset();
  spool_.Sync();
}

bool JetStreamPublisher::Connect() {
  if (connection_ != nullptr && connection_->nc != nullptr) return true;
  auto c = std::make_unique<Connection>();
  std::vector<const char*> servers;
  for (const std::string& s : options_.servers) servers.push_back(s.c_str());
  natsStatus s = natsOptions_Create(&c->options);
  if (s == NATS_OK) {
    s = natsOptions_SetServers(c->options, servers.data(), static_cast<int>(servers.size()));
  }
  if (s == NATS_OK && !options_.credentials.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(c->options, options_.credentials.c_str(), nullptr);
  }
  if (s == NATS_OK) s = natsOptions_SetName(c->options, "gyrovane daemon");
  // Once connected, libnats reconnects by itself, to any server of the cluster, for ever.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(c->options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(c->options, 250);
  if (s == NATS_OK) s = natsOptions_SetTimeout(c->options, 2000);
  if (s == NATS_OK) s = natsConnection_Connect(&c->nc, c->options);
  if (s != NATS_OK) {
    const std::string words =
        fmt::format("cannot reach NATS at {}: {}; samples wait in the spool {} until it can",
                    ServerList(options_.servers), NatsWords(s), options_.spool.string());
    if (words != last_report_) Report(words);
    last_report_ = words;
    return false;
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.AckHandler = &AckBridge::OnAck;
  jo.PublishAsync.AckHandlerClosure = this;
  jo.PublishAsync.MaxPending = static_cast<int64_t>(options_.max_in_flight) * 4;
  s = natsConnection_JetStream(&c->js, c->nc, &jo);
  if (s != NATS_OK) {
    Report("cannot use JetStream: " + NatsWords(s));
    return false;
  }
  connection_ = std::move(c);
  return true;
}

bool JetStreamPublisher::EnsureStream() {
  if (connection_->stream_ready) return true;
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, connection_->js, stream_name_.c_str(), nullptr, &code);
  std::string made;
  if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
    const std::string subjects = StreamSubjects(options_.prefix);
    const char* subject_list[] = {subjects.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = stream_name_.c_str();
    config.Subjects = subject_list;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Replicas = options_.replicas;
    // The window in which a message sent again under the same id is stored once: longer than a
    // leader's election and a few resends.
    config.Duplicates = std::int64_t{120} * 1'000'000'000;
    s = js_AddStream(&info, connection_->js, &config, nullptr, &code);
    made = fmt::format("made the stream {} ({}, {} replicas)", stream_name_, subjects,
                       options_.replicas);
  }
  if (info != nullptr) jsStreamInfo_Destroy(info);
  if (s != NATS_OK) {
    const std::string words = fmt::format(
        "cannot {} the stream {}: {}{}", made.empty() ? "use" : "make", stream_name_, NatsWords(s),
        code != 0 ? fmt::format(" (error {})", static_cast<int>(code)) : std::string());
    if (words != last_report_) Report(words);
    last_report_ = words;
    return false;
  }
  connection_->stream_ready = true;
  last_report_.clear();
  Report(fmt::format("publishing to {} as {}.SERIAL; {}", ServerList(options_.servers),
                     options_.prefix, made.empty() ? "stream " + stream_name_ + " found" : made));
  return true;
}

void JetStreamPublisher::TellDropped() {
  const Spool::Dropped dropped = spool_.TakeDropped();
  if (dropped.records == 0) return;
  std::map<std::string, std::uint64_t> by_serial;
  for (const auto& [subject, n] : dropped.by_subject) by_serial[SerialOfSubject(subject)] += n;
  Report(fmt::format("the spool was full ({} bytes): the oldest {} messages were dropped",
                     options_.spool_limit, dropped.records));
  for (const auto& [serial, n] : by_serial) {
    Json line;
    line["class"] = "SENSOR";
    line["serial"] = serial;
    line["event"] = "notice";
    line["dropped"] = n;
    line["message"] = fmt::format(
        "the publisher's spool was full: its oldest {} messages of this sensor were dropped", n);
    spool_.Append(EventsSubject(options_.prefix, serial),
                  EventId(serial, publisher_id_, UtcNowUs()), line.dump());
  }
}

void JetStreamPublisher::SendDue() {
  const auto now = Steady::now();
  std::vector<std::string> due;
  std::size_t room = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, f] : flights_) {
      if (f.due <= now) due.push_back(id);
    }
    room = options_.max_in_flight > flights_.size() ? options_.max_in_flight - flights_.size() : 0;
  }
  // Those that waited their back-off, or their ack for too long, first: they are the oldest.
  for (const std::string& id : due) {
    Flight copy;
    {
      std::lock_guard lock(mutex_);
      const auto it = flights_.find(id);
      if (it == flights_.end() || it->second.due > now) continue;
      Flight& f = it->second;
      ++f.attempts;
      ++stats_.resent;
      f.waiting_ack = true;
      f.due = now + options_.ack_wait * 2 + BackOff(f.attempts);
      copy = f;
    }
    Send(copy);
  }
  if (room == 0) return;
  for (Spool::Record& r : spool_.Take(room, 4 << 20)) {
    Flight f;
    f.seq = r.seq;
    f.subject = std::move(r.subject);
    f.id = std::move(r.id);
    f.data = std::move(r.data);
    f.attempts = 1;
    f.waiting_ack = true;
    f.due = Steady::now() + options_.ack_wait * 2;
    {
      std::lock_guard lock(mutex_);
      flights_[f.id] = f;
    }
    Send(f);
  }
}

void JetStreamPublisher::Send(Flight& flight) {
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, flight.subject.c_str(), nullptr, flight.data.data(),
                                static_cast<int>(flight.data.size()));
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", flight.id.c_str());
  if (s == NATS_OK) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    // libnats gives up on the ack after this and says so through the handler; the deadline
    // kept here catches one that gets neither.
    po.MaxWait = options_.ack_wait.count();
    s = js_PublishMsgAsync(connection_->js, &msg, &po);
  }
  natsMsg_Destroy(msg);
  if (s != NATS_OK) {
    std::lock_guard lock(mutex_);
    const auto it = flights_.find(flight.id);
    if (it != flights_.end()) it->second.due = Steady::now() + BackOff(it->second.attempts);
  }
}

void JetStreamPublisher::Acked(const std::string& id, bool ok, int error_code, int status,
                               const char* text) {
  std::unique_lock lock(mutex_);
  const auto it = flights_.find(id);
  if (it == flights_.end()) return;  // an earlier send's answer, after a later one's
  Flight& f = it->second;
  if (ok || RefusedForGood(error_code)) {
    if (ok && backing_off_) {
      // The stream stores again (a leader elected): whatever waits out its back-off goes now,
      // rather than seconds after the stream came back.
      const auto now = Steady::now();
      for (auto& [other_id, other] : flights_) {
        if (!other.waiting_ack) other.due = now;
      }
      backing_off_ = false;
      wake_.notify_one();
    }
    const std::uint64_t seq = f.seq;
    if (ok) {
      ++stats_.published;
      const auto arrival = first_arrival_us_.find(seq);
      if (arrival != first_arrival_us_.end()) {
        if (stats_.latencies_us.size() < 1'000'000) {
          stats_.latencies_us.push_back(SteadyClock().NowUs() - arrival->second);
        }
      }
    } else {
      ++stats_.rejected;
      ++rejected_unreported_;
    }
    first_arrival_us_.erase(seq);
    const std::string subject = f.subject;
    flights_.erase(it);
    std::string report;
    if (!ok && Steady::now() - last_reject_report_ >= kReportRejectsEvery) {
      report = fmt::format(
          "the stream {} refused a message on {} ({}, error {}) and {} more since the last "
          "report: its limits do not take them, so they are dropped, not sent again",
          stream_name_, subject, text != nullptr ? text : "no words", error_code,
          rejected_unreported_ - 1);
      rejected_unreported_ = 0;
      last_reject_report_ = Steady::now();
    }
    lock.unlock();
    spool_.Done(seq);
    if (!report.empty()) Report(report);
    return;
  }
  // Not stored, for a reason that passes (no leader yet, a time-out): again, after a back-off.
  (void)status;
  f.waiting_ack = false;
  f.due = Steady::now() + BackOff(f.attempts);
  backing_off_ = true;
}

PublisherStats JetStreamPublisher::Stats(bool take_latencies) {
  std::lock_guard lock(mutex_);
  PublisherStats out = stats_;
  if (take_latencies) stats_.latencies_us.clear();
  out.in_flight = flights_.size();
  out.spooled = spool_.pending();
  return out;
}

}  // namespace gyrovane::fleet
