// Reading an MCAP file front to back, the stream way: record after record, chunks decompressed
// as they come, without the summary. This is the reading that works on a file cut short (a
// recording killed, a disk that filled, a copy of a file still being written): everything up to
// the last whole record is read, every chunk that is whole included, and the reader then says
// the file ended early rather than failing.
//
// Pure over bytes: McapStreamReader is fed the file's bytes in pieces of any size and reports
// what they hold to a visitor. ReadMcapFile() feeds it a file from disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mcap/compression.h"
#include "mcap/records.h"

namespace gyrovane::mcap {

// What a reader found, in file order. A message's data, and the views in it, are valid during
// the call only.
class McapVisitor {
 public:
  virtual ~McapVisitor() = default;
  virtual void OnHeader(const Header&) {}
  virtual void OnSchema(const Schema&) {}
  virtual void OnChannel(const Channel&) {}
  virtual void OnMessage(const MessageView&) {}
  virtual void OnMetadata(const Metadata&) {}
};

enum class ReadState {
  Reading,   // more bytes may come
  Complete,  // footer and closing magic read, every CRC that was written agreed
  CutShort,  // the bytes ended before the footer: what came before it was read
  Damaged,   // bytes that are not MCAP, or a record that contradicts itself: reading stopped
};

struct ReaderOptions {
  // Chunk CRCs and the data section's and summary's CRCs are checked where the file has them.
  bool check_crcs = true;
  // Records, and chunks once decompressed, larger than this are taken for damage rather than
  // buffered: a damaged length must not make the reader wait for, or allocate, gigabytes.
  std::uint64_t max_record_size = 256ull << 20;
};

class McapStreamReader {
 public:
  explicit McapStreamReader(const ReaderOptions& options = {});

  // The file's next bytes: every whole record in what has come so far is reported to `visitor`,
  // and the rest kept for the next call. False once the file is Damaged.
  bool Feed(std::string_view bytes, McapVisitor& visitor);
  // The file has no more bytes. Reading, it becomes CutShort (or Damaged if it did not even
  // begin with the magic).
  ReadState Finish();

  ReadState state() const { return state_; }
  // In words, for a file that is CutShort or Damaged: what was wrong and where.
  const std::string& problem() const { return problem_; }
  // Where the last whole record read ends: a file cut short holds what it read up to here.
  std::uint64_t offset() const { return offset_; }
  // Messages reported so far, and chunks read whole.
  std::uint64_t messages() const { return messages_; }
  std::uint64_t chunks() const { return chunks_; }

 private:
  // Parses from the front of `bytes`; returns how many bytes it used.
  std::size_t Parse(std::string_view bytes, McapVisitor& visitor);
  bool Record(const RawRecord& r, std::string_view whole, McapVisitor& visitor);
  bool Chunk(std::string_view content, McapVisitor& visitor);
  bool Damage(std::string what);

  enum class Part { Magic, Records, ClosingMagic, End };

  ReaderOptions options_;
  ReadState state_ = ReadState::Reading;
  Part part_ = Part::Magic;
  std::string problem_;
  std::string pending_;  // bytes of a record not yet whole
  std::string records_;  // a chunk's records, decompressed
  std::uint64_t offset_ = 0;
  std::uint64_t messages_ = 0, chunks_ = 0;
  bool have_header_ = false;
  bool in_summary_ = false;
  std::uint64_t summary_start_ = 0;
  std::uint32_t data_crc_ = 0, summary_crc_ = 0;
};

// Reads the file at `path` through `reader`; false if it could not be opened or read (errno
// is then set). The reader's state says how far the file went.
bool ReadMcapFile(const std::string& path, McapStreamReader& reader, McapVisitor& visitor);

}  // namespace gyrovane::mcap
