/*
 * Writes an MCAP file front to back: messages gather in chunk_, a full chunk is compressed and
 * written with its message indexes, and Close adds the summary, footer and closing magic. A chunk
 * passes from Write to CloseChunk, which moves it into sealing_, then to Seal, on a thread of its
 * own if the options ask for one, and to Settle, which writes it on the calling thread. Bytes
 * reach the sink through Out, which keeps offset_, the data CRC and the first error in error_.
 * Open comes first, and a channel must be added before its messages.
 */
#include "mcap/mcap_writer.h"

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <utility>

namespace gyrovane::mcap {

namespace {

class FileSink final : public ByteSink {
 public:
  FileSink(std::FILE* out, bool owned) : out_(out), owned_(owned) {}
  ~FileSink() override {
    // Close sets out_ to null, so a file already closed is not closed twice.
    if (owned_ && out_ != nullptr) std::fclose(out_);
  }
  int Write(std::string_view bytes) override {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) return Errno();
    return 0;
  }
  int Flush() override { return std::fflush(out_) == 0 ? 0 : Errno(); }
  int Close() override {
    // A file that is not owned stays open for its owner, but its buffered bytes are pushed out so
    // that a failed write still shows.
    if (!owned_) return Flush();
    const int result = std::fclose(out_) == 0 ? 0 : Errno();
    // Cleared even when fclose fails, as the FILE may not be used again either way.
    out_ = nullptr;
    return result;
  }

 private:
  // Falls back to EIO because 0 would read as success to the callers.
  static int Errno() { return errno != 0 ? errno : EIO; }
  std::FILE* out_;
  bool owned_;
};

// Streams report failure as a state without an errno, so each failure becomes EIO. The stream is
// held by reference and must outlive the sink.
class StreamSink final : public ByteSink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  int Write(std::string_view bytes) override {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out_ ? 0 : EIO;
  }
  int Flush() override { return out_.flush() ? 0 : EIO; }

 private:
  std::ostream& out_;
};

}  // namespace

std::unique_ptr<ByteSink> MakeFileSink(std::FILE* out, bool owned) {
  return std::make_unique<FileSink>(out, owned);
}

std::unique_ptr<ByteSink> MakeStreamSink(std::ostream& out) {
  return std::make_unique<StreamSink>(out);
}

// The compressor reads options_, not the argument, which has been moved from; options_ must
// therefore be initialised first.
McapWriter::McapWriter(WriterOptions options)
    : options_(std::move(options)), compressor_(options_.compression) {}

// The result of Close is lost here, so a caller who needs to know whether the file was finished
// calls Close itself.
McapWriter::~McapWriter() {
  if (is_open()) Close();
  StopThread();
}

// The thread's loop. sealing_busy_ hands sealing_ over: while it is true the thread owns that
// chunk and works on it without the lock, and once it is false the calling thread may touch it
// again. One condition variable serves both directions. Quitting wins over a chunk that waits, so
// Close settles the last chunk before StopThread is called.
void McapWriter::SealOnThread() {
  std::unique_lock lock(seal_mutex_);
  for (;;) {
    seal_wake_.wait(lock, [this] { return sealing_busy_ || seal_quit_; });
    if (seal_quit_) return;
    lock.unlock();
    Seal();
    lock.lock();
    sealing_busy_ = false;
    seal_wake_.notify_all();
  }
}

void McapWriter::StopThread() {
  if (!seal_thread_.joinable()) return;
  {
    std::lock_guard lock(seal_mutex_);
    seal_quit_ = true;
  }
  seal_wake_.notify_all();
  seal_thread_.join();
}

bool McapWriter::Open(const std::string& path) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  return Open(MakeFileSink(f, true));
}

bool McapWriter::Open(std::unique_ptr<ByteSink> sink) {
  sink_ = std::move(sink);
  // A message is added before the size is tested, so a chunk can pass chunk_size; the extra eighth
  // takes in a usual overshoot without reallocating. A chunk_size of 1048576 reserves 1179648
  // bytes.
  chunk_.reserve(options_.chunk_size + options_.chunk_size / 8);
  if (options_.background && !seal_thread_.joinable()) {
    seal_thread_ = std::thread([this] { SealOnThread(); });
  }
  scratch_.assign(kMagic);
  Append(scratch_, Header{options_.profile, options_.library});
  Out(scratch_);
  return error_ == 0;
}

// The first error stays: after it nothing more is written and offset_ stands still.
void McapWriter::Out(std::string_view bytes) {
  if (error_ != 0) return;
  if (sink_ == nullptr) {
    error_ = EBADF;  // not opened yet
    return;
  }
  if (in_data_section_ && options_.data_crc) data_crc_ = Crc32(data_crc_, bytes);
  offset_ += bytes.size();
  error_ = sink_->Write(bytes);
}

std::uint16_t McapWriter::AddSchema(std::string_view name, std::string_view encoding,
                                    std::string_view data) {
  Schema s{static_cast<std::uint16_t>(schemas_.size() + 1), std::string(name),
           std::string(encoding), std::string(data)};
  // Settle comes before scratch_ is filled, because it builds its own records there. It also puts
  // the closed chunk ahead of this record in the file.
  Settle();
  scratch_.clear();
  Append(scratch_, s);
  Out(scratch_);
  // Kept so that Close can repeat it in the summary.
  schemas_.push_back(std::move(s));
  return schemas_.back().id;
}

// Ids count from 1, so channel n has its state at channel_state_[n - 1]. The record is written at
// once, while messages wait in a chunk, so a front-to-back reader meets the channel before its
// messages.
std::uint16_t McapWriter::AddChannel(std::uint16_t schema_id, std::string_view topic,
                                     std::string_view message_encoding, const StringMap& metadata) {
  Channel c{static_cast<std::uint16_t>(channels_.size() + 1), schema_id, std::string(topic),
            std::string(message_encoding), metadata};
  Settle();
  scratch_.clear();
  Append(scratch_, c);
  Out(scratch_);
  channels_.push_back(std::move(c));
  channel_state_.emplace_back();
  channel_state_.back().index.channel_id = channels_.back().id;
  return channels_.back().id;
}

void McapWriter::Write(std::uint16_t channel_id, std::uint64_t log_time_ns,
                       std::uint64_t publish_time_ns, std::string_view data) {
  if (error_ != 0 || !is_open()) return;
  if (channel_id == 0 || channel_id > channel_state_.size()) {
    error_ = EINVAL;  // a caller's mistake: the file would not say what the message is
    return;
  }
  // Tested before the message is added, so that it starts the next chunk. With a duration of 1 s
  // and a chunk whose earliest message is at 5 s, a message at 6 s closes the chunk. A duration of
  // 0 turns this off.
  if (!chunk_.empty() && options_.chunk_duration_ns != 0 &&
      log_time_ns >= chunk_start_time_ + options_.chunk_duration_ns) {
    CloseChunk();
  }
  ChannelState& channel = channel_state_[channel_id - 1];
  if (chunk_.empty()) {
    chunk_start_time_ = chunk_end_time_ = log_time_ns;
  } else {
    chunk_start_time_ = std::min(chunk_start_time_, log_time_ns);
    chunk_end_time_ = std::max(chunk_end_time_, log_time_ns);
  }
  // The size before appending is where this message starts within the uncompressed chunk, which is
  // what the index records.
  channel.index.entries.emplace_back(log_time_ns, chunk_.size());
  // The prefix is given the data's size, so the data can be appended straight after it without
  // building the record elsewhere first.
  AppendMessagePrefix(chunk_, channel_id, ++channel.sequence, log_time_ns, publish_time_ns,
                      data.size());
  chunk_.append(data);
  ++channel.messages;
  ++chunk_messages_;

  // The first message sets both times; a minimum taken against the initial value could keep a time
  // that no message has.
  if (statistics_.message_count == 0) {
    statistics_.message_start_time = statistics_.message_end_time = log_time_ns;
  } else {
    statistics_.message_start_time = std::min(statistics_.message_start_time, log_time_ns);
    statistics_.message_end_time = std::max(statistics_.message_end_time, log_time_ns);
  }
  ++statistics_.message_count;
  if (chunk_.size() >= options_.chunk_size) CloseChunk();
}

// sealing_ has room for one chunk, so the one before is settled first. A writer faster than the
// compressor waits here.
void McapWriter::CloseChunk() {
  if (chunk_.empty() || error_ != 0) return;
  Settle();
  // The open chunk's buffers trade places with the sealed one's, so neither is allocated again.
  sealing_.records.swap(chunk_);
  // After the swap chunk_ holds the previous chunk's records, which are already written.
  chunk_.clear();
  sealing_.start_time = chunk_start_time_;
  sealing_.end_time = chunk_end_time_;
  sealing_.messages = chunk_messages_;
  chunk_messages_ = 0;
  sealing_.indexes.resize(channel_state_.size());
  for (std::size_t i = 0; i < channel_state_.size(); ++i) {
    MessageIndex& sealed = sealing_.indexes[i];
    sealed.channel_id = channel_state_[i].index.channel_id;
    sealed.entries.swap(channel_state_[i].index.entries);
    channel_state_[i].index.entries.clear();
  }
  // sealing_pending_ says that a chunk is still to be written and belongs to the calling thread;
  // sealing_busy_ says that the thread is working on it.
  sealing_pending_ = true;
  ++statistics_.chunk_count;
  if (!seal_thread_.joinable()) {
    Seal();
    Settle();  // written at once
    return;
  }
  {
    std::lock_guard lock(seal_mutex_);
    sealing_busy_ = true;
  }
  seal_wake_.notify_all();
}

// Touches just sealing_, the compressor and an option, as it may run beside the calling thread.
// The CRC is of the uncompressed records, and 0 stands for none.
void McapWriter::Seal() {
  sealing_.ok = compressor_.Compress(sealing_.records, sealing_.compressed);
  sealing_.crc = options_.chunk_crc ? Crc32(0, sealing_.records) : 0;
}

// Writes the closed chunk, if there is one, with its indexes. With `wait` false it returns at once
// while the thread is still compressing, and the chunk stays pending. After an earlier error the
// chunk is dropped.
void McapWriter::Settle(bool wait) {
  if (!sealing_pending_) return;
  {
    std::unique_lock lock(seal_mutex_);
    if (!wait && sealing_busy_) return;
    seal_wake_.wait(lock, [this] { return !sealing_busy_; });
  }
  sealing_pending_ = false;
  if (error_ != 0) return;
  if (!sealing_.ok) {
    error_ = EIO;
    return;
  }
  const Sealing& c = sealing_;
  ChunkIndex index;
  index.message_start_time = c.start_time;
  index.message_end_time = c.end_time;
  index.chunk_start_offset = offset_;
  index.compression = std::string(CompressionName(options_.compression));
  index.compressed_size = c.compressed.size();
  index.uncompressed_size = c.records.size();

  // The record's fields, then its compressed records straight from their buffer: the record
  // is written in two parts so that the chunk is not copied once more.
  scratch_.clear();
  Append(scratch_, ChunkView{c.start_time,
                             c.end_time,
                             c.records.size(),
                             c.crc,
                             CompressionName(options_.compression),
                             {}});
  const std::uint64_t records_length = c.compressed.size();
  // Patch the two lengths the empty records left: the record's and the records field's.
  const std::uint64_t content = scratch_.size() - kRecordPrefix + records_length;
  for (std::size_t i = 0; i < 8; ++i) {
    scratch_[1 + i] = static_cast<char>(content >> (8 * i));
    scratch_[scratch_.size() - 8 + i] = static_cast<char>(records_length >> (8 * i));
  }
  Out(scratch_);
  Out(c.compressed);
  index.chunk_length = offset_ - index.chunk_start_offset;

  const std::uint64_t indexes_start = offset_;
  for (const MessageIndex& channel : c.indexes) {
    // A channel with no message in this chunk gets no index record.
    if (channel.entries.empty()) continue;
    index.message_index_offsets.emplace_back(channel.channel_id, offset_);
    scratch_.clear();
    Append(scratch_, channel);
    Out(scratch_);
  }
  index.message_index_length = offset_ - indexes_start;
  chunk_indexes_.push_back(std::move(index));
  // Counted after the chunk and its indexes have gone to the sink, unlike the statistics, which
  // count on Write and CloseChunk.
  if (error_ == 0) {
    ++chunks_written_;
    messages_written_ += c.messages;
  }
}

// The record goes straight to the file, ahead of messages still in the open chunk. offset_ is read
// after Settle, which moves it, and before Out, so the index points at the record's first byte.
void McapWriter::WriteMetadata(std::string_view name, const StringMap& entries) {
  if (!is_open()) return;
  Settle();
  scratch_.clear();
  Append(scratch_, Metadata{std::string(name), entries});
  metadata_indexes_.push_back(MetadataIndex{offset_, scratch_.size(), std::string(name)});
  Out(scratch_);
  ++statistics_.metadata_count;
}

// The open chunk is not closed, so its messages are not in the file yet.
void McapWriter::Flush() {
  if (!is_open()) return;
  // A chunk still being compressed goes at the next flush: waiting for it here would hold a
  // fast writer (a conversion flushes as often as a live stream) to the compressing thread.
  Settle(false);
  if (error_ == 0) error_ = sink_->Flush();
}

bool McapWriter::Close() {
  if (!is_open()) return false;
  CloseChunk();
  // With a thread, CloseChunk leaves the last chunk compressing, and it must be in the file before
  // Data End.
  Settle();
  scratch_.clear();
  Append(scratch_, DataEnd{data_crc_});
  Out(scratch_);
  // Cleared after Data End is out, so that the summary stays out of the data CRC.
  in_data_section_ = false;

  // The summary, its groups one opcode each, then where each group lies.
  const std::uint64_t summary_start = offset_;
  std::string summary;
  std::vector<SummaryOffset> groups;
  // An empty group adds neither records nor an offset. Offsets count from the file's start: with
  // the summary at 5000 and 300 bytes of schemas, the channels' group starts at 5300.
  const auto group = [&](Opcode op, const auto& records) {
    if (records.empty()) return;
    const std::size_t start = summary.size();
    for (const auto& r : records) Append(summary, r);
    groups.push_back(SummaryOffset{op, summary_start + start, summary.size() - start});
  };
  group(Opcode::Schema, schemas_);
  group(Opcode::Channel, channels_);
  statistics_.schema_count = static_cast<std::uint16_t>(schemas_.size());
  statistics_.channel_count = static_cast<std::uint32_t>(channels_.size());
  statistics_.channel_message_counts.clear();
  for (const ChannelState& channel : channel_state_) {
    statistics_.channel_message_counts.emplace_back(channel.index.channel_id, channel.messages);
  }
  group(Opcode::Statistics, std::vector<Statistics>{statistics_});
  group(Opcode::ChunkIndex, chunk_indexes_);
  group(Opcode::MetadataIndex, metadata_indexes_);
  const std::uint64_t summary_offset_start = summary_start + summary.size();
  for (const SummaryOffset& g : groups) Append(summary, g);

  // The summary's CRC runs from its start through the footer's two offsets.
  Append(summary, Footer{summary_start, summary_offset_start, 0});
  // Taken before the closing magic is appended, while the last four bytes are still the footer's
  // CRC field, which is left out of the sum and then filled in low byte first.
  const std::uint32_t crc = Crc32(0, std::string_view(summary).substr(0, summary.size() - 4));
  for (std::size_t i = 0; i < 4; ++i) {
    summary[summary.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
  }
  summary.append(kMagic);
  Out(summary);
  // The sink is closed even after an error, to release the file, but an earlier error is the one
  // kept.
  const int closed = sink_->Close();
  if (error_ == 0) error_ = closed;
  sink_.reset();
  return error_ == 0;
}

}  // namespace gyrovane::mcap
