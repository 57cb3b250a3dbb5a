#include "fleet/jetstream_publisher.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "fleet/batch_payload.h"
#include "fleet/nats_connection.h"
#include "fleet/subjects.h"
#include "timing/clock.h"
#include "timing/utc_time.h"

namespace gyrovane::fleet {

namespace {

using Steady = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds kSyncEvery{200};
// A message the stream has not acknowledged this long after it was made is written to the spool.
// Most are acknowledged within a few tens of milliseconds and never are. A batch is made at most
// 60 ms after its first sample arrived (fleet/batch_gatherer.h) and kept by the loop's next
// harvest after this, 10 ms at most: a daemon killed with SIGKILL loses at most the samples of
// the last 150 ms that the stream has not stored, within the 200 ms it may.
constexpr std::int64_t kKeepAfterUs = 80'000;
// The least time between two of the sending thread's passes over what the loop has made.
constexpr std::int64_t kSendEveryUs = 20'000;
// The thread's longest sleep with nothing new: acks' deadlines and back-offs are seen this late.
constexpr std::chrono::milliseconds kIdleWake{50};
constexpr std::chrono::milliseconds kFirstBackOff{100};
constexpr std::chrono::milliseconds kLongestBackOff{5000};
constexpr std::chrono::milliseconds kReportRejectsEvery{10000};
// How long a daemon that stops goes on sending what it holds while the stream takes it; what is
// left then stays in the spool for the next run. Well within the service's stop time-out.
constexpr std::chrono::milliseconds kDrainOnStop{5000};
// Sends that got no answer at all before their deadline, each still held by libnats, before the
// JetStream context that holds them is made anew.
constexpr std::uint64_t kUnansweredLimit = 256;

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

std::chrono::milliseconds BackOff(int attempts) {
  const int doublings = std::clamp(attempts - 1, 0, 10);
  return std::min(kLongestBackOff, kFirstBackOff * (1 << doublings));
}

// A message as libnats sends it, with its id in the header the stream stores it once by; null
// when libnats cannot make it (no memory).
natsMsg* NatsMessage(const std::string& subject, const std::string& id, const std::string& data) {
  natsMsg* msg = nullptr;
  natsStatus s =
      natsMsg_Create(&msg, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
  if (s == NATS_OK) return msg;
  natsMsg_Destroy(msg);
  return nullptr;
}

std::uint64_t UtcNowUs() {
  return static_cast<std::uint64_t>(SteadyClock().UtcNowUs());
}

}  // namespace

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
  syncer_ = std::thread([this] { SyncEvery(); });
}

JetStreamPublisher::~JetStreamPublisher() {
  // What the gatherers hold is the last of each stream: it goes too.
  for (auto& [serial, state] : serials_) PublishHeld(serial, state);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  sync_wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (syncer_.joinable()) syncer_.join();
  // What the stream has not acknowledged waits in the spool for the next run.
  for (const auto& [id, m] : flights_) {
    if (!m.kept) spool_.Append(m.subject, m.id, m.data);
  }
  for (const Message& m : fresh_) spool_.Append(m.subject, m.id, m.data);
  spool_.Sync();
}

void JetStreamPublisher::Report(const std::string& words) {
  if (options_.on_report) options_.on_report("nats: " + words);
}

// --- The loop's side: new messages for the thread, which it wakes, and the spool. ---

void JetStreamPublisher::Append(std::string subject, std::string id, std::string data) {
  Message m;
  m.subject = std::move(subject);
  m.id = std::move(id);
  m.data = std::move(data);
  m.made_us = SteadyNowUs();
  {
    std::lock_guard lock(mutex_);
    fresh_.push_back(std::move(m));
  }
  appended_ = true;
}

void JetStreamPublisher::Pumped() {
  const std::int64_t now = SteadyNowUs();
  for (auto& [serial, state] : serials_) {
    if (state.gatherer.Due(now)) PublishHeld(serial, state);
  }
  Keep(now - kKeepAfterUs);
  // The thread sends for every sensor at once, at most every kSendEvery: each pass wakes it,
  // libnats' flusher and a write to the socket whatever it sends.
  if (!appended_ || now - last_wake_us_ < kSendEveryUs) return;
  appended_ = false;
  last_wake_us_ = now;
  {
    std::lock_guard lock(mutex_);
    work_ = true;
  }
  wake_.notify_one();
}

void JetStreamPublisher::StreamStarted(const StreamStart& start) {
  SerialState& state = serials_[start.serial];
  PublishHeld(start.serial, state);  // the stream before's last samples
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
  gathered_.clear();
  state.gatherer.Add(samples, gathered_);
  for (const auto& batch : gathered_) Publish(serial, state, batch);
}

void JetStreamPublisher::PublishHeld(const std::string& serial, SerialState& state) {
  if (!state.gatherer.empty()) Publish(serial, state, state.gatherer.Take());
}

void JetStreamPublisher::Publish(const std::string& serial, const SerialState& state,
                                 const std::vector<sensor::StampedSample>& samples) {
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
  Append(SamplesSubject(options_.prefix, serial),
         BatchId(serial, state.session, samples.front().number), std::move(data));
}

void JetStreamPublisher::Keep(std::int64_t made_us) {
  // Under the lock throughout: a message is in fresh_ or in flights_, never between, and one
  // acknowledged while it is written is marked done after.
  std::lock_guard lock(mutex_);
  while (!fresh_.empty() && fresh_.front().made_us <= made_us) {
    const Message& m = fresh_.front();
    spool_.Append(m.subject, m.id, m.data);
    fresh_.pop_front();
  }
  for (auto& [id, m] : flights_) {
    if (m.kept || m.made_us > made_us) continue;
    m.seq = spool_.Append(m.subject, m.id, m.data, true);
    m.kept = true;
  }
}

void JetStreamPublisher::Event(const std::string& serial, std::string_view line) {
  SerialState& state = serials_[serial];
  // The samples before what the line tells of (a gap, the stream's end) go before it.
  PublishHeld(serial, state);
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
  auto next_connect = Steady::now();
  int failed_connects = 0;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    lock.unlock();
    const auto now = Steady::now();
    if ((connection_ == nullptr || !stream_ready_) && now >= next_connect) {
      if (Connect() && EnsureStream()) {
        failed_connects = 0;
      } else {
        next_connect = now + BackOff(++failed_connects + 3);
      }
    }
    const bool ready = connection_ != nullptr && stream_ready_ && connection_->connected();
    if (ready) {
      TellDropped();
      SendDue();
    }
    lock.lock();
    stats_.connected = ready;
    // Woken by the loop's new messages; otherwise often enough to see acks' deadlines come.
    wake_.wait_for(lock, kIdleWake, [this] { return work_ || stop_; });
    work_ = false;
  }
  lock.unlock();
  // Stopping: what is sent or spooled goes on while the stream takes it, for a moment, so that
  // a daemon stopped just after a leader's election leaves nothing behind it needs not to.
  const auto drain_until = Steady::now() + kDrainOnStop;
  while (Steady::now() < drain_until && connection_ != nullptr && stream_ready_ &&
         connection_->connected()) {
    lock.lock();
    const bool all_stored = flights_.empty() && fresh_.empty();
    lock.unlock();
    if (all_stored && spool_.waiting() == 0) break;
    // The loop has stopped: what waits too long is written to the spool from here.
    Keep(SteadyNowUs() - kKeepAfterUs);
    SendDue();
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(20));
    lock.unlock();
  }
  // A moment for what is under way; what is not acknowledged by then stays in the spool.
  if (connection_ != nullptr) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 1000;
    js_PublishAsyncComplete(connection_->js(), &po);
  }
  connection_.reset();
}

void JetStreamPublisher::SyncEvery() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    lock.unlock();
    spool_.Sync();
    lock.lock();
    sync_wake_.wait_for(lock, kSyncEvery, [this] { return stop_; });
  }
}

bool JetStreamPublisher::Connect() {
  if (connection_ != nullptr) return true;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.AckHandler = &AckBridge::OnAck;
  jo.PublishAsync.AckHandlerClosure = this;
  // The publisher bounds what is in flight itself (max_in_flight), and what libnats keeps of
  // sends never answered (kUnansweredLimit): no stalls in libnats.
  jo.PublishAsync.MaxPending = 0;
  NatsConnectOptions o;
  o.servers = options_.servers;
  o.credentials = options_.credentials;
  o.name = "gyrovane daemon";
  try {
    connection_ = std::make_unique<NatsConnection>(o, &jo);
  } catch (const NatsError& e) {
    std::string words = e.what();
    if (!e.reached()) {
      words += fmt::format("; samples wait in the spool {} until it can", options_.spool.string());
    }
    if (words != last_report_) Report(words);
    last_report_ = words;
    return false;
  }
  stream_ready_ = false;
  return true;
}

bool JetStreamPublisher::EnsureStream() {
  if (stream_ready_) return true;
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, connection_->js(), stream_name_.c_str(), nullptr, &code);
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
    s = js_AddStream(&info, connection_->js(), &config, nullptr, &code);
    made = fmt::format("made the stream {} ({}, {} replicas)", stream_name_, subjects,
                       options_.replicas);
  }
  if (info != nullptr) jsStreamInfo_Destroy(info);
  if (s != NATS_OK) {
    const std::string words =
        fmt::format("cannot {} the stream {}: {}", made.empty() ? "use" : "make", stream_name_,
                    NatsWords(s, code));
    if (words != last_report_) Report(words);
    last_report_ = words;
    return false;
  }
  stream_ready_ = true;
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
  std::vector<std::pair<natsMsg*, std::string>> sending;  // made under the lock, sent after
  std::size_t room = 0;
  {
    std::lock_guard lock(mutex_);
    // Those that waited their back-off, or their ack for too long, first: they are the oldest.
    for (auto& [id, f] : flights_) {
      if (f.due > now) continue;
      if (f.waiting_ack) ++unanswered_;
      ++f.attempts;
      ++stats_.resent;
      f.waiting_ack = true;
      f.due = now + options_.ack_wait + BackOff(f.attempts);
      sending.emplace_back(NatsMessage(f.subject, f.id, f.data), f.id);
    }
    room = options_.max_in_flight > flights_.size() ? options_.max_in_flight - flights_.size() : 0;
  }
  const auto start = [&](Message m) {
    m.attempts = 1;
    m.waiting_ack = true;
    m.due = now + options_.ack_wait;
    sending.emplace_back(NatsMessage(m.subject, m.id, m.data), m.id);
    const std::string id = m.id;
    flights_[id] = std::move(m);
  };
  // What waits in the spool goes before anything newer.
  if (room > 0) {
    std::vector<Spool::Record> records = spool_.Take(room, 4 << 20);
    room -= records.size();
    std::lock_guard lock(mutex_);
    for (Spool::Record& r : records) {
      Message m;
      m.subject = std::move(r.subject);
      m.id = std::move(r.id);
      m.data = std::move(r.data);
      m.kept = true;
      m.seq = r.seq;
      start(std::move(m));
    }
  }
  if (room > 0 && spool_.waiting() == 0) {
    std::lock_guard lock(mutex_);
    for (; room > 0 && !fresh_.empty(); --room) {
      start(std::move(fresh_.front()));
      fresh_.pop_front();
    }
  }
  if (unanswered_ >= kUnansweredLimit) {
    connection_->RenewJetStream();
    unanswered_ = 0;
  }
  // No MaxWait: libnats would keep a deadline of its own for every message and hand the ack
  // thread a time-out for each, answered or not. The deadline kept here (ack_wait) sends again
  // one that got no answer.
  std::vector<std::string> failed;
  for (auto& [msg, id] : sending) {
    if (msg == nullptr || js_PublishMsgAsync(connection_->js(), &msg, nullptr) != NATS_OK) {
      failed.push_back(id);
    }
    natsMsg_Destroy(msg);  // null once libnats has taken it
  }
  if (failed.empty()) return;
  std::lock_guard lock(mutex_);
  for (const std::string& id : failed) {
    const auto it = flights_.find(id);
    if (it != flights_.end()) it->second.due = Steady::now() + BackOff(it->second.attempts);
  }
}

void JetStreamPublisher::Acked(const std::string& id, bool ok, int error_code, int status,
                               const char* text) {
  std::unique_lock lock(mutex_);
  const auto it = flights_.find(id);
  if (it == flights_.end()) return;  // an earlier send's answer, after a later one's
  Message& f = it->second;
  if (ok || RefusedForGood(error_code)) {
    if (ok && backing_off_) {
      // The stream stores again (a leader elected): whatever waits out its back-off goes now,
      // rather than seconds after the stream came back.
      const auto now = Steady::now();
      for (auto& [other_id, other] : flights_) {
        if (!other.waiting_ack) other.due = now;
      }
      backing_off_ = false;
      work_ = true;
      wake_.notify_one();
    }
    if (ok) {
      ++stats_.published;
    } else {
      ++stats_.rejected;
      ++rejected_unreported_;
    }
    const std::optional<std::uint64_t> seq = f.seq;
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
    if (seq) spool_.Done(*seq);
    if (!report.empty()) Report(report);
    return;
  }
  // Not stored, for a reason that passes (no leader yet, a time-out): again, after a back-off.
  (void)status;
  f.waiting_ack = false;
  f.due = Steady::now() + BackOff(f.attempts);
  backing_off_ = true;
}

PublisherStats JetStreamPublisher::Stats() {
  std::lock_guard lock(mutex_);
  PublisherStats out = stats_;
  out.in_flight = flights_.size();
  out.spooled = spool_.pending();
  return out;
}

}  // namespace gyrovane::fleet
