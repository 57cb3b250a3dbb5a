// Writes MCAP files for the test that reads them with a reader written by others
// (read_by_others.test.mjs), with what each must hold, and reads files back as `gyrovane
// convert` will:
//
//   mcap_files_tool write DIR       samples-{none,zstd,lz4}.mcap and binary.mcap, each with
//                                   NAME.expected.jsonl: one line per message, in order
//   mcap_files_tool hang FILE K     samples until K chunks are in FILE, then prints
//                                   "chunks K messages N" and waits to be killed
//   mcap_files_tool read FILE       {"state":...,"messages":N,"samples":S,"metadata":M}
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcap/imu_messages.h"
#include "mcap/mcap_reader.h"
#include "mcap/mcap_writer.h"
#include "mcap/sample_mcap_writer.h"
#include "text/escape.h"

namespace {

using namespace gyrovane;
using namespace gyrovane::mcap;

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// One expected message: its topic, sequence, times, and data as text or hex.
void Expect(std::FILE* out, std::string_view topic, std::uint32_t sequence, std::uint64_t log_time,
            std::string_view data, bool binary) {
  std::fprintf(out, "{\"topic\":%s,\"sequence\":%u,\"log_time\":\"%llu\",\"%s\":%s}\n",
               text::JsonString(topic).c_str(), sequence, static_cast<unsigned long long>(log_time),
               binary ? "hex" : "text",
               binary ? text::JsonString(Hex(data)).c_str() : text::JsonString(data).c_str());
}

constexpr std::int64_t kUtcStart = 1'797'416'462'123'456;

SampleFileMetadata Metadata() {
  SampleFileMetadata meta;
  meta.serial = "SIM00001";
  meta.source = "simulated sensor, not real data";
  meta.simulated = true;
  meta.gain = 4;
  meta.calibration = {{"ZERO_GYRO_X", 12}, {"ZERO_GYRO_Y", -7}, {"GAIN_GYRO_X", 1000}};
  meta.utc_start_us = kUtcStart;
  meta.time_estimate = {{"max_skew_ppm", "500"}, {"window_us", "30000000"}};
  return meta;
}

// A stream at I500: `count` samples, 30 records lost before sample 10001, a settings change
// and an error on the way. `expect` (if any) gets each message the writer must write;
// `after_row` is called after each row with the messages written so far.
template <typename AfterRow>
void WriteSamples(SampleMcapWriter& writer, std::uint64_t count, std::FILE* expect,
                  AfterRow after_row) {
  SampleJson json;
  const std::string imu = ImuTopic("SIM00001"), events = EventsTopic("SIM00001");
  std::uint32_t imu_seq = 0, event_seq = 0;
  std::uint64_t messages = 0;
  const auto event = [&](std::int64_t t, const ImuEvent& e) {
    ++messages;
    if (expect)
      Expect(expect, events, ++event_seq, static_cast<std::uint64_t>(t) * 1000, EventJson(e),
             false);
  };
  writer.Begin(Metadata());
  for (std::uint64_t n = 1; n <= count; ++n) {
    const std::uint64_t number = n <= 10'000 ? n : n + 30;
    const std::int64_t time = kUtcStart + static_cast<std::int64_t>(number) * 2000 - 560;
    const std::int64_t arrival = kUtcStart + (static_cast<std::int64_t>(number) / 5 + 1) * 10'000;
    if (number == 10'031) {
      writer.Gap(number, 30);
      ImuEvent gap;
      gap.before_sample = number;
      gap.missing = 30;
      event(time, gap);
    }
    const records::Sample s{static_cast<std::int32_t>(n % 4000) - 2000, 169, -103, 4, 261, 4087,
                            2500 + static_cast<std::int32_t>(n % 7)};
    writer.Row(time, arrival, number, s);
    ++messages;
    if (expect) {
      Expect(expect, imu, ++imu_seq, static_cast<std::uint64_t>(time) * 1000,
             json.Format({number, time - kUtcStart, arrival - kUtcStart, s}), false);
    }
    if (n == 15'000) {
      writer.Settings(time, 2, 1, 0);
      ImuEvent e;
      e.kind = ImuEvent::Kind::Settings;
      e.gain = 2;
      e.filter = 1;
      event(time, e);
    }
    if (n == 18'000) {
      writer.Error(time, 105, "sensor error 5");
      ImuEvent e;
      e.kind = ImuEvent::Kind::Error;
      e.error = 105;
      e.words = "sensor error 5";
      event(time, e);
    }
    if (!after_row(messages)) return;
  }
}

int Write(const std::string& dir) {
  for (const Compression c : {Compression::None, Compression::Zstd, Compression::Lz4}) {
    const std::string name =
        "samples-" + std::string(c == Compression::None ? "none" : CompressionName(c));
    std::FILE* expect = std::fopen((dir + "/" + name + ".expected.jsonl").c_str(), "w");
    std::FILE* out = std::fopen((dir + "/" + name + ".mcap").c_str(), "wb");
    if (expect == nullptr || out == nullptr) return 1;
    WriterOptions options;
    options.compression = c;
    options.chunk_size = 64 * 1024;  // many chunks to seek among
    {
      SampleMcapWriter writer(out, options);
      WriteSamples(writer, 20'000, expect, [](std::uint64_t) { return true; });
      if (!writer.Close()) return 1;
    }
    std::fclose(out);
    std::fclose(expect);
  }

  // Bytes of every value, messages of no bytes and one larger than a chunk, on two channels
  // whose log times interleave.
  std::FILE* expect = std::fopen((dir + "/binary.expected.jsonl").c_str(), "w");
  WriterOptions options;
  options.chunk_size = 32 * 1024;
  McapWriter writer(options);
  if (expect == nullptr || !writer.Open(dir + "/binary.mcap")) return 1;
  const std::uint16_t a = writer.AddChannel(0, "/raw/a", "application/octet-stream");
  const std::uint16_t b = writer.AddChannel(0, "/raw/b", "application/octet-stream");
  std::uint32_t seq[3] = {0, 0, 0};
  std::uint32_t state = 12345;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    state = state * 1103515245 + 12345;
    std::string data((state >> 16) % 300, '\0');
    for (char& c : data) {
      state = state * 1103515245 + 12345;
      c = static_cast<char>(state >> 24);
    }
    if (i == 1500) data.assign(70'000, '\xff');
    const std::uint16_t channel = i % 2 == 0 ? a : b;
    const std::uint64_t t = 1'000'000'000ull * i + (channel == b ? 500 : 0);
    writer.Write(channel, t, t, data);
    Expect(expect, channel == a ? "/raw/a" : "/raw/b", ++seq[channel], t, data, true);
  }
  std::fclose(expect);
  return writer.Close() ? 0 : 1;
}

int Hang(const std::string& path, std::uint32_t chunks) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return 1;
  WriterOptions options;
  options.chunk_size = 64 * 1024;
  // Never closed: the process is killed while the writer waits with its open chunk.
  SampleMcapWriter writer(out, options);
  std::uint64_t in_chunks = 0;
  std::uint32_t closed = 0;
  WriteSamples(writer, 1'000'000, nullptr, [&](std::uint64_t messages) {
    writer.Flush();
    if (writer.chunks_written() != closed) {
      closed = writer.chunks_written();
      in_chunks = writer.messages_written();
    }
    // Into the next chunk a little, so that the open one holds messages that are lost.
    return closed < chunks || messages < in_chunks + 100;
  });
  std::printf("chunks %u messages %llu\n", closed, static_cast<unsigned long long>(in_chunks));
  std::fflush(stdout);
  for (;;) pause();
}

// What the stream reader recovers, as `gyrovane convert` will.
class Counts final : public McapVisitor {
 public:
  void OnMessage(const MessageView& m) override {
    ++messages;
    if (ParseSampleJson(m.data)) ++samples;
  }
  void OnMetadata(const gyrovane::mcap::Metadata&) override { ++metadata; }
  std::uint64_t messages = 0, samples = 0, metadata = 0;
};

int Read(const std::string& path) {
  McapStreamReader reader;
  Counts counts;
  if (!ReadMcapFile(path, reader, counts)) return 1;
  const char* state = reader.state() == ReadState::Complete   ? "complete"
                      : reader.state() == ReadState::CutShort ? "cut short"
                                                              : "damaged";
  std::printf(
      "{\"state\":\"%s\",\"messages\":%llu,\"samples\":%llu,\"metadata\":%llu,"
      "\"problem\":%s}\n",
      state, static_cast<unsigned long long>(counts.messages),
      static_cast<unsigned long long>(counts.samples),
      static_cast<unsigned long long>(counts.metadata), text::JsonString(reader.problem()).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "write" && argc == 3) return Write(argv[2]);
  if (command == "hang" && argc == 4) {
    return Hang(argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  }
  if (command == "read" && argc == 3) return Read(argv[2]);
  std::fprintf(stderr, "usage: mcap_files_tool write DIR | hang FILE CHUNKS | read FILE\n");
  return 2;
}
