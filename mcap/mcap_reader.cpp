/*
 * Turns MCAP bytes, arriving in pieces of any length, into calls on a visitor. Feed hands them to
 * Parse, which steps through opening magic, records and closing magic, and passes each whole
 * record to Record; a chunk goes on to Chunk, which decompresses it and walks the records inside.
 * state_ leaves Reading once, for Complete, CutShort or Damaged, and parsing then stops. offset_
 * moves on after a record is accepted, so during its handling it still names the record's first
 * byte, which the messages in problem_ rely on. ReadMcapFile drives the same path from disk and
 * ends it with Finish.
 */
#include "mcap/mcap_reader.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

namespace gyrovane::mcap {

namespace {

std::string At(std::uint64_t offset) {
  return " at byte " + std::to_string(offset);
}

// An opcode not named here gives "further", so that Finish can still say "in the middle of a
// further record".
const char* RecordName(std::uint8_t opcode) {
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::Header:
      return "Header";
    case Opcode::Footer:
      return "Footer";
    case Opcode::Schema:
      return "Schema";
    case Opcode::Channel:
      return "Channel";
    case Opcode::Message:
      return "Message";
    case Opcode::Chunk:
      return "Chunk";
    case Opcode::Metadata:
      return "Metadata";
    case Opcode::DataEnd:
      return "Data End";
    default:
      return "further";
  }
}

}  // namespace

McapStreamReader::McapStreamReader(const ReaderOptions& options) : options_(options) {}

// Returns false so that a caller can stop and report in one statement: return Damage(...).
bool McapStreamReader::Damage(std::string what) {
  state_ = ReadState::Damaged;
  problem_ = std::move(what);
  return false;
}

// With nothing pending, the caller's bytes are parsed in place and just the unused tail is copied.
// Otherwise they join pending_ first, since a record may straddle the two. Once the file is
// Complete, later bytes are ignored and the result stays true.
bool McapStreamReader::Feed(std::string_view bytes, McapVisitor& visitor) {
  if (state_ != ReadState::Reading) return state_ != ReadState::Damaged;
  if (pending_.empty()) {
    const std::size_t used = Parse(bytes, visitor);
    pending_.assign(bytes.substr(used));
  } else {
    pending_.append(bytes);
    const std::size_t used = Parse(pending_, visitor);
    // Erased after Parse returns, because the views given to the visitor point into pending_
    // during the call.
    pending_.erase(0, used);
  }
  // What follows the closing magic is not the file's.
  if (state_ != ReadState::Reading) pending_.clear();
  return state_ != ReadState::Damaged;
}

// A wrong magic has already been found by Parse, so ending here while Reading means too few bytes,
// not bad ones. With offset_ at 1000 and 40 bytes pending, the message speaks of 1040 bytes and a
// record that began at byte 1000.
ReadState McapStreamReader::Finish() {
  if (state_ != ReadState::Reading) return state_;
  state_ = ReadState::CutShort;
  const std::uint64_t size = offset_ + pending_.size();
  if (part_ == Part::Magic) {
    problem_ = "the file ends after " + std::to_string(size) + " bytes, before its first record";
  } else if (part_ == Part::ClosingMagic) {
    problem_ = "the file ends after " + std::to_string(size) + " bytes, before its closing magic";
  } else if (!pending_.empty()) {
    // One pending byte is enough to name the record, as a record starts with its opcode.
    problem_ = "the file ends after " + std::to_string(size) + " bytes, in the middle of a " +
               RecordName(static_cast<std::uint8_t>(pending_[0])) + " record that began" +
               At(offset_);
  } else {
    problem_ = "the file ends after " + std::to_string(size) + " bytes, before its footer";
  }
  pending_.clear();
  return state_;
}

// Stops at the first record that is not whole and leaves it unused, so Feed keeps it and the next
// call starts again at its first byte.
std::size_t McapStreamReader::Parse(std::string_view bytes, McapVisitor& visitor) {
  std::size_t used = 0;
  while (state_ == ReadState::Reading) {
    const std::string_view rest = bytes.substr(used);
    if (part_ == Part::Magic || part_ == Part::ClosingMagic) {
      const std::size_t n = std::min(rest.size(), kMagic.size());
      // Compares as much of the magic as has come: three right bytes wait for more, while one
      // wrong byte is damage at once.
      if (rest.substr(0, n) != kMagic.substr(0, n)) {
        Damage(part_ == Part::Magic
                   ? "not an MCAP file: it does not begin with the magic bytes"
                   : "the footer is not followed by the magic bytes" + At(offset_));
        break;
      }
      if (n < kMagic.size()) break;
      if (part_ == Part::Magic) {
        // The data section's CRC starts with the magic, which is not a record and so does not pass
        // through Record.
        data_crc_ = Crc32(0, kMagic);
        part_ = Part::Records;
      } else {
        part_ = Part::End;
        state_ = ReadState::Complete;
      }
      used += n;
      offset_ += n;
      continue;
    }
    if (rest.size() < kRecordPrefix) break;
    const std::uint64_t length = AnnouncedLength(rest);
    // Checked before the record is whole. A damaged length would otherwise look like a record
    // still on its way, and pending_ would grow until the file ended.
    if (length > options_.max_record_size) {
      Damage("a record of " + std::to_string(length) + " bytes" + At(offset_) +
             ", more than any this reader takes");
      break;
    }
    const std::optional<RawRecord> record = NextRecord(rest);
    if (!record) break;
    const std::string_view whole = rest.substr(0, record->size());
    // On failure neither used nor offset_ moves; state_ is already Damaged, so Feed drops the
    // bytes.
    if (!Record(*record, whole, visitor)) break;
    used += whole.size();
    offset_ += whole.size();
  }
  return used;
}

// `whole` is the record with its opcode and length, which the CRCs cover; r.content is what the
// parsers take. False means Damage has been called.
bool McapStreamReader::Record(const RawRecord& r, std::string_view whole, McapVisitor& visitor) {
  const auto malformed = [&] {
    return Damage(std::string("a malformed ") + RecordName(r.opcode) + " record" + At(offset_));
  };
  const auto op = static_cast<Opcode>(r.opcode);
  if (!have_header_) {
    if (op != Opcode::Header) return Damage("the file does not begin with a Header record");
    have_header_ = true;
  }
  // Data End carries the data section's CRC, so it is not part of that sum. The footer's CRC
  // covers just part of the footer, which its own case below adds.
  if (options_.check_crcs && op != Opcode::DataEnd && op != Opcode::Footer) {
    if (in_summary_) {
      summary_crc_ = Crc32(summary_crc_, whole);
    } else {
      data_crc_ = Crc32(data_crc_, whole);
    }
  }
  switch (op) {
    case Opcode::Header: {
      const std::optional<Header> h = ParseHeader(r.content);
      if (!h) return malformed();
      visitor.OnHeader(*h);
      return true;
    }
    case Opcode::Schema: {
      const std::optional<Schema> s = ParseSchema(r.content);
      if (!s) return malformed();
      // The summary repeats the schemas and channels of the data section, so there they are parsed
      // but not reported twice. Id 0 is not valid for a schema, and such a record is passed over.
      if (s->id != 0 && !in_summary_) visitor.OnSchema(*s);
      return true;
    }
    case Opcode::Channel: {
      const std::optional<Channel> c = ParseChannel(r.content);
      if (!c) return malformed();
      if (!in_summary_) visitor.OnChannel(*c);
      return true;
    }
    case Opcode::Message: {
      const std::optional<MessageView> m = ParseMessage(r.content);
      if (!m) return malformed();
      visitor.OnMessage(*m);
      ++messages_;
      return true;
    }
    case Opcode::Metadata: {
      const std::optional<Metadata> m = ParseMetadata(r.content);
      if (!m) return malformed();
      visitor.OnMetadata(*m);
      return true;
    }
    case Opcode::Chunk:
      return Chunk(r.content, visitor);
    case Opcode::DataEnd: {
      const std::optional<DataEnd> d = ParseDataEnd(r.content);
      if (!d) return malformed();
      // A CRC of 0 means that the file's writer computed none.
      if (options_.check_crcs && d->data_section_crc != 0 && d->data_section_crc != data_crc_) {
        return Damage("the data section's CRC disagrees with its bytes");
      }
      in_summary_ = true;
      // The summary begins right after this record, and offset_ does not include the record yet.
      summary_start_ = offset_ + whole.size();
      return true;
    }
    case Opcode::Footer: {
      const std::optional<Footer> f = ParseFooter(r.content);
      if (!f) return malformed();
      // The footer's last four bytes are the CRC itself, so the sum takes the footer up to there.
      if (options_.check_crcs && f->summary_crc != 0 &&
          f->summary_crc != Crc32(summary_crc_, whole.substr(0, whole.size() - 4))) {
        return Damage("the summary's CRC disagrees with its bytes");
      }
      // A start of 0 means no summary. Any other value must be the byte just after Data End, so it
      // is damage if no Data End came before.
      if (f->summary_start != 0 && (!in_summary_ || f->summary_start != summary_start_)) {
        return Damage("the footer puts the summary" + At(f->summary_start) +
                      ", where it does not begin");
      }
      part_ = Part::ClosingMagic;
      return true;
    }
    default:
      // Indexes, statistics, attachments and records of later versions: not needed front to
      // back.
      return true;
  }
}

// Checks run from cheap to costly: the fields, the compression's name, the announced size, then
// decompression and CRC. records_ is reused from chunk to chunk, so views given to the visitor
// from it do not outlive the next one.
bool McapStreamReader::Chunk(std::string_view content, McapVisitor& visitor) {
  const std::optional<ChunkView> chunk = ParseChunk(content);
  if (!chunk) return Damage("a malformed Chunk record" + At(offset_));
  const std::optional<Compression> compression = CompressionNamed(chunk->compression);
  if (!compression) {
    return Damage("a chunk compressed as \"" + std::string(chunk->compression) + "\"" +
                  At(offset_) + ", which this reader cannot read");
  }
  // Tested before decompressing, because a small record can announce a huge size.
  if (chunk->uncompressed_size > options_.max_record_size) {
    return Damage("a chunk of " + std::to_string(chunk->uncompressed_size) + " bytes" +
                  At(offset_) + ", more than any this reader takes");
  }
  if (!Decompress(*compression, chunk->records, chunk->uncompressed_size, records_)) {
    return Damage("a chunk" + At(offset_) + " does not decompress to its size");
  }
  if (options_.check_crcs && chunk->uncompressed_crc != 0 &&
      chunk->uncompressed_crc != Crc32(0, records_)) {
    return Damage("a chunk's CRC" + At(offset_) + " disagrees with its records");
  }
  // The chunk's records are checked whole before any is reported, so that a damaged chunk
  // reports nothing rather than a part.
  for (int pass = 0; pass < 2; ++pass) {
    std::string_view rest = records_;
    while (!rest.empty()) {
      // Pass 0 just parses, and pass 1 parses again and reports. Kinds other than Message, Schema
      // and Channel are skipped in both, though their lengths must still fit the chunk.
      const std::optional<RawRecord> r = NextRecord(rest);
      if (!r) return Damage("a record runs past the end of the chunk" + At(offset_));
      rest.remove_prefix(r->size());
      const auto op = static_cast<Opcode>(r->opcode);
      if (op == Opcode::Message) {
        const std::optional<MessageView> m = ParseMessage(r->content);
        if (!m) return Damage("a malformed Message record in the chunk" + At(offset_));
        if (pass == 1) {
          visitor.OnMessage(*m);
          ++messages_;
        }
      } else if (op == Opcode::Schema) {
        const std::optional<Schema> s = ParseSchema(r->content);
        if (!s) return Damage("a malformed Schema record in the chunk" + At(offset_));
        if (pass == 1 && s->id != 0) visitor.OnSchema(*s);
      } else if (op == Opcode::Channel) {
        const std::optional<Channel> c = ParseChannel(r->content);
        if (!c) return Damage("a malformed Channel record in the chunk" + At(offset_));
        if (pass == 1) visitor.OnChannel(*c);
      }
    }
  }
  ++chunks_;
  return true;
}

// True means the bytes could be read, not that they were good: a damaged file also gives true.
// After a read error Finish is not called, so the reader is left Reading.
bool ReadMcapFile(const std::string& path, McapStreamReader& reader, McapVisitor& visitor) {
  errno = 0;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"),
                                                          &std::fclose);
  if (!f) return false;
  std::string block(1 << 20, '\0');
  while (reader.state() == ReadState::Reading) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), f.get());
    if (n > 0 && !reader.Feed(std::string_view(block).substr(0, n), visitor)) break;
    // A short read is either an error or the end of the file, and ferror tells which.
    if (n < block.size()) {
      if (std::ferror(f.get())) {
        if (errno == 0) errno = EIO;
        return false;
      }
      break;
    }
  }
  reader.Finish();
  return true;
}

}  // namespace gyrovane::mcap
