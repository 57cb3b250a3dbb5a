// A JetStream cluster of nats-server nodes on 127.0.0.1 for the fleet's tests and benchmark:
// each node with its own store in a folder of the caller's, its client port picked by the server
// itself and its route port picked free just before, routes between all of them. Every node is
// killed and waited for when the cluster is destroyed, so none is left running. Free of gtest,
// so that the benchmark starts one the same way.
#pragma once

#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace gyrovane::fleet::testing {

class NatsCluster {
 public:
  // Starts `nodes` servers and waits (up to `wait`) until each has its client port. Throws
  // std::runtime_error, with the log, when one does not come up; none is left running then.
  NatsCluster(std::filesystem::path folder, int nodes,
              std::chrono::milliseconds wait = std::chrono::seconds(15))
      : folder_(std::move(folder)) {
    try {
      Start(nodes, wait);
    } catch (...) {
      KillAll();
      throw;
    }
  }
  ~NatsCluster() { KillAll(); }
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  int size() const { return static_cast<int>(nodes_.size()); }
  // The server names, as JetStream names a stream's leader and replicas.
  const std::string& name(int i) const { return nodes_[static_cast<std::size_t>(i)].name; }
  const std::string& url(int i) const { return nodes_[static_cast<std::size_t>(i)].url; }
  bool running(int i) const { return nodes_[static_cast<std::size_t>(i)].pid > 0; }
  pid_t pid(int i) const { return nodes_[static_cast<std::size_t>(i)].pid; }
  // The nodes' URLs as one comma-separated list: all of them, or those still running.
  std::string urls(bool running_only = false) const {
    std::string out;
    for (const Node& n : nodes_) {
      if (running_only && n.pid <= 0) continue;
      out += (out.empty() ? "" : ",") + n.url;
    }
    return out;
  }
  // The node of a server name, or -1.
  int IndexOf(const std::string& server_name) const {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].name == server_name) return static_cast<int>(i);
    }
    return -1;
  }
  // Signals a node and waits for its end.
  void Kill(int i, int signal_number = SIGKILL) {
    Node& n = nodes_[static_cast<std::size_t>(i)];
    if (n.pid <= 0) return;
    ::kill(n.pid, signal_number);
    ::waitpid(n.pid, nullptr, 0);
    n.pid = -1;
  }
  std::string Log(int i) const {
    return Text(nodes_[static_cast<std::size_t>(i)].folder / "server.log");
  }

 private:
  struct Node {
    std::string name;
    std::filesystem::path folder;
    std::string url;
    pid_t pid = -1;
  };

  static std::string Text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Ports nothing listens on now: the kernel's picks for sockets bound to port 0, all held
  // open until all are picked so that they differ. (Route ports must be known to every node
  // before it starts; the client ports the servers pick themselves.)
  static std::vector<int> FreePorts(int count) {
    std::vector<int> fds, ports;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof(address);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        for (const int open : fds) ::close(open);
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free port on 127.0.0.1");
      }
      fds.push_back(fd);
      ports.push_back(ntohs(address.sin_port));
    }
    for (const int fd : fds) ::close(fd);
    return ports;
  }

  // The server dies with this process, however it ends (a test killed at its time-out too).
  static pid_t Spawn(std::vector<std::string> args, const std::filesystem::path& log) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot run nats-server: no process");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_WRONLY);
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  void Start(int nodes, std::chrono::milliseconds wait) {
    const std::vector<int> route_ports = FreePorts(nodes);
    std::string routes;
    for (const int port : route_ports) {
      routes +=
          (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(port);
    }
    for (int i = 0; i < nodes; ++i) {
      Node node;
      node.name = "n" + std::to_string(i + 1);
      node.folder = folder_ / node.name;
      std::filesystem::create_directories(node.folder / "ports");
      node.pid =
          Spawn({"nats-server", "-js", "-a", "127.0.0.1", "-p", "-1", "--server_name", node.name,
                 "--cluster_name", "gyrovane-test", "--cluster",
                 "nats://127.0.0.1:" + std::to_string(route_ports[static_cast<std::size_t>(i)]),
                 "--routes", routes, "-sd", (node.folder / "store").string(), "--ports_file_dir",
                 (node.folder / "ports").string()},
                node.folder / "server.log");
      nodes_.push_back(std::move(node));
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    for (Node& node : nodes_) {
      while (node.url.empty()) {
        for (const auto& e : std::filesystem::directory_iterator(node.folder / "ports")) {
          const auto j = nlohmann::json::parse(Text(e.path()), nullptr, false);
          if (j.is_object() && j.contains("nats") && !j["nats"].empty()) {
            node.url = j["nats"][0].get<std::string>();
          }
        }
        if (!node.url.empty()) break;
        if (std::chrono::steady_clock::now() > until) {
          throw std::runtime_error("nats-server " + node.name +
                                   " did not start: " + Text(node.folder / "server.log"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  void KillAll() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) Kill(static_cast<int>(i));
  }

  std::filesystem::path folder_;
  std::vector<Node> nodes_;
};

// What the cluster says of a stream, asked through any of `urls`: whether it answers at all
// (JetStream's meta leader is elected), whether the stream is there, its leader, replicas and
// messages.
struct StreamView {
  bool answered = false;
  bool found = false;
  std::string leader;  // a server name; empty while one is elected
  int replicas = 0;
  std::uint64_t messages = 0;
  std::string error;
};

// A plain connection to any of the comma-separated `urls`, giving up after `timeout_ms`.
inline natsStatus ConnectToAny(natsConnection** nc, const std::string& urls, int timeout_ms) {
  std::vector<std::string> list;
  for (std::size_t at = 0; at <= urls.size();) {
    const std::size_t comma = std::min(urls.find(',', at), urls.size());
    list.push_back(urls.substr(at, comma - at));
    at = comma + 1;
  }
  std::vector<const char*> servers;
  for (const std::string& u : list) servers.push_back(u.c_str());
  natsOptions* options = nullptr;
  natsStatus s = natsOptions_Create(&options);
  if (s == NATS_OK) {
    s = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  }
  if (s == NATS_OK) s = natsOptions_SetTimeout(options, timeout_ms);
  if (s == NATS_OK) s = natsConnection_Connect(nc, options);
  if (options != nullptr) natsOptions_Destroy(options);
  return s;
}

inline StreamView ViewStream(const std::string& urls, const std::string& stream) {
  StreamView view;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsStatus s = ConnectToAny(&nc, urls, 1000);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 1000;
  if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, &jo);
  if (s == NATS_OK) {
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    s = js_GetStreamInfo(&info, js, stream.c_str(), nullptr, &code);
    if (s == NATS_OK) {
      view.answered = view.found = true;
      view.messages = info->State.Msgs;
      if (info->Config != nullptr) view.replicas = static_cast<int>(info->Config->Replicas);
      if (info->Cluster != nullptr && info->Cluster->Leader != nullptr) {
        view.leader = info->Cluster->Leader;
      }
      jsStreamInfo_Destroy(info);
    } else if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
      view.answered = true;
    }
  }
  if (s != NATS_OK && s != NATS_NOT_FOUND) view.error = natsStatus_GetText(s);
  if (js != nullptr) jsCtx_Destroy(js);
  if (nc != nullptr) natsConnection_Destroy(nc);
  return view;
}

// Asks until `done` holds for the view, or `wait` has passed; the last view.
template <typename Done>
StreamView WaitForStream(const std::string& urls, const std::string& stream,
                         std::chrono::milliseconds wait, Done done) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    StreamView view = ViewStream(urls, stream);
    if (done(view) || std::chrono::steady_clock::now() > until) return view;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace gyrovane::fleet::testing
