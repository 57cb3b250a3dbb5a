// `gyrovane pull`: a sensor's samples read back from a NATS JetStream stream that daemons
// publish to, written as `gyrovane stream` writes them.
#pragma once

#include <string>

#include "cli/commands.h"

namespace gyrovane::cli {

struct PullCommandOptions {
  std::string serial;
  std::string nats = "nats://127.0.0.1:4222";  // URL[,URL...]
  std::string nats_creds;
  std::string subject_prefix;  // empty: any gyrovane.HOST
  std::string since;           // ISO 8601 UTC, or empty
  std::string session;         // a stream's id, or empty
  StreamOptions output;        // the file, its format and times, --count, --duration
};

int RunPull(const PullCommandOptions& options);

}  // namespace gyrovane::cli
