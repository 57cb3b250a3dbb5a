// What the MCAP tests share: a sink that keeps the file in memory, and a visitor that keeps
// what a reader reports.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcap/mcap_reader.h"
#include "mcap/mcap_writer.h"

namespace gyrovane::mcap::testing {

// Appends to a string the test owns; fails every write after `fail_after` bytes, when set.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::string& out, std::size_t fail_after = std::string::npos)
      : out_(out), fail_after_(fail_after) {}
  int Write(std::string_view bytes) override {
    if (out_.size() + bytes.size() > fail_after_) return ENOSPC;
    out_.append(bytes);
    return 0;
  }
  int Flush() override { return 0; }

 private:
  std::string& out_;
  std::size_t fail_after_;
};

inline std::unique_ptr<ByteSink> Memory(std::string& out) {
  return std::make_unique<MemorySink>(out);
}

struct ReadMessage {
  std::uint16_t channel_id;
  std::uint32_t sequence;
  std::uint64_t log_time, publish_time;
  std::string data;
  bool operator==(const ReadMessage&) const = default;
};

class Collected final : public McapVisitor {
 public:
  void OnHeader(const Header& h) override { headers.push_back(h); }
  void OnSchema(const Schema& s) override { schemas.push_back(s); }
  void OnChannel(const Channel& c) override { channels.push_back(c); }
  void OnMessage(const MessageView& m) override {
    messages.push_back({m.channel_id, m.sequence, m.log_time, m.publish_time, std::string(m.data)});
  }
  void OnMetadata(const Metadata& m) override { metadata.push_back(m); }

  std::vector<Header> headers;
  std::vector<Schema> schemas;
  std::vector<Channel> channels;
  std::vector<ReadMessage> messages;
  std::vector<Metadata> metadata;
};

// Reads `bytes` fed in pieces of `piece` bytes; returns the reader, its findings in `out`.
inline McapStreamReader ReadAll(std::string_view bytes, Collected& out,
                                std::size_t piece = std::string::npos) {
  McapStreamReader reader;
  if (piece == 0 || piece > bytes.size()) piece = bytes.size() == 0 ? 1 : bytes.size();
  for (std::size_t at = 0; at < bytes.size() && reader.state() == ReadState::Reading; at += piece) {
    reader.Feed(bytes.substr(at, piece), out);
  }
  reader.Finish();
  return reader;
}

}  // namespace gyrovane::mcap::testing
