// The records' bytes: the CRC the format names, records laid out field by field as the format
// describes them, every record read back as written, and content too short refused.
#include "mcap/records.h"

#include <gtest/gtest.h>

#include <string>

namespace gyrovane::mcap {
namespace {

TEST(McapCrc, IsTheCrc32OfZlibAndTheFormatAndRunsOnInPieces) {
  EXPECT_EQ(Crc32(0, "123456789"), 0xCBF43926u);  // the CRC-32 check value
  EXPECT_EQ(Crc32(0, ""), 0u);
  const std::string text(1000, 'x');
  EXPECT_EQ(
      Crc32(Crc32(0, std::string_view(text).substr(0, 333)), std::string_view(text).substr(333)),
      Crc32(0, text));
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(McapRecords, HeaderAndMessageAreLaidOutAsTheFormatSays) {
  std::string out;
  Append(out, Header{"", "ab"});
  EXPECT_EQ(out, Bytes({0x01, 10, 0, 0, 0, 0, 0, 0, 0,  // opcode, content length
                        0, 0, 0, 0,                     // profile ""
                        2, 0, 0, 0, 'a', 'b'}));

  out.clear();
  Append(out, MessageView{0x0102, 7, 0x1122334455667788, 9, "xyz"});
  EXPECT_EQ(out, Bytes({0x05, 25,   0,    0,    0,    0,    0,    0,    0,  // 2 + 4 + 8 + 8 + 3
                        0x02, 0x01,                                         // channel
                        7,    0,    0,    0,                                // sequence
                        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,     // log time
                        9,    0,    0,    0,    0,    0,    0,    0,        // publish time
                        'x',  'y',  'z'}));                                 // data, no length
}

TEST(McapRecords, MapsAndArraysCarryTheirLengthInBytes) {
  std::string out;
  Append(out, Metadata{"m", {{"k", "v"}}});
  // name "m", then the map: its length in bytes (4+1 + 4+1), then key and value.
  EXPECT_EQ(out.substr(kRecordPrefix),
            Bytes({1, 0, 0, 0, 'm', 10, 0, 0, 0, 1, 0, 0, 0, 'k', 1, 0, 0, 0, 'v'}));
  out.clear();
  Append(out, MessageIndex{3, {{5, 6}}});
  EXPECT_EQ(out.substr(kRecordPrefix),
            Bytes({3, 0, 16, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}));
}

// Each record type, appended and parsed back to the same fields.
TEST(McapRecords, EveryRecordReadsBackAsWritten) {
  std::string out;
  const Header header{"profile", "library"};
  const Footer footer{11, 22, 33};
  const Schema schema{1, "name", "jsonschema", "{\"type\":\"object\"}"};
  const Channel channel{2, 1, "/topic", "json", {{"a", "b"}, {"c", ""}}};
  const MessageIndex message_index{2, {{100, 0}, {200, 40}}};
  const ChunkIndex chunk_index{1, 2, 3, 4, {{1, 5}, {2, 6}}, 7, "zstd", 8, 9};
  const Statistics statistics{10, 1, 2, 0, 1, 3, 100, 200, {{1, 4}, {2, 6}}};
  const Metadata metadata{"gyrovane", {{"sensor", "SIM00001"}}};
  const MetadataIndex metadata_index{12, 13, "gyrovane"};
  const SummaryOffset summary_offset{Opcode::ChunkIndex, 14, 15};
  const DataEnd data_end{0xDEADBEEF};

  const auto round = [&](const auto& record, auto parse, Opcode op) {
    out.clear();
    Append(out, record);
    const std::optional<RawRecord> raw = NextRecord(out);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->opcode, static_cast<std::uint8_t>(op));
    EXPECT_EQ(raw->size(), out.size());
    const auto parsed = parse(raw->content);
    ASSERT_TRUE(parsed.has_value());
    std::string again;
    Append(again, *parsed);
    EXPECT_EQ(again, out);
    // Every shorter content lacks a field (or a string's bytes) and is refused.
    for (std::size_t cut = 0; cut < raw->content.size(); ++cut) {
      EXPECT_FALSE(parse(raw->content.substr(0, cut)).has_value()) << static_cast<int>(op);
    }
  };
  round(header, ParseHeader, Opcode::Header);
  round(footer, ParseFooter, Opcode::Footer);
  round(schema, ParseSchema, Opcode::Schema);
  round(channel, ParseChannel, Opcode::Channel);
  round(message_index, ParseMessageIndex, Opcode::MessageIndex);
  round(chunk_index, ParseChunkIndex, Opcode::ChunkIndex);
  round(statistics, ParseStatistics, Opcode::Statistics);
  round(metadata, ParseMetadata, Opcode::Metadata);
  round(metadata_index, ParseMetadataIndex, Opcode::MetadataIndex);
  round(summary_offset, ParseSummaryOffset, Opcode::SummaryOffset);
  round(data_end, ParseDataEnd, Opcode::DataEnd);

  out.clear();
  Append(out, ChunkView{1, 2, 3, 4, "lz4", "abc"});
  const std::optional<ChunkView> chunk = ParseChunk(NextRecord(out)->content);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->compression, "lz4");
  EXPECT_EQ(chunk->records, "abc");
  EXPECT_EQ(chunk->uncompressed_crc, 4u);
}

TEST(McapRecords, ARecordIsWholeOnlyWithAllItsContent) {
  std::string out;
  Append(out, Header{"", "gyrovane"});
  for (std::size_t n = 0; n < out.size(); ++n) {
    EXPECT_FALSE(NextRecord(std::string_view(out).substr(0, n)).has_value()) << n;
  }
  out += "more";
  ASSERT_TRUE(NextRecord(out).has_value());
  EXPECT_EQ(NextRecord(out)->size(), out.size() - 4);
  // A length that claims more than the bytes hold, near 2^64, does not wrap around.
  std::string huge = out.substr(0, kRecordPrefix);
  for (std::size_t i = 1; i < 9; ++i) huge[i] = '\xff';
  EXPECT_FALSE(NextRecord(huge + "abc").has_value());
}

}  // namespace
}  // namespace gyrovane::mcap
