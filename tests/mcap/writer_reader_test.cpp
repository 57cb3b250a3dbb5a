// The writer's files read back: by this library's stream reader, whole and cut short at any
// byte, and by walking the summary's indexes to each chunk and message as a viewer seeks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "mcap/mcap_reader.h"
#include "mcap/mcap_writer.h"
#include "mcap/records.h"
#include "tests/mcap/mcap_test_support.h"

namespace gyrovane::mcap {
namespace {

using testing::Collected;
using testing::Memory;
using testing::ReadAll;
using testing::ReadMessage;

// A file of 600 messages on two channels, in chunks of about 4 KiB: message sizes vary, one is
// empty and one is larger than a chunk, and a metadata record comes between the messages.
class WrittenFile : public ::testing::TestWithParam<Compression> {
 protected:
  void SetUp() override {
    WriterOptions options;
    options.compression = GetParam();
    options.chunk_size = 4096;
    McapWriter writer(options);
    ASSERT_TRUE(writer.Open(Memory(file)));
    const std::uint16_t schema = writer.AddSchema("s", "jsonschema", "{}");
    const std::uint16_t a = writer.AddChannel(schema, "/a", "json", {{"k", "v"}});
    const std::uint16_t b = writer.AddChannel(0, "/b", "raw");
    std::uint32_t seq[3] = {0, 0, 0};
    for (std::uint32_t i = 0; i < 600; ++i) {
      const std::uint16_t channel = i % 3 == 0 ? b : a;
      std::string data(i % 50, static_cast<char>('a' + i % 26));
      if (i == 7) data.clear();
      if (i == 300) data.assign(5000, '\0');  // larger than a chunk, binary
      const std::uint64_t t = 1'000'000'000'000 + std::uint64_t{i} * 2'000'000;
      writer.Write(channel, t, t + 5, data);
      expected.push_back({channel, ++seq[channel], t, t + 5, data});
      if (i == 250) writer.WriteMetadata("gyrovane", {{"sensor", "SIM00001"}});
    }
    chunks = writer.chunk_count() + 1;  // the open one is closed by Close
    ASSERT_TRUE(writer.Close());
    ASSERT_EQ(writer.error(), 0);
  }

  // Where each Chunk record lies, and how many messages the file holds up to its end.
  struct ChunkSpan {
    std::size_t start, end, messages_through;
  };
  std::vector<ChunkSpan> ChunkSpans() const {
    std::vector<ChunkSpan> spans;
    std::size_t messages = 0;
    std::string records;
    std::size_t at = kMagic.size();
    // Record after record up to the closing magic, which is not one.
    for (std::string_view rest = std::string_view(file).substr(at); rest.size() > kMagic.size();) {
      const RawRecord r = *NextRecord(rest);
      rest.remove_prefix(r.size());
      at += r.size();
      if (r.opcode != static_cast<int>(Opcode::Chunk)) continue;
      const ChunkView chunk = *ParseChunk(r.content);
      EXPECT_TRUE(Decompress(GetParam(), chunk.records, chunk.uncompressed_size, records));
      for (std::string_view m = records; !m.empty(); m.remove_prefix(NextRecord(m)->size())) {
        ++messages;
      }
      spans.push_back({at - r.size(), at, messages});
    }
    return spans;
  }

  std::string file;
  std::vector<ReadMessage> expected;
  std::uint32_t chunks = 0;
};

TEST_P(WrittenFile, ReadsBackWholeInAnyPieces) {
  ASSERT_GE(chunks, 8u);
  for (const std::size_t piece : {std::string::npos, std::size_t{1}, std::size_t{4093}}) {
    Collected got;
    const McapStreamReader reader = ReadAll(file, got, piece);
    EXPECT_EQ(reader.state(), ReadState::Complete) << reader.problem();
    EXPECT_EQ(reader.offset(), file.size());
    EXPECT_EQ(reader.chunks(), chunks);
    ASSERT_EQ(got.headers.size(), 1u);
    EXPECT_EQ(got.headers[0].library, "gyrovane");
    ASSERT_EQ(got.schemas.size(), 1u);  // the summary's copies are not reported again
    EXPECT_EQ(got.schemas[0].data, "{}");
    ASSERT_EQ(got.channels.size(), 2u);
    EXPECT_EQ(got.channels[0].topic, "/a");
    EXPECT_EQ(got.channels[0].metadata, (StringMap{{"k", "v"}}));
    EXPECT_EQ(got.channels[1].schema_id, 0);
    EXPECT_TRUE(got.messages == expected);
    ASSERT_EQ(got.metadata.size(), 1u);
    EXPECT_EQ(got.metadata[0].entries, (StringMap{{"sensor", "SIM00001"}}));
  }
}

// What a viewer does: footer, summary offsets, chunk indexes, message indexes, each message
// found where the index says, and the counts and CRCs agree.
TEST_P(WrittenFile, IndexesLeadToEveryMessage) {
  const std::string_view f = file;
  ASSERT_EQ(f.substr(0, 8), kMagic);
  ASSERT_EQ(f.substr(f.size() - 8), kMagic);
  const std::size_t footer_at = f.size() - 8 - kFooterRecord;
  const std::optional<RawRecord> footer_record = NextRecord(f.substr(footer_at));
  ASSERT_TRUE(footer_record && footer_record->opcode == static_cast<int>(Opcode::Footer));
  const Footer footer = *ParseFooter(footer_record->content);
  EXPECT_EQ(footer.summary_crc,
            Crc32(0, f.substr(footer.summary_start,
                              footer_at + kFooterRecord - 4 - footer.summary_start)));

  // The Data End record just before the summary holds the CRC of everything before it.
  const std::size_t data_end_at = footer.summary_start - kRecordPrefix - 4;
  const std::optional<RawRecord> data_end = NextRecord(f.substr(data_end_at));
  ASSERT_TRUE(data_end && data_end->opcode == static_cast<int>(Opcode::DataEnd));
  EXPECT_EQ(ParseDataEnd(data_end->content)->data_section_crc, Crc32(0, f.substr(0, data_end_at)));

  std::vector<ChunkIndex> chunk_indexes;
  std::optional<Statistics> statistics;
  std::vector<Opcode> groups;
  for (std::string_view rest =
           f.substr(footer.summary_offset_start, footer_at - footer.summary_offset_start);
       !rest.empty();) {
    const std::optional<RawRecord> r = NextRecord(rest);
    ASSERT_TRUE(r && r->opcode == static_cast<int>(Opcode::SummaryOffset));
    rest.remove_prefix(r->size());
    const SummaryOffset group = *ParseSummaryOffset(r->content);
    groups.push_back(group.group_opcode);
    for (std::string_view g = f.substr(group.group_start, group.group_length); !g.empty();) {
      const std::optional<RawRecord> member = NextRecord(g);
      ASSERT_TRUE(member && member->opcode == static_cast<int>(group.group_opcode));
      g.remove_prefix(member->size());
      if (group.group_opcode == Opcode::ChunkIndex) {
        chunk_indexes.push_back(*ParseChunkIndex(member->content));
      }
      if (group.group_opcode == Opcode::Statistics) statistics = ParseStatistics(member->content);
    }
  }
  EXPECT_EQ(groups, (std::vector<Opcode>{Opcode::Schema, Opcode::Channel, Opcode::Statistics,
                                         Opcode::ChunkIndex, Opcode::MetadataIndex}));
  ASSERT_TRUE(statistics.has_value());
  EXPECT_EQ(statistics->message_count, expected.size());
  EXPECT_EQ(statistics->chunk_count, chunks);
  EXPECT_EQ(statistics->metadata_count, 1u);
  EXPECT_EQ(statistics->message_start_time, expected.front().log_time);
  EXPECT_EQ(statistics->message_end_time, expected.back().log_time);
  EXPECT_EQ(statistics->channel_message_counts,
            (std::vector<std::pair<std::uint16_t, std::uint64_t>>{{1, 400}, {2, 200}}));
  ASSERT_EQ(chunk_indexes.size(), chunks);

  std::vector<ReadMessage> found;
  std::string records;
  for (const ChunkIndex& index : chunk_indexes) {
    const std::optional<RawRecord> r = NextRecord(f.substr(index.chunk_start_offset));
    ASSERT_TRUE(r && r->opcode == static_cast<int>(Opcode::Chunk));
    EXPECT_EQ(r->size(), index.chunk_length);
    const ChunkView chunk = *ParseChunk(r->content);
    EXPECT_EQ(chunk.compression, CompressionName(GetParam()));
    EXPECT_EQ(index.compression, chunk.compression);
    EXPECT_EQ(index.compressed_size, chunk.records.size());
    EXPECT_EQ(index.uncompressed_size, chunk.uncompressed_size);
    EXPECT_EQ(index.message_start_time, chunk.message_start_time);
    EXPECT_EQ(index.message_end_time, chunk.message_end_time);
    ASSERT_TRUE(Decompress(GetParam(), chunk.records, chunk.uncompressed_size, records));
    EXPECT_EQ(chunk.uncompressed_crc, Crc32(0, records));
    // The message indexes follow the chunk, back to back.
    std::uint64_t at = index.chunk_start_offset + index.chunk_length;
    std::vector<std::pair<std::uint64_t, ReadMessage>> in_chunk;  // by offset
    for (const auto& [channel, offset] : index.message_index_offsets) {
      EXPECT_EQ(offset, at);
      const std::optional<RawRecord> m = NextRecord(f.substr(offset));
      ASSERT_TRUE(m && m->opcode == static_cast<int>(Opcode::MessageIndex));
      at += m->size();
      const MessageIndex message_index = *ParseMessageIndex(m->content);
      EXPECT_EQ(message_index.channel_id, channel);
      for (const auto& [log_time, message_offset] : message_index.entries) {
        const std::optional<RawRecord> message =
            NextRecord(std::string_view(records).substr(message_offset));
        ASSERT_TRUE(message && message->opcode == static_cast<int>(Opcode::Message));
        const MessageView v = *ParseMessage(message->content);
        EXPECT_EQ(v.channel_id, channel);
        EXPECT_EQ(v.log_time, log_time);
        EXPECT_GE(v.log_time, index.message_start_time);
        EXPECT_LE(v.log_time, index.message_end_time);
        in_chunk.push_back(
            {message_offset,
             {v.channel_id, v.sequence, v.log_time, v.publish_time, std::string(v.data)}});
      }
    }
    EXPECT_EQ(at - index.chunk_start_offset - index.chunk_length, index.message_index_length);
    std::sort(in_chunk.begin(), in_chunk.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& [offset, message] : in_chunk) found.push_back(std::move(message));
  }
  EXPECT_TRUE(found == expected);
}

// A file cut anywhere reads up to its last whole record: every chunk that ends before the cut,
// none of the chunk it cuts, and says it was cut short.
TEST_P(WrittenFile, CutAnywhereReadsItsWholeChunks) {
  const std::vector<ChunkSpan> chunk_ends = ChunkSpans();
  ASSERT_EQ(chunk_ends.size(), chunks);

  std::vector<std::size_t> cuts;
  for (std::size_t cut = 0; cut < file.size(); cut += 97) cuts.push_back(cut);
  for (const ChunkSpan& c : chunk_ends) cuts.insert(cuts.end(), {c.end - 1, c.end, c.end + 1});
  for (const std::size_t cut : cuts) {
    Collected got;
    const McapStreamReader reader = ReadAll(std::string_view(file).substr(0, cut), got, 1000);
    ASSERT_EQ(reader.state(), ReadState::CutShort) << cut << ": " << reader.problem();
    EXPECT_LE(reader.offset(), cut);
    std::size_t whole = 0;
    for (const ChunkSpan& c : chunk_ends) {
      if (c.end <= cut) whole = c.messages_through;
    }
    ASSERT_EQ(got.messages.size(), whole) << "cut at " << cut;
    EXPECT_TRUE(std::equal(got.messages.begin(), got.messages.end(), expected.begin()));
    EXPECT_NE(reader.problem().find("the file ends after " + std::to_string(cut) + " bytes"),
              std::string::npos)
        << reader.problem();
  }
}

TEST_P(WrittenFile, DamageStopsTheReaderAfterWhatCameBefore) {
  // A byte changed in the middle chunk's last bytes: its CRC (or its decompression) fails,
  // and exactly the chunks before it have been read.
  const std::vector<ChunkSpan> spans = ChunkSpans();
  const std::size_t middle = spans.size() / 2;
  std::string damaged = file;
  damaged[spans[middle].end - 3] ^= 0x55;
  Collected got;
  const McapStreamReader reader = ReadAll(damaged, got);
  EXPECT_EQ(reader.state(), ReadState::Damaged);
  EXPECT_NE(reader.problem().find("at byte " + std::to_string(spans[middle].start)),
            std::string::npos)
      << reader.problem();
  EXPECT_EQ(got.messages.size(), spans[middle - 1].messages_through);
  EXPECT_TRUE(std::equal(got.messages.begin(), got.messages.end(), expected.begin()));

  // A byte changed outside the chunks (here in a message index) is caught by the data
  // section's CRC.
  damaged = file;
  damaged[spans[middle].end + kRecordPrefix + 3] ^= 0x55;
  Collected all;
  EXPECT_EQ(ReadAll(damaged, all).state(), ReadState::Damaged);
}

INSTANTIATE_TEST_SUITE_P(Compressions, WrittenFile,
                         ::testing::Values(Compression::None, Compression::Zstd, Compression::Lz4),
                         [](const ::testing::TestParamInfo<Compression>& p) {
                           const std::string_view n = CompressionName(p.param);
                           return n.empty() ? std::string("none") : std::string(n);
                         });

TEST(McapReader, RefusesWhatIsNotMcap) {
  struct Case {
    std::string bytes;
    ReadState state;
    const char* says;
  };
  std::string header;
  Append(header, Header{"", "x"});
  std::string huge(kRecordPrefix, '\x03');
  for (std::size_t i = 1; i < 9; ++i) huge[i] = '\x7f';
  const Case cases[] = {
      {"", ReadState::CutShort, "before its first record"},
      {"\x89MC", ReadState::CutShort, "before its first record"},
      {"time_s,arrival_s,sample\n", ReadState::Damaged, "not an MCAP file"},
      {std::string(kMagic) + huge, ReadState::Damaged, "more than any this reader takes"},
      {std::string(kMagic) + "\x05" + std::string(8, '\0'), ReadState::Damaged,
       "does not begin with a Header"},
      {std::string(kMagic) + header, ReadState::CutShort, "before its footer"},
      {std::string(kMagic) + header.substr(0, 12), ReadState::CutShort,
       "in the middle of a Header record"},
  };
  for (const Case& c : cases) {
    Collected got;
    const McapStreamReader reader = ReadAll(c.bytes, got);
    EXPECT_EQ(reader.state(), c.state) << c.says;
    EXPECT_NE(reader.problem().find(c.says), std::string::npos) << reader.problem();
  }
}

TEST(McapWriter, AFileWithoutMessagesIsComplete) {
  std::string file;
  McapWriter writer;
  ASSERT_TRUE(writer.Open(Memory(file)));
  writer.AddChannel(0, "/a", "json");
  ASSERT_TRUE(writer.Close());
  Collected got;
  EXPECT_EQ(ReadAll(file, got).state(), ReadState::Complete);
  EXPECT_EQ(got.channels.size(), 1u);
  EXPECT_TRUE(got.messages.empty());
}

TEST(McapWriter, KeepsTheFirstFailedWriteAndStops) {
  std::string file;
  WriterOptions options;
  options.compression = Compression::None;
  options.chunk_size = 1000;
  McapWriter writer(options);
  ASSERT_TRUE(writer.Open(std::make_unique<testing::MemorySink>(file, 3000)));
  const std::uint16_t channel = writer.AddChannel(0, "/a", "raw");
  for (int i = 0; i < 100; ++i) writer.Write(channel, 1, 1, std::string(100, 'x'));
  EXPECT_EQ(writer.error(), ENOSPC);
  EXPECT_FALSE(writer.Close());
  EXPECT_LE(file.size(), 3000u);
  EXPECT_EQ(writer.error(), ENOSPC);
  // A message on a channel never added is refused, not written as an orphan.
  std::string other;
  McapWriter second;
  ASSERT_TRUE(second.Open(Memory(other)));
  second.Write(1, 0, 0, "x");
  EXPECT_EQ(second.error(), EINVAL);
}

// A slow stream's chunk closes by time as well as by size: a recording killed after a while
// keeps all but its last stretch, however few bytes a second it writes.
TEST(McapWriter, ClosesAChunkOnceItSpansItsDuration) {
  std::string file;
  WriterOptions options;
  options.chunk_duration_ns = 1'000'000'000;
  McapWriter writer(options);
  ASSERT_TRUE(writer.Open(Memory(file)));
  const std::uint16_t channel = writer.AddChannel(0, "/a", "raw");
  std::vector<std::uint32_t> chunks_after;
  for (std::uint64_t i = 0; i < 50; ++i) {
    // Every 100 ms from 7.05 s: the chunks begin at their first message, not on whole seconds.
    writer.Write(channel, 7'050'000'000 + i * 100'000'000, 0, "x");
    chunks_after.push_back(writer.chunk_count());
  }
  // The 11th message is 1 s after the first: it opens the second chunk, closing the first.
  EXPECT_EQ(chunks_after[9], 0u);
  EXPECT_EQ(chunks_after[10], 1u);
  EXPECT_EQ(chunks_after[49], 4u);
  ASSERT_TRUE(writer.Close());
  McapStreamReader reader;
  Collected got;
  ASSERT_TRUE(reader.Feed(file, got));
  EXPECT_EQ(reader.Finish(), ReadState::Complete);
  EXPECT_EQ(reader.chunks(), 5u);
  EXPECT_EQ(got.messages.size(), 50u);
}

// Chunks compressed on the writer's own thread go to the file in the order of the calls, however
// the flushes, the records outside the chunks and the chunks' closes fall between them: the
// file is byte for byte the one written without the thread.
TEST(McapWriter, CompressingOnItsOwnThreadWritesTheSameFile) {
  std::string files[2];
  for (const bool background : {false, true}) {
    WriterOptions options;
    options.chunk_size = 2048;
    options.background = background;
    McapWriter writer(options);
    ASSERT_TRUE(writer.Open(Memory(files[background ? 1 : 0])));
    const std::uint16_t a = writer.AddChannel(0, "/a", "raw");
    std::uint32_t chunks = 0;
    for (std::uint32_t i = 0; i < 2000; ++i) {
      writer.Write(a, std::uint64_t{i} * 1000, 0, std::string(20 + i % 90, static_cast<char>(i)));
      // Just after a chunk closed, while it may still be compressed, now and then.
      const bool closed = writer.chunk_count() != chunks;
      chunks = writer.chunk_count();
      if (closed && chunks % 7 == 3) writer.WriteMetadata("m", {{"at", std::to_string(i)}});
      if (closed && chunks % 11 == 5) writer.AddChannel(0, "/b" + std::to_string(i), "raw");
      if (i % 37 == 0) writer.Flush();
    }
    EXPECT_GT(writer.chunk_count(), 50u);
    EXPECT_LE(writer.chunks_written(), writer.chunk_count());
    ASSERT_TRUE(writer.Close());
    // Every chunk and message in the file at the close, the open chunk's too.
    EXPECT_EQ(writer.chunks_written(), writer.chunk_count());
    EXPECT_EQ(writer.messages_written(), 2000u);
  }
  EXPECT_EQ(files[0].size(), files[1].size());
  EXPECT_TRUE(files[0] == files[1]);
  McapStreamReader reader;
  Collected got;
  ASSERT_TRUE(reader.Feed(files[1], got));
  EXPECT_EQ(reader.Finish(), ReadState::Complete);
  EXPECT_EQ(got.messages.size(), 2000u);
}

TEST(McapWriter, WritesToAStreamAndToAPathAlike) {
  std::ostringstream stream;
  std::string memory;
  const std::string path = ::testing::TempDir() + "mcap_writer_test.mcap";
  {
    McapWriter a, b, c;
    ASSERT_TRUE(a.Open(stream));
    ASSERT_TRUE(b.Open(Memory(memory)));
    ASSERT_TRUE(c.Open(path));
    for (McapWriter* w : {&a, &b, &c}) {
      w->Write(w->AddChannel(0, "/a", "raw"), 5, 5, "payload");
      w->WriteMetadata("m", {{"k", "v"}});
    }
  }  // closed by their destructors
  EXPECT_EQ(stream.str(), memory);
  McapStreamReader reader;
  Collected got;
  ASSERT_TRUE(ReadMcapFile(path, reader, got));
  EXPECT_EQ(reader.state(), ReadState::Complete);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].data, "payload");
  std::remove(path.c_str());

  McapWriter nowhere;
  EXPECT_FALSE(nowhere.Open(::testing::TempDir() + "no/such/folder/x.mcap"));
  EXPECT_EQ(nowhere.error(), ENOENT);
}

}  // namespace
}  // namespace gyrovane::mcap
