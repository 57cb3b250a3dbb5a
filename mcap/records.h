// The records of an MCAP file, as its public format description lays them out: each is an opcode
// byte, a little-endian uint64 content length and the content. Strings and byte strings carry a
// uint32 length, maps and arrays a uint32 length in bytes of what follows, times are uint64
// nanoseconds. Only the records this library writes or must read are spelled out here; a reader
// skips the others by their length, as the format asks.
//
// Pure: appending a record to a byte buffer, and parsing one record's content from bytes. The
// writer and the reader beside this file are built on these, and so are the tests that check the
// layout byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gyrovane::mcap {

// The eight bytes a file begins and ends with; the '0' is the format's major version.
inline constexpr std::string_view kMagic{"\x89MCAP0\r\n", 8};

enum class Opcode : std::uint8_t {
  Header = 0x01,
  Footer = 0x02,
  Schema = 0x03,
  Channel = 0x04,
  Message = 0x05,
  Chunk = 0x06,
  MessageIndex = 0x07,
  ChunkIndex = 0x08,
  Attachment = 0x09,
  AttachmentIndex = 0x0A,
  Statistics = 0x0B,
  Metadata = 0x0C,
  MetadataIndex = 0x0D,
  SummaryOffset = 0x0E,
  DataEnd = 0x0F,
};

// Opcode and content length in front of every record's content.
inline constexpr std::size_t kRecordPrefix = 1 + 8;
// A Message record's fixed fields: channel id, sequence, log time, publish time.
inline constexpr std::size_t kMessageFixed = 2 + 4 + 8 + 8;
// A Footer record, prefix included; it is followed by the closing magic.
inline constexpr std::size_t kFooterRecord = kRecordPrefix + 8 + 8 + 4;

// A string map as the file holds it, in the order written.
using StringMap = std::vector<std::pair<std::string, std::string>>;

struct Header {
  std::string profile;
  std::string library;
};

struct Footer {
  std::uint64_t summary_start = 0;
  std::uint64_t summary_offset_start = 0;
  std::uint32_t summary_crc = 0;
};

struct Schema {
  std::uint16_t id = 0;  // 0 is reserved: "no schema"
  std::string name;
  std::string encoding;  // e.g. "jsonschema"
  std::string data;
};

struct Channel {
  std::uint16_t id = 0;
  std::uint16_t schema_id = 0;
  std::string topic;
  std::string message_encoding;  // e.g. "json"
  StringMap metadata;
};

// A Message record's content, its data viewed where it lies.
struct MessageView {
  std::uint16_t channel_id = 0;
  std::uint32_t sequence = 0;
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
  std::string_view data;
};

// A Chunk record's content, its records viewed where they lie (compressed, unless compression
// is empty).
struct ChunkView {
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t uncompressed_crc = 0;  // 0: not computed
  std::string_view compression;        // "", "zstd" or "lz4"
  std::string_view records;
};

struct MessageIndex {
  std::uint16_t channel_id = 0;
  // Log time, and the message record's offset in the chunk's uncompressed records.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
};

struct ChunkIndex {
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::uint64_t chunk_start_offset = 0;  // of the Chunk record's opcode, from the file's start
  std::uint64_t chunk_length = 0;        // the whole Chunk record
  std::vector<std::pair<std::uint16_t, std::uint64_t>> message_index_offsets;
  std::uint64_t message_index_length = 0;  // all of the chunk's Message Index records
  std::string compression;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
};

struct Statistics {
  std::uint64_t message_count = 0;
  std::uint16_t schema_count = 0;
  std::uint32_t channel_count = 0;
  std::uint32_t attachment_count = 0;
  std::uint32_t metadata_count = 0;
  std::uint32_t chunk_count = 0;
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> channel_message_counts;
};

struct Metadata {
  std::string name;
  StringMap entries;
};

struct MetadataIndex {
  std::uint64_t offset = 0;  // of the Metadata record's opcode
  std::uint64_t length = 0;  // the whole Metadata record
  std::string name;
};

struct SummaryOffset {
  Opcode group_opcode = Opcode::Header;
  std::uint64_t group_start = 0;
  std::uint64_t group_length = 0;
};

struct DataEnd {
  std::uint32_t data_section_crc = 0;  // 0: not computed
};

// CRC-32 as zlib and the format define it (the reflected 0x04C11DB7 polynomial); `crc` is the
// value so far, 0 to begin.
std::uint32_t Crc32(std::uint32_t crc, std::string_view bytes);

// Appending whole records, prefix included, to `out`.
void Append(std::string& out, const Header& r);
void Append(std::string& out, const Footer& r);
void Append(std::string& out, const Schema& r);
void Append(std::string& out, const Channel& r);
void Append(std::string& out, const MessageView& r);
void Append(std::string& out, const ChunkView& r);
void Append(std::string& out, const MessageIndex& r);
void Append(std::string& out, const ChunkIndex& r);
void Append(std::string& out, const Statistics& r);
void Append(std::string& out, const Metadata& r);
void Append(std::string& out, const MetadataIndex& r);
void Append(std::string& out, const SummaryOffset& r);
void Append(std::string& out, const DataEnd& r);

// A Message record's prefix and fixed fields, for a writer that appends the data itself.
void AppendMessagePrefix(std::string& out, std::uint16_t channel_id, std::uint32_t sequence,
                         std::uint64_t log_time, std::uint64_t publish_time, std::size_t data_size);

// One record at the front of `bytes`: its opcode (a raw byte, as unknown ones are allowed) and
// content. nullopt while `bytes` does not hold the whole record.
struct RawRecord {
  std::uint8_t opcode = 0;
  std::string_view content;
  std::size_t size() const { return kRecordPrefix + content.size(); }
};
std::optional<RawRecord> NextRecord(std::string_view bytes);
// The content length a record prefix announces (`bytes` holds at least kRecordPrefix bytes).
std::uint64_t AnnouncedLength(std::string_view bytes);

// Parsing one record's content. nullopt when the content is too short for its fields or a length
// inside it runs past its end. Fields added by later minor versions, after the known ones, are
// ignored.
std::optional<Header> ParseHeader(std::string_view content);
std::optional<Footer> ParseFooter(std::string_view content);
std::optional<Schema> ParseSchema(std::string_view content);
std::optional<Channel> ParseChannel(std::string_view content);
std::optional<MessageView> ParseMessage(std::string_view content);
std::optional<ChunkView> ParseChunk(std::string_view content);
std::optional<MessageIndex> ParseMessageIndex(std::string_view content);
std::optional<ChunkIndex> ParseChunkIndex(std::string_view content);
std::optional<Statistics> ParseStatistics(std::string_view content);
std::optional<Metadata> ParseMetadata(std::string_view content);
std::optional<MetadataIndex> ParseMetadataIndex(std::string_view content);
std::optional<SummaryOffset> ParseSummaryOffset(std::string_view content);
std::optional<DataEnd> ParseDataEnd(std::string_view content);

}  // namespace gyrovane::mcap
