// Writing an MCAP file: messages on channels, each message with its log and publish times, in
// chunks that are compressed and indexed as they fill, and a summary at the close that lets a
// viewer open the file and seek in it at once.
//
// What lies where:
//   magic, Header
//   Schema and Channel records as they are added, Metadata records as they are written
//   Chunk (the messages, compressed), then its Message Index records, one per channel in it
//   ... more chunks ...
//   Data End (CRC of everything before it)
//   summary: Schemas, Channels, Statistics, Chunk Indexes, Metadata Indexes
//   Summary Offsets (where each of those groups is), Footer (with the summary's CRC), magic
//
// A chunk goes to the file when its records reach `chunk_size` uncompressed bytes, so a
// recording killed half-way keeps every chunk but the open one, and a stream reader reads it up
// to there (mcap_reader.h). Schemas, channels and metadata are written outside the chunks, at
// once, so that such a file still has them.
//
// Per message the writer copies the data into the open chunk and notes its time and offset for
// the chunk's message index; the buffers keep their size from chunk to chunk, so nothing is
// allocated per message once the first chunk has filled.
//
// A closed chunk is compressed (and its CRC taken) on a thread of the writer's own while the
// next one fills: compressing is most of what the format costs beyond the messages themselves,
// and on a second core it no longer adds to how long a recording or a conversion takes. The
// sealed chunk goes to the file when the next one closes, at the first Flush after its seal, or
// at Close and any record written outside the chunks, so the file's records keep the order of
// the calls.
//
// Writing never throws. The first failed write is kept as an errno value in error(); every call
// after it does nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcap/compression.h"
#include "mcap/records.h"

namespace gyrovane::mcap {

// Where a writer's bytes go. Write and Flush give 0, or an errno value.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual int Write(std::string_view bytes) = 0;
  virtual int Flush() = 0;
  // Called once, after the file's last bytes: a sink that opened its file closes it here.
  virtual int Close() { return Flush(); }
};

// A FILE* the caller keeps open, or one the sink closes (`owned`).
std::unique_ptr<ByteSink> MakeFileSink(std::FILE* out, bool owned);
// An ostream the caller keeps.
std::unique_ptr<ByteSink> MakeStreamSink(std::ostream& out);

struct WriterOptions {
  Compression compression = Compression::Zstd;
  // A chunk is closed once its records come to this many uncompressed bytes.
  std::size_t chunk_size = 1 << 20;
  // And before a message whose log time is this many nanoseconds or more after the chunk's
  // first: a recording that is killed then loses at most this much of its stream, however slow
  // its messages come. 0: by size alone.
  std::uint64_t chunk_duration_ns = 0;
  // CRCs of each chunk's uncompressed records and of the whole data section. The summary's is
  // always written: it is small and lets a viewer trust the index.
  bool chunk_crc = true;
  bool data_crc = true;
  // Compress closed chunks on a thread of the writer's own (see above); false: in the caller's
  // thread, as each closes.
  bool background = true;
  // The Header record's: the profile (empty: no particular one) and the writing program.
  std::string profile;
  std::string library = "gyrovane";
};

class McapWriter {
 public:
  explicit McapWriter(WriterOptions options = {});
  // Closes the file if it is still open.
  ~McapWriter();
  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;

  // Starts the file (magic and Header). False, with error() set, if that write fails.
  bool Open(std::unique_ptr<ByteSink> sink);
  bool Open(std::FILE* out) { return Open(MakeFileSink(out, false)); }
  bool Open(std::ostream& out) { return Open(MakeStreamSink(out)); }
  // Creates or truncates `path`.
  bool Open(const std::string& path);

  // A schema or a channel, written at once; their ids count from 1. A channel's schema id is 0
  // for none, or one AddSchema gave.
  std::uint16_t AddSchema(std::string_view name, std::string_view encoding, std::string_view data);
  std::uint16_t AddChannel(std::uint16_t schema_id, std::string_view topic,
                           std::string_view message_encoding, const StringMap& metadata = {});

  // One message into the open chunk; its sequence number counts the channel's messages from 1.
  void Write(std::uint16_t channel_id, std::uint64_t log_time_ns, std::uint64_t publish_time_ns,
             std::string_view data);
  // A metadata record, written at once.
  void WriteMetadata(std::string_view name, const StringMap& entries);

  // Hands the closed chunks to the file (the open one stays open: it is compressed whole), but
  // for one still being compressed, which goes at the next Flush or later.
  void Flush();
  // Closes the open chunk, writes the summary and the footer, and closes the sink. True if the
  // whole file was written.
  bool Close();

  bool is_open() const { return sink_ != nullptr; }
  int error() const { return error_; }
  // Messages written, and chunks closed, so far.
  std::uint64_t message_count() const { return statistics_.message_count; }
  std::uint32_t chunk_count() const { return statistics_.chunk_count; }
  // Chunks handed to the sink so far, and the messages in them: after a Flush, what the file
  // holds whole.
  std::uint32_t chunks_written() const { return chunks_written_; }
  std::uint64_t messages_written() const { return messages_written_; }

 private:
  struct ChannelState {
    std::uint32_t sequence = 0;
    std::uint64_t messages = 0;
    MessageIndex index;  // the open chunk's entries
  };

  // A closed chunk: its records, their indexes by channel, and once sealed its compressed
  // records and CRC.
  struct Sealing {
    std::string records;
    std::uint64_t start_time = 0, end_time = 0;
    std::uint64_t messages = 0;
    std::vector<MessageIndex> indexes;  // by channel id - 1; some may be empty
    std::string compressed;
    std::uint32_t crc = 0;
    bool ok = false;
  };

  void Out(std::string_view bytes);
  // Moves the open chunk into sealing_ and has it compressed.
  void CloseChunk();
  // Compresses sealing_'s records and takes their CRC.
  void Seal();
  // Writes the sealed chunk, if there is one, with its message indexes; waits for its seal to
  // finish, or with `wait` false leaves one still being sealed for later.
  void Settle(bool wait = true);
  void SealOnThread();
  void StopThread();

  WriterOptions options_;
  Compressor compressor_;
  std::unique_ptr<ByteSink> sink_;
  int error_ = 0;
  bool in_data_section_ = true;
  std::uint64_t offset_ = 0;  // bytes written so far
  std::uint32_t data_crc_ = 0;

  std::vector<Schema> schemas_;
  std::vector<Channel> channels_;
  std::vector<ChannelState> channel_state_;  // by channel id - 1
  std::vector<ChunkIndex> chunk_indexes_;
  std::vector<MetadataIndex> metadata_indexes_;
  Statistics statistics_;

  // The open chunk's records and times, and scratch that keeps its size from chunk to chunk.
  std::string chunk_;
  std::uint64_t chunk_start_time_ = 0, chunk_end_time_ = 0;
  std::uint64_t chunk_messages_ = 0;
  std::uint32_t chunks_written_ = 0;
  std::uint64_t messages_written_ = 0;
  std::string scratch_;

  // The chunk being sealed. `sealing_busy_` is set by the writer and cleared by the thread when
  // the seal is done; while it is set, the thread alone touches sealing_ and compressor_.
  Sealing sealing_;
  bool sealing_pending_ = false;  // sealing_ holds a chunk not yet written
  std::mutex seal_mutex_;
  std::condition_variable seal_wake_;
  bool sealing_busy_ = false;
  bool seal_quit_ = false;
  std::thread seal_thread_;
};

}  // namespace gyrovane::mcap
