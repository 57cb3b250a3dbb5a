// `gyrovane daemon`: owns sensors and serves them to many programs at once over a Unix socket
// (PROTOCOL.md), until SIGTERM or Ctrl-C; SIGHUP reads its configuration file again. The
// command lives here, beside the daemon it runs, and joins the program's command line through
// the command table.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/config.h"
#include "daemon/daemon.h"
#include "daemon/socket_place.h"
#include "daemon/unix_listener.h"
#include "fleet/spool.h"
#include "fleet/subjects.h"
#include "profile/sensor_profile.h"
#include "sensor/failure.h"
#include "sim/sim_faults.h"
#include "timing/durations.h"
#include "toolkit/command_table.h"
#include "toolkit/errors.h"
#include "toolkit/live_view_table.h"
#include "toolkit/option_groups.h"
#include "toolkit/source_options.h"
#include "toolkit/terminal.h"

namespace gyrovane::daemon {

namespace {

using toolkit::CommandError;
using toolkit::kExitUsage;
using toolkit::PrintLine;

// The parser binds most of these directly, and an empty string means the option was not typed.
// RunDaemon relies on that to tell "not given" from a value such as 0, and to refuse options that
// need another one.
struct DaemonCommandOptions {
  std::vector<std::string> serials;
  bool all = false;
  int simulate = 0;  // SIM00001..SIM0000N
  std::string socket;
  std::string config;
  std::string profile;
  toolkit::SourceOptions source;  // the backend, library and serial folder; simulated faults
  // Filled only when the command runs, from the texts in DaemonCommand::settings. Until then it
  // holds no typed value.
  toolkit::SettingsOptions settings;
  // Publishing to NATS JetStream: the servers (comma-separated), credentials, subject prefix
  // and the replicas of a stream that has to be made.
  std::string nats;
  std::string nats_creds;
  std::string subject_prefix;
  int nats_replicas = 1;
  // With --all: how often the listing is read again; empty: every 2 s.
  std::string list_every;
  // The live view of every sensor owned, served from this process.
  bool http = false;
  std::string port;  // empty: 8080
};

// --- Publishing to NATS JetStream (fleet/) ---
std::optional<fleet::PublisherOptions> PublishOptionsOf(const DaemonCommandOptions& options) {
  // Without servers nothing is published. Credentials or a prefix given alone are refused here, so
  // that a user who forgot --nats does not get a daemon that silently publishes nothing.
  if (options.nats.empty()) {
    if (!options.nats_creds.empty() || !options.subject_prefix.empty()) {
      throw CommandError(kExitUsage, "--nats-creds and --subject-prefix need --nats URL");
    }
    return std::nullopt;
  }
  fleet::PublisherOptions p;
  std::string_view rest = options.nats;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (comma != 0) p.servers.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  p.credentials = options.nats_creds;
  p.prefix = options.subject_prefix.empty() ? fleet::DefaultPrefix(fleet::ThisHostname())
                                            : options.subject_prefix;
  // An empty answer means the prefix is usable. The default made from the hostname passes through
  // the same check as a typed prefix, so this error can appear although --subject-prefix was not
  // given.
  if (const std::string problem = fleet::PrefixProblem(p.prefix); !problem.empty()) {
    throw CommandError(kExitUsage, "--subject-prefix: " + problem);
  }
  p.replicas = options.nats_replicas;
  p.spool = fleet::DefaultSpoolFolder();
  return p;
}

// In a build without libnats none of these options is registered. options.nats then stays empty,
// and PublishOptionsOf returns nothing without needing a check of its own.
void AddPublishOptions(CLI::App* daemon, DaemonCommandOptions& o) {
#ifdef GYROVANE_HAVE_LIBNATS
  constexpr const char* kNats = "Publishing to NATS JetStream";
  daemon
      ->add_option("--nats", o.nats,
                   "publish every sensor's samples and events to these NATS servers (one "
                   "cluster): nats://HOST:PORT[,nats://HOST:PORT...]")
      ->type_name("URL[,URL...]")
      ->group(kNats);
  daemon->add_option("--nats-creds", o.nats_creds, "the user's credentials file (.creds)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile)
      ->group(kNats);
  daemon
      ->add_option("--subject-prefix", o.subject_prefix,
                   "subjects begin with this: PREFIX.SERIAL.samples and PREFIX.SERIAL.events "
                   "(default: gyrovane.HOSTNAME)")
      ->type_name("PREFIX")
      ->group(kNats);
  daemon
      ->add_option("--nats-replicas", o.nats_replicas,
                   "the replicas of a stream the daemon has to make (default: 1; 3 on a "
                   "cluster of three)")
      ->type_name("N")
      ->check(CLI::Range(1, 5))
      ->group(kNats);
#else
  (void)daemon;
  (void)o;
#endif
}
// --- end of publishing ---

std::atomic<Daemon*> running{nullptr};

// Only passes the request on. The sensors are closed by RunDaemon on its own thread, once Run has
// returned. The pointer is null before the daemon exists and again once its loop is over, and the
// signal then asks for nothing.
extern "C" void OnStop(int signal_number) {
  if (Daemon* d = running.load()) d->RequestStop();
  // The next one is not caught: it ends the program even if a close should hang.
  std::signal(signal_number, SIG_DFL);
}

// Unlike OnStop, this does not put the default action back: for SIGHUP that would end the process
// at the next reload request.
extern "C" void OnHangUp(int) {
  if (Daemon* d = running.load()) d->RequestReload();
}

int RunDaemon(const DaemonCommandOptions& options) {
  // Zero passes because it is the value of an option not given. A typed 0 is already refused by
  // the range check on --simulate.
  if (options.simulate < 0 || options.simulate > 99999) {
    throw CommandError(kExitUsage, "--simulate takes a number of sensors from 1 to 99999");
  }
  if (options.serials.empty() && !options.all && options.simulate == 0 && options.config.empty()) {
    throw CommandError(kExitUsage,
                       "name the sensors to own (SERIAL...), or give --all, --simulate N or "
                       "--config FILE");
  }
  if (!options.source.faults.empty() && options.simulate == 0) {
    throw CommandError(kExitUsage, "--sim-fault needs --simulate N");
  }
  DaemonOptions d;
  d.serials = options.serials;
  d.all = options.all;
  d.simulate = options.simulate;
  d.config = options.config;
  d.settings = Settings{options.settings.gain, options.settings.filter, options.settings.rate};
  if (!options.profile.empty()) {
    // Read before the socket is taken: a profile at fault is the command line's.
    try {
      d.profile = std::make_shared<const profile::Profile>(profile::ReadProfile(options.profile));
    } catch (const profile::ProfileError& e) {
      throw CommandError(kExitUsage, e.what());
    }
  }
  // SpecOf gets a copy without the faults, so it judges the hardware choice alone. The faults are
  // put back into its result afterwards, where the daemon finds them for the simulated sensors.
  toolkit::SourceOptions source = options.source;
  const bool faults = !source.faults.empty();
  // The simulated sensors are made by the daemon; the spec carries their faults and the
  // hardware's backend for the others.
  source.faults.clear();
  d.source = toolkit::SpecOf(source);
  if (faults) d.source.faults = options.source.faults;
  // Like the checks around it, this can throw a usage error, so it runs before the Daemon is made
  // and the socket chosen.
  d.publish = PublishOptionsOf(options);
  if (!options.list_every.empty()) {
    if (!options.all) throw CommandError(kExitUsage, "--list-every is --all's: give --all too");
    const auto us = timing::ParseDurationUs(options.list_every);
    if (!us) {
      throw CommandError(kExitUsage,
                         fmt::format("--list-every {}: not a duration; use e.g. 2s, 500ms, 1m, "
                                     "or 0 to read the listing on SIGHUP alone",
                                     options.list_every));
    }
    // The parser answers in microseconds and the period is kept in milliseconds: 500ms arrives as
    // 500000 and becomes 500.
    d.list_period = std::chrono::milliseconds(*us / 1000);
  }
  if (!options.port.empty() && !options.http) {
    throw CommandError(kExitUsage, "--port is the live view's: give --http too");
  }
  toolkit::LiveViewRequest view_request;
  toolkit::LiveViewMaker make_view = nullptr;
  if (options.http) {
    make_view = toolkit::RegisteredLiveView();
    if (make_view == nullptr) {
      throw CommandError(kExitUsage, "--http: this gyrovane was built without the live view");
    }
    // The request keeps its own default port unless one was typed. "0" is a typed value and is
    // passed on.
    if (!options.port.empty()) view_request.port = toolkit::Port(options.port);
  }

  std::unique_ptr<Daemon> instance;
  // Failures from here on are no longer about how the command was typed, so socket and
  // configuration errors leave with kExitFailed instead of kExitUsage. The options are moved into
  // the daemon: do not read d after this block.
  try {
    const SocketPlace place = ChooseSocket(ThisEnvironment(options.socket));
    instance = std::make_unique<Daemon>(std::move(d), place);
  } catch (const ListenError& e) {
    throw CommandError(toolkit::kExitFailed, e.what());
  } catch (const ConfigError& e) {
    throw CommandError(toolkit::kExitFailed, e.what());
  } catch (const sensor::Failure& e) {
    toolkit::ThrowAsCommandError(e);
  }
  instance->on_report = [](const std::string& line) { PrintLine(line); };
  view_request.socket = instance->socket_path();
  // The pointer must be stored before the handlers are installed. The other way round, a SIGTERM
  // in between would find null, stop nothing and still restore the default action, so the request
  // would be lost.
  running.store(instance.get());
  std::signal(SIGTERM, OnStop);
  std::signal(SIGINT, OnStop);
  std::signal(SIGHUP, OnHangUp);
  PrintLine(fmt::format("daemon: {} sensors, listening on {}", instance->sensor_count(),
                        instance->socket_path().string()));
  // The live view watches the sensors through the daemon's socket, as any client does: it is
  // made once the loop below answers.
  std::unique_ptr<toolkit::LiveView> view;
  std::optional<CommandError> view_refused;
  std::thread viewing;
  if (make_view != nullptr) {
    // Made on a second thread because the view needs the socket answered, and that starts only
    // with Run below, on this thread. The lambda captures locals by reference, so the thread has
    // to be joined before this function leaves them behind.
    viewing = std::thread([&] {
      try {
        view = make_view(view_request);
        PrintLine("daemon: serving the live view of its sensors");
      } catch (const CommandError& e) {
        // An exception cannot leave a thread for another to catch, so the refusal is stored and
        // the daemon asked to stop. RunDaemon throws it again once everything is closed.
        view_refused = e;
        instance->RequestStop();
      }
    });
  }
  instance->Run();
  // Until this join the other thread may still be writing view and view_refused; neither is to be
  // read earlier. The view goes next, before the daemon whose socket it uses.
  if (viewing.joinable()) viewing.join();
  view.reset();
  // Cleared before the daemon is destroyed, so a signal that arrives during the closing finds null
  // and not a pointer to a dead object.
  running.store(nullptr);
  instance.reset();  // every sensor closed, through the delayed close of its stream
  if (view_refused) throw *view_refused;
  PrintLine("daemon: stopped, every sensor closed");
  return toolkit::kExitOk;
}

// The options as typed, kept as long as the parser that fills them.
struct DaemonCommand {
  DaemonCommandOptions options;
  toolkit::SettingTexts settings;
};

void AddDaemonCommand(toolkit::CommandBuilder& builder) {
  // The parser keeps references into this object, and it fills them after this function has
  // returned. The callback below holds a shared pointer to it, which keeps the options alive;
  // capturing the local reference o instead would leave it dangling.
  auto command = std::make_shared<DaemonCommand>();
  DaemonCommandOptions& o = command->options;
  CLI::App* daemon = builder.Add(
      "daemon",
      "own sensors and serve them to many programs at once over a Unix socket (JSON lines), "
      "until SIGTERM or Ctrl-C; SIGHUP reads --config again",
      {"gyrovane daemon --simulate 4", "gyrovane daemon A1B2C3D4 --rate I100",
       "gyrovane daemon --simulate 2 --http --port 8081",
       "gyrovane daemon --all --socket /tmp/gyrovane.sock"},
      std::string(toolkit::kCodesOk) +
          "  1  the daemon could not start: its socket is in use or cannot be made, a bad "
          "configuration file, no sensor to own\n" +
          toolkit::kCodesUsage,
      [command] {
        // The setting texts are turned into values here, after parsing, because they are empty
        // while the options are being registered.
        command->options.settings = toolkit::SettingsOf(command->settings);
        return RunDaemon(command->options);
      });
  // A name without dashes makes this positional. Being a vector, it takes several serials in one
  // command.
  daemon->add_option("SERIAL", o.serials, "USB serial numbers of the sensors to own")
      ->type_name("");
  daemon->add_flag("--all", o.all, "also own every sensor the backends list");
  // Kept as text, so that RunDaemon can tell "not given" (empty, the default period) from "0".
  daemon
      ->add_option("--list-every", o.list_every,
                   "with --all, read the listing again this often for sensors plugged in since "
                   "(default: 2s; 0: only on SIGHUP, which the udev rule sends)")
      ->type_name("DURATION");
  daemon
      ->add_option("--simulate", o.simulate,
                   "also own N simulated sensors, SIM00001 to SIM0000N, each with a clock of its "
                   "own between -150 and +150 ppm (their data is not real)")
      ->type_name("N")
      ->check(CLI::Range(1, 99999));
  daemon
      ->add_option("--socket", o.socket,
                   "the Unix socket to listen on (default: GYROVANE_SOCKET, else "
                   "$XDG_RUNTIME_DIR/gyrovane/daemon.sock, or /run/gyrovane/daemon.sock as root)")
      ->type_name("PATH");
  daemon
      ->add_option("--config", o.config,
                   "a TOML file of sensors to own and their settings ([[sensor]] serial, backend, "
                   "gain, filter, rate, profile), read again on SIGHUP")
      ->type_name("FILE");
  daemon
      ->add_option("--profile", o.profile,
                   "a sensor profile (profile/PROFILE_FORMAT.md): every sample sent also carries "
                   "its physical values (gyrox_rad_s, accelx_m_s2, temp_c... as its units say) "
                   "beside the counts, and DEVICES names the profile and units; a [[sensor]] "
                   "entry's profile key overrides it")
      ->type_name("FILE");
  toolkit::AddSettingOptions(daemon, command->settings);
  toolkit::AddHardwareOptions(daemon, o.source);
  // A vector option would otherwise take all the words that follow it. With one value per use, a
  // serial typed after a fault remains a serial.
  daemon
      ->add_option("--sim-fault", o.source.faults,
                   "give every simulated sensor a fault, KIND[@T][:N], T counted from the start "
                   "of its stream; once per fault:\n" +
                       sim::SimFaultHelp())
      ->type_name("FAULT")
      ->allow_extra_args(false)
      ->group(toolkit::kSimulated);
  AddPublishOptions(daemon, o);
  daemon->add_flag("--http", o.http,
                   "also serve the live view of every sensor owned (gyrovane serve's page) from "
                   "this process, on this machine's loopback address");
  daemon
      ->add_option("--port", o.port,
                   "the live view's port with --http (default: 8080; 0: any free one)")
      ->type_name("PORT");
}

// Constructing this object while the program starts is what enters the command into the table;
// nothing in this namespace calls AddDaemonCommand by name.
const toolkit::CommandRegistration kDaemon("daemon", AddDaemonCommand);

}  // namespace

}  // namespace gyrovane::daemon
