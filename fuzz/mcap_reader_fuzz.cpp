// The MCAP stream reader on arbitrary bytes, and on real files damaged at random: it must not
// crash or read out of bounds, must end in a state that says what it found, must report the
// same whether the bytes come whole or in two pieces, and never past the bytes it was given.
// The sensor's JSON messages are parsed from the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcap/imu_messages.h"
#include "mcap/mcap_reader.h"

namespace {

using namespace gyrovane::mcap;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "mcap_reader_fuzz: %s\n", what);
  std::abort();
}

class Count final : public McapVisitor {
 public:
  void OnMessage(const MessageView& m) override {
    ++messages;
    bytes += m.data.size();
  }
  void OnMetadata(const Metadata&) override { ++metadata; }
  std::uint64_t messages = 0, bytes = 0, metadata = 0;
};

struct Outcome {
  ReadState state;
  std::uint64_t offset, messages, metadata;
};

Outcome Read(std::string_view bytes, std::size_t split) {
  ReaderOptions options;
  options.max_record_size = 1 << 20;  // damaged lengths must not allocate the fuzzer's memory
  McapStreamReader reader(options);
  Count count;
  reader.Feed(bytes.substr(0, split), count);
  reader.Feed(bytes.substr(split), count);
  const ReadState state = reader.Finish();
  if (state == ReadState::Reading) Fail("still reading after Finish");
  if (reader.offset() > bytes.size()) Fail("read past the bytes given");
  if (state != ReadState::Complete && reader.problem().empty()) Fail("no words for the problem");
  if (count.messages != reader.messages()) Fail("messages miscounted");
  return {state, reader.offset(), count.messages, count.metadata};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string copy(reinterpret_cast<const char*>(data), size);
  const std::string_view bytes = copy;
  const Outcome whole = Read(bytes, bytes.size());
  const Outcome split = Read(bytes, size == 0 ? 0 : data[0] % size);
  if (whole.state != split.state || whole.offset != split.offset ||
      whole.messages != split.messages || whole.metadata != split.metadata) {
    Fail("the bytes read differently in two pieces");
  }
  (void)ParseSampleJson(bytes);
  (void)ParseEventJson(bytes);
  return 0;
}
