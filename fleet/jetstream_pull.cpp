// Pull on libnats: one durable pull consumer at a time with explicit acks.
#include <fmt/format.h>
#include <nats/nats.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "fleet/nats_connection.h"
#include "fleet/pull_reader.h"
#include "fleet/subjects.h"

namespace gyrovane::fleet {

namespace {

// A consumer's name: letters, digits, '-' and '_', and one of this pull's own, so that two
// pulls at once never share one.
std::string DurableName(std::string_view serial, std::string_view what) {
  std::string name = "gyrovane-pull-";
  for (const char c : serial) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("{}-{}-{}-{}", name, what, ::getpid(),
                     std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// Every message on `filter` (from `start_ns` on, when given), each acknowledged once handled.
template <typename Handle>
void ReadAll(jsCtx* js, const std::string& stream, const std::string& filter,
             std::optional<std::int64_t> start_ns, std::string_view serial, std::string_view what,
             std::chrono::milliseconds wait, std::chrono::milliseconds patience, Handle handle) {
  const std::string durable = DurableName(serial, what);
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  config.Durable = durable.c_str();
  config.FilterSubject = filter.c_str();
  config.AckPolicy = js_AckExplicit;
  config.DeliverPolicy = start_ns ? js_DeliverByStartTime : js_DeliverAll;
  if (start_ns) config.OptStartTime = *start_ns;
  // The consumer has the stream's replicas: one of a single replica may be placed on a server
  // that is down, and never answer. One that a killed pull leaves behind goes by itself.
  config.InactiveThreshold = std::chrono::nanoseconds(std::chrono::minutes(5)).count();
  // A delivery lost on the way (a fetch's answer as a leader changes) comes again this soon.
  config.AckWait = std::chrono::nanoseconds(std::chrono::seconds(5)).count();

  // The consumer is made first and bound to once it answers. Just after a server of the cluster
  // was lost its leader takes a few seconds to be elected, and the request that made it times
  // out meanwhile: it is asked after again, but not for ever.
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = NATS_OK;
  const auto give_up = std::chrono::steady_clock::now() + patience;
  bool asked = false;
  for (;;) {
    jsConsumerInfo* info = nullptr;
    code = static_cast<jsErrCode>(0);
    s = asked ? js_GetConsumerInfo(&info, js, stream.c_str(), durable.c_str(), nullptr, &code)
              : js_AddConsumer(&info, js, stream.c_str(), &config, nullptr, &code);
    if (info != nullptr) jsConsumerInfo_Destroy(info);
    if (s == NATS_OK) break;
    // Not found when asked after: the request that made it was lost, so it is made again.
    const bool lost = asked && code != JSStreamNotFoundErr &&
                      (s == NATS_NOT_FOUND || code == JSConsumerNotFoundErr);
    const bool passing = lost || s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS ||
                         code == JSClusterNotAvailErr || code == JSClusterNotLeaderErr;
    if (!passing || std::chrono::steady_clock::now() > give_up) break;
    asked = !lost;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  natsSubscription* sub = nullptr;
  if (s == NATS_OK) {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream.c_str();
    so.Consumer = durable.c_str();
    s = js_PullSubscribe(&sub, js, filter.c_str(), durable.c_str(), nullptr, &so, &code);
  }
  if (s != NATS_OK) {
    js_DeleteConsumer(js, stream.c_str(), durable.c_str(), nullptr, nullptr);
    throw PullError(
        fmt::format("cannot read {} from the stream {}: {}", filter, stream, NatsWords(s, code)));
  }
  std::string failure;
  auto progress = std::chrono::steady_clock::now();
  std::string state = "no answer";
  for (;;) {
    jsConsumerInfo* ci = nullptr;
    // Asked by name: a subscription bound to a consumer made beforehand does not know its
    // consumer's name in this libnats, and says it is invalid when asked for its state.
    if (js_GetConsumerInfo(&ci, js, stream.c_str(), durable.c_str(), nullptr, &code) == NATS_OK) {
      // Every message delivered and its ack taken in. An ack or a delivery lost on the way (a
      // leader changing) leaves the message pending its ack; it comes again after the ack wait.
      const bool all_read = ci->NumPending == 0 && ci->NumAckPending == 0;
      state =
          fmt::format("{} pending, {} waiting for their ack", ci->NumPending, ci->NumAckPending);
      jsConsumerInfo_Destroy(ci);
      if (all_read) break;
    }
    natsMsgList list{};
    // What is there now, without waiting for a whole batch: the consumer's count above says
    // whether more is to come.
    jsFetchRequest request;
    jsFetchRequest_Init(&request);
    request.Batch = 512;
    request.NoWait = true;
    request.Expires = std::chrono::nanoseconds(wait).count();
    s = natsSubscription_FetchRequest(&list, sub, &request);
    if (s == NATS_NOT_FOUND) {
      natsMsgList_Destroy(&list);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      s = NATS_TIMEOUT;
    }
    if (s == NATS_TIMEOUT) {
      // A leader being elected answers nothing for a few seconds: wait, but not for ever.
      if (std::chrono::steady_clock::now() - progress > patience) {
        failure = fmt::format("no message from the stream for {} ms ({})", patience.count(), state);
        break;
      }
      continue;
    }
    if (s != NATS_OK) {
      failure = NatsWords(s, code);
      natsMsgList_Destroy(&list);
      break;
    }
    progress = std::chrono::steady_clock::now();
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* m = list.Msgs[i];
      handle(
          std::string_view(natsMsg_GetSubject(m)),
          std::string_view(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m))));
      natsMsg_Ack(m, nullptr);
    }
    natsMsgList_Destroy(&list);
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  // The consumer was this pull's alone: a later pull reads everything again.
  js_DeleteConsumer(js, stream.c_str(), durable.c_str(), nullptr, nullptr);
  if (!failure.empty()) {
    throw PullError(
        fmt::format("reading {} from the stream {} failed: {}", filter, stream, failure));
  }
}

}  // namespace

PullResult Pull(const PullOptions& options) {
  if (options.servers.empty()) throw PullError("no NATS server to pull from");
  const std::string prefix = options.prefix.empty() ? "gyrovane.*" : options.prefix;
  NatsConnectOptions connect;
  connect.servers = options.servers;
  connect.credentials = options.credentials;
  connect.timeout_ms = 3000;
  connect.max_reconnect = 60;
  std::optional<NatsConnection> c;
  try {
    c.emplace(connect, nullptr);
  } catch (const NatsError& e) {
    throw PullError(e.what());
  }
  const std::string stream = StreamName(prefix);
  PullResult result;
  std::vector<StreamFacts> starts;
  ReadAll(c->js(), stream, EventsSubject(prefix, options.serial), std::nullopt, options.serial,
          "events", options.wait, options.patience, [&](std::string_view, std::string_view data) {
            ++result.messages;
            if (auto f = StreamFactsOfLine(data)) starts.push_back(std::move(*f));
          });
  std::vector<Batch> batches;
  std::optional<std::int64_t> start_ns;
  // The server's time of storing only narrows what is read: the samples' own times select, and
  // the stream is read from well before them. A batch is stored after its samples arrived (on
  // one machine, simulated sensors at I100 and I500, quiet or at load 5: 0.5 to 25 ms after its
  // last sample's estimated time, itself at least a record's 0.58 ms before that sample's
  // arrival), and a spooled batch much later, which is read anyway. But the daemon's times and
  // the server's are not one clock: the server's machine may be set apart from the daemon's,
  // and an estimated time may run ahead of its sample's arrival. The sample clock keeps a
  // sensor's period within 500 ppm of the rate the host set, and stamps samples at least half
  // a period apart: records that come faster than that rate are stamped ahead of their arrival,
  // further with every one (the fleet benchmark's sensors, 1,724 records a second at a setting
  // of I500, were stamped 1.3 s ahead after 3 s). The conversion to UTC itself adds nothing:
  // the daemon adds one offset, read once from its monotonic clock and the real-time clock
  // together, to every time it publishes.
  constexpr std::int64_t kClockMarginUs = std::int64_t{300} * 1'000'000;
  if (options.selection.since_utc_us) {
    start_ns = (*options.selection.since_utc_us - kClockMarginUs) * 1000;
  }
  ReadAll(c->js(), stream, SamplesSubject(prefix, options.serial), start_ns, options.serial,
          "samples", options.wait, options.patience, [&](std::string_view, std::string_view data) {
            ++result.messages;
            if (auto b = DecodeBatch(data)) {
              batches.push_back(std::move(*b));
            } else {
              ++result.undecodable;
            }
          });
  result.sessions = Assemble(std::move(batches), starts, options.selection);
  return result;
}

}  // namespace gyrovane::fleet
