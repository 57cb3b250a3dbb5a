/*
 * Turns the record structs into the bytes of a file and back. On the way out an Append overload
 * hands its fields to PutRecord, which writes the opcode, leaves room for the length and fills it
 * in once the content is there. On the way back NextRecord cuts one record off the front of the
 * bytes, and the Parse function for its opcode reads the content through a Cursor, whose failure
 * sticks until Done turns it into nullopt. No field is named or tagged in the bytes, so an Append
 * and its Parse must keep the same fields, widths and order. No state is held between calls:
 * appending adds to the end of the caller's buffer, so several records can be gathered in one
 * string.
 */
#include "mcap/records.h"

#include <zlib.h>

namespace gyrovane::mcap {

// The result can be fed back in to go on: for non-empty pieces a and b, Crc32(Crc32(0, a), b)
// equals the CRC of a and b joined. crc32_z takes a size_t length, so a large buffer needs no
// splitting.
std::uint32_t Crc32(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

namespace {

// Little-endian whatever the host: the shifts compile to plain stores on x86 and ARM.
template <typename T>
void PutInt(std::string& out, T v) {
  char b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The lowest byte goes first: 0x1234 as a uint16 comes out as 34 12. Widening before the shift
    // keeps the shift count below the operand's width for every T used here.
    b[i] = static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i));
  }
  out.append(b, sizeof(T));
}

// These wrappers put the width in the name instead of leaving it to the argument's type, so a
// size_t such as a chunk's records.size() takes eight bytes on every host.
void PutU8(std::string& out, std::uint8_t v) {
  out.push_back(static_cast<char>(v));
}
void PutU16(std::string& out, std::uint16_t v) {
  PutInt(out, v);
}
void PutU32(std::string& out, std::uint32_t v) {
  PutInt(out, v);
}
void PutU64(std::string& out, std::uint64_t v) {
  PutInt(out, v);
}

// The string must be shorter than 4 GiB, as its length is kept in 32 bits. "json" takes eight
// bytes, 04 00 00 00 and the letters; an empty string is four zero bytes.
void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// A uint32 length in bytes of what `body` appends, in front of it.
template <typename Body>
void PutPrefixed32(std::string& out, Body body) {
  // An index and not a pointer, since the appends in `body` may move the buffer.
  const std::size_t at = out.size();
  PutU32(out, 0);
  body();
  // The four bytes of the length itself are not counted: a map holding just "a" -> "bc" appends 4
  // + 1 + 4 + 2 = 11 bytes after the placeholder, so 11 is stored and `out` has grown by 15.
  const auto length = static_cast<std::uint32_t>(out.size() - at - 4);
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>(length >> (8 * i));
}

// The prefix counts bytes, not entries. Entries go out in the vector's order, and a repeated key
// is written again.
void PutStringMap(std::string& out, const StringMap& map) {
  PutPrefixed32(out, [&] {
    for (const auto& [key, value] : map) {
      PutString(out, key);
      PutString(out, value);
    }
  });
}

// A record: opcode, content length, and the content `body` appends.
template <typename Body>
void PutRecord(std::string& out, Opcode op, Body body) {
  PutU8(out, static_cast<std::uint8_t>(op));
  // Taken after the opcode, so `at` is where the length lies and neither the opcode nor the length
  // counts as content. A Data End record holds one uint32: its length says 4 and the whole record
  // is 1 + 8 + 4 = 13 bytes. A PutPrefixed32 inside `body` fills in its own placeholder further on
  // and leaves this one alone.
  const std::size_t at = out.size();
  PutU64(out, 0);
  body();
  const std::uint64_t length = out.size() - at - 8;
  for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<char>(length >> (8 * i));
}

// The caller makes sure that n bytes can be read at p and that n is at most 8.
std::uint64_t GetLe(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Without the step through unsigned char, a byte of 0x80 or more would be sign-extended where
    // char is signed, and would set all the bits above it.
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return v;
}

// Reads fields from a record's content; any read past the end leaves it failed, and every
// later read gives zeros, so a parser checks once at the end.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  // Cannot wrap below zero: pos_ moves on only after a check against this value.
  std::size_t left() const { return bytes_.size() - pos_; }

  std::uint8_t U8() { return static_cast<std::uint8_t>(Int(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Int(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Int(4)); }
  std::uint64_t U64() { return Int(8); }
  std::string_view Bytes(std::uint64_t n) {
    // Compared with what is left rather than as pos_ + n against the size: n may come straight
    // from the file, and a value near 2^64 would wrap the sum and pass.
    if (!ok_ || n > left()) {
      ok_ = false;
      return {};
    }
    const std::string_view v = bytes_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return v;
  }
  // A length that cannot be read comes back as 0, but ok_ is false by then, so Bytes still gives
  // an empty view. The view points into the record's content; fields of type std::string copy it.
  std::string_view String() { return Bytes(U32()); }
  std::string_view Rest() { return Bytes(left()); }
  // A uint32-length-prefixed map or array's bytes.
  Cursor Prefixed32() { return Cursor(Bytes(U32()), ok_); }

 private:
  Cursor(std::string_view bytes, bool ok) : bytes_(bytes), ok_(ok) {}
  std::uint64_t Int(std::size_t n) {
    if (!ok_ || n > left()) {
      ok_ = false;
      return 0;
    }
    const std::uint64_t v = GetLe(bytes_.data() + pos_, n);
    pos_ += n;
    return v;
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Parsers pass std::move(r), which makes T the plain struct; an lvalue would make T a reference,
// and the result would no longer be the optional the parser returns.
template <typename T>
std::optional<T> Done(const Cursor& c, T&& value) {
  if (!c.ok()) return std::nullopt;
  return std::optional<T>(std::move(value));
}

std::optional<StringMap> GetStringMap(Cursor& c) {
  Cursor m = c.Prefixed32();
  StringMap map;
  // A round either takes at least the eight bytes of two lengths or fails the cursor, so the loop
  // ends on damaged input too. Stray bytes after the last entry fail it.
  while (m.ok() && m.left() > 0) {
    // Key and value are read in statements of their own, because the order in which a call's
    // arguments are evaluated is not fixed.
    std::string key(m.String());
    std::string value(m.String());
    map.emplace_back(std::move(key), std::move(value));
  }
  // Both are checked: m fails when an entry runs past the map, c when the map runs past the
  // record's content. Entries gathered before the failure are dropped.
  if (!m.ok() || !c.ok()) return std::nullopt;
  return map;
}

}  // namespace

void Append(std::string& out, const Header& r) {
  PutRecord(out, Opcode::Header, [&] {
    PutString(out, r.profile);
    PutString(out, r.library);
  });
}

// Its size is fixed, 9 + 8 + 8 + 4 = 29 bytes, and must stay equal to kFooterRecord.
void Append(std::string& out, const Footer& r) {
  PutRecord(out, Opcode::Footer, [&] {
    PutU64(out, r.summary_start);
    PutU64(out, r.summary_offset_start);
    PutU32(out, r.summary_crc);
  });
}

void Append(std::string& out, const Schema& r) {
  PutRecord(out, Opcode::Schema, [&] {
    PutU16(out, r.id);
    PutString(out, r.name);
    PutString(out, r.encoding);
    PutString(out, r.data);
  });
}

void Append(std::string& out, const Channel& r) {
  PutRecord(out, Opcode::Channel, [&] {
    PutU16(out, r.id);
    PutU16(out, r.schema_id);
    PutString(out, r.topic);
    PutString(out, r.message_encoding);
    PutStringMap(out, r.metadata);
  });
}

void AppendMessagePrefix(std::string& out, std::uint16_t channel_id, std::uint32_t sequence,
                         std::uint64_t log_time, std::uint64_t publish_time,
                         std::size_t data_size) {
  // One append of a stack buffer: this runs for every message.
  char b[kRecordPrefix + kMessageFixed];
  const auto put = [&b](std::size_t at, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = static_cast<char>(Opcode::Message);
  // The length already covers data that is not in `out` yet, so the caller must append exactly
  // data_size bytes next, or the following record is looked for in the wrong place. With 100 bytes
  // of data it is 22 + 100 = 122, and the whole record is 131 bytes.
  put(1, kMessageFixed + data_size, 8);
  put(9, channel_id, 2);
  put(11, sequence, 4);
  put(15, log_time, 8);
  put(23, publish_time, 8);
  out.append(b, sizeof b);
}

void Append(std::string& out, const MessageView& r) {
  AppendMessagePrefix(out, r.channel_id, r.sequence, r.log_time, r.publish_time, r.data.size());
  out.append(r.data);
}

// The records are copied as they come. Compressing them, and giving the size and CRC they had
// before that, is up to the caller.
void Append(std::string& out, const ChunkView& r) {
  PutRecord(out, Opcode::Chunk, [&] {
    PutU64(out, r.message_start_time);
    PutU64(out, r.message_end_time);
    PutU64(out, r.uncompressed_size);
    PutU32(out, r.uncompressed_crc);
    PutString(out, r.compression);
    // The records carry a uint64 length where a string has a uint32 one, so PutString would not do
    // here.
    PutU64(out, r.records.size());
    out.append(r.records);
  });
}

void Append(std::string& out, const MessageIndex& r) {
  PutRecord(out, Opcode::MessageIndex, [&] {
    PutU16(out, r.channel_id);
    // An entry is 16 bytes, so three messages give a length of 48.
    PutPrefixed32(out, [&] {
      for (const auto& [time, offset] : r.entries) {
        PutU64(out, time);
        PutU64(out, offset);
      }
    });
  });
}

void Append(std::string& out, const ChunkIndex& r) {
  PutRecord(out, Opcode::ChunkIndex, [&] {
    PutU64(out, r.message_start_time);
    PutU64(out, r.message_end_time);
    PutU64(out, r.chunk_start_offset);
    PutU64(out, r.chunk_length);
    // An entry is 10 bytes here, a uint16 channel id and a uint64 offset, with no padding between
    // them.
    PutPrefixed32(out, [&] {
      for (const auto& [channel, offset] : r.message_index_offsets) {
        PutU16(out, channel);
        PutU64(out, offset);
      }
    });
    PutU64(out, r.message_index_length);
    PutString(out, r.compression);
    PutU64(out, r.compressed_size);
    PutU64(out, r.uncompressed_size);
  });
}

void Append(std::string& out, const Statistics& r) {
  PutRecord(out, Opcode::Statistics, [&] {
    PutU64(out, r.message_count);
    PutU16(out, r.schema_count);
    PutU32(out, r.channel_count);
    PutU32(out, r.attachment_count);
    PutU32(out, r.metadata_count);
    PutU32(out, r.chunk_count);
    PutU64(out, r.message_start_time);
    PutU64(out, r.message_end_time);
    PutPrefixed32(out, [&] {
      for (const auto& [channel, count] : r.channel_message_counts) {
        PutU16(out, channel);
        PutU64(out, count);
      }
    });
  });
}

void Append(std::string& out, const Metadata& r) {
  PutRecord(out, Opcode::Metadata, [&] {
    PutString(out, r.name);
    PutStringMap(out, r.entries);
  });
}

void Append(std::string& out, const MetadataIndex& r) {
  PutRecord(out, Opcode::MetadataIndex, [&] {
    PutU64(out, r.offset);
    PutU64(out, r.length);
    PutString(out, r.name);
  });
}

void Append(std::string& out, const SummaryOffset& r) {
  PutRecord(out, Opcode::SummaryOffset, [&] {
    PutU8(out, static_cast<std::uint8_t>(r.group_opcode));
    PutU64(out, r.group_start);
    PutU64(out, r.group_length);
  });
}

void Append(std::string& out, const DataEnd& r) {
  PutRecord(out, Opcode::DataEnd, [&] { PutU32(out, r.data_section_crc); });
}

std::uint64_t AnnouncedLength(std::string_view bytes) {
  return GetLe(bytes.data() + 1, 8);
}

std::optional<RawRecord> NextRecord(std::string_view bytes) {
  if (bytes.size() < kRecordPrefix) return std::nullopt;
  const std::uint64_t length = AnnouncedLength(bytes);
  // The size is known to be at least the prefix, so this subtraction cannot wrap, while adding the
  // prefix to an announced length could. A record of length 4 is refused with 12 bytes at hand and
  // returned with 13.
  if (length > bytes.size() - kRecordPrefix) return std::nullopt;
  // The content is a view into `bytes`, so it lasts as long as the caller's buffer does. Moving on
  // by the result's size() reaches the next record.
  return RawRecord{static_cast<std::uint8_t>(bytes[0]),
                   bytes.substr(kRecordPrefix, static_cast<std::size_t>(length))};
}

std::optional<Header> ParseHeader(std::string_view content) {
  Cursor c(content);
  Header r;
  r.profile = c.String();
  r.library = c.String();
  return Done(c, std::move(r));
}

std::optional<Footer> ParseFooter(std::string_view content) {
  Cursor c(content);
  Footer r;
  r.summary_start = c.U64();
  r.summary_offset_start = c.U64();
  r.summary_crc = c.U32();
  return Done(c, std::move(r));
}

std::optional<Schema> ParseSchema(std::string_view content) {
  Cursor c(content);
  Schema r;
  r.id = c.U16();
  r.name = c.String();
  r.encoding = c.String();
  r.data = c.String();
  return Done(c, std::move(r));
}

std::optional<Channel> ParseChannel(std::string_view content) {
  Cursor c(content);
  Channel r;
  r.id = c.U16();
  r.schema_id = c.U16();
  r.topic = c.String();
  r.message_encoding = c.String();
  std::optional<StringMap> map = GetStringMap(c);
  // Needed before the dereference below; Done would come too late.
  if (!map) return std::nullopt;
  r.metadata = std::move(*map);
  return Done(c, std::move(r));
}

std::optional<MessageView> ParseMessage(std::string_view content) {
  Cursor c(content);
  MessageView r;
  r.channel_id = c.U16();
  r.sequence = c.U32();
  r.log_time = c.U64();
  r.publish_time = c.U64();
  // The data has no length of its own: it is whatever follows the 22 fixed bytes, and may be
  // empty. It is a view, not a copy.
  r.data = c.Rest();
  return Done(c, std::move(r));
}

std::optional<ChunkView> ParseChunk(std::string_view content) {
  Cursor c(content);
  ChunkView r;
  r.message_start_time = c.U64();
  r.message_end_time = c.U64();
  r.uncompressed_size = c.U64();
  r.uncompressed_crc = c.U32();
  r.compression = c.String();
  // The length is read first and then checked against what is left, so a chunk cut short gives
  // nullopt rather than a shorter view.
  r.records = c.Bytes(c.U64());
  return Done(c, std::move(r));
}

std::optional<MessageIndex> ParseMessageIndex(std::string_view content) {
  Cursor c(content);
  MessageIndex r;
  r.channel_id = c.U16();
  Cursor entries = c.Prefixed32();
  // An array that ends inside an entry is refused whole: of 30 bytes the first 16 make an entry,
  // the next 8 a time, and the last 6 are too few for an offset.
  while (entries.ok() && entries.left() > 0) {
    const std::uint64_t time = entries.U64();
    const std::uint64_t offset = entries.U64();
    r.entries.emplace_back(time, offset);
  }
  // Done looks at c alone, so a failure inside the array has to be caught here.
  if (!entries.ok()) return std::nullopt;
  return Done(c, std::move(r));
}

std::optional<ChunkIndex> ParseChunkIndex(std::string_view content) {
  Cursor c(content);
  ChunkIndex r;
  r.message_start_time = c.U64();
  r.message_end_time = c.U64();
  r.chunk_start_offset = c.U64();
  r.chunk_length = c.U64();
  Cursor offsets = c.Prefixed32();
  while (offsets.ok() && offsets.left() > 0) {
    const std::uint16_t channel = offsets.U16();
    const std::uint64_t offset = offsets.U64();
    r.message_index_offsets.emplace_back(channel, offset);
  }
  if (!offsets.ok()) return std::nullopt;
  // c already stands behind the whole array, however many entries it had, so the fixed fields go
  // on from here.
  r.message_index_length = c.U64();
  r.compression = c.String();
  r.compressed_size = c.U64();
  r.uncompressed_size = c.U64();
  return Done(c, std::move(r));
}

std::optional<Statistics> ParseStatistics(std::string_view content) {
  Cursor c(content);
  Statistics r;
  r.message_count = c.U64();
  r.schema_count = c.U16();
  r.channel_count = c.U32();
  r.attachment_count = c.U32();
  r.metadata_count = c.U32();
  r.chunk_count = c.U32();
  r.message_start_time = c.U64();
  r.message_end_time = c.U64();
  Cursor counts = c.Prefixed32();
  while (counts.ok() && counts.left() > 0) {
    const std::uint16_t channel = counts.U16();
    const std::uint64_t count = counts.U64();
    r.channel_message_counts.emplace_back(channel, count);
  }
  if (!counts.ok()) return std::nullopt;
  return Done(c, std::move(r));
}

std::optional<Metadata> ParseMetadata(std::string_view content) {
  Cursor c(content);
  Metadata r;
  r.name = c.String();
  std::optional<StringMap> map = GetStringMap(c);
  if (!map) return std::nullopt;
  r.entries = std::move(*map);
  return Done(c, std::move(r));
}

std::optional<MetadataIndex> ParseMetadataIndex(std::string_view content) {
  Cursor c(content);
  MetadataIndex r;
  r.offset = c.U64();
  r.length = c.U64();
  r.name = c.String();
  return Done(c, std::move(r));
}

std::optional<SummaryOffset> ParseSummaryOffset(std::string_view content) {
  Cursor c(content);
  SummaryOffset r;
  // The byte is not checked against the enumerators, so the result may be a value Opcode has no
  // name for.
  r.group_opcode = static_cast<Opcode>(c.U8());
  r.group_start = c.U64();
  r.group_length = c.U64();
  return Done(c, std::move(r));
}

std::optional<DataEnd> ParseDataEnd(std::string_view content) {
  Cursor c(content);
  DataEnd r;
  r.data_section_crc = c.U32();
  return Done(c, std::move(r));
}

}  // namespace gyrovane::mcap
