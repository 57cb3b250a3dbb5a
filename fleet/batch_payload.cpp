/*
 * Turns a batch into one flat message and back: a fixed header, the serial's bytes, then one
 * fixed-size row per sample. The header carries the first sample's number and times in full, and
 * rows hold 32-bit offsets from them, which keeps rows small but limits how far a batch may
 * spread. Encoder and decoder share no table of the layout, so the order of the Put calls and the
 * offsets given to Get must change together, along with the version. The encoder throws on a batch
 * it cannot represent, while the decoder reports bad bytes through its return value.
 */
#include "fleet/batch_payload.h"

#include <limits>
#include <stdexcept>

namespace gyrovane::fleet {

namespace {

// Little-endian whatever the host's order, byte by byte: the compiler makes this one store on a
// little-endian machine.
template <typename T>
void Put(std::string& out, T value) {
  using U = std::make_unsigned_t<T>;
  // Unsigned first, so that the shifts work on plain bits: an int32 of -1 goes out as four FF
  // bytes, and 0x1234 in 16 bits as 34 12.
  auto u = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>(u & 0xFFu));
    u = static_cast<U>(u >> 8);
  }
}

// The reverse of Put, from the highest byte down: 34 12 gives 0x12, then 0x1234. It needs no
// alignment but checks no bounds, so the caller must know that sizeof(T) bytes are there.
template <typename T>
T Get(const unsigned char* p) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) u = static_cast<U>((u << 8) | p[i]);
  return static_cast<T>(u);
}

bool FitsInt32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

// `error` may be null, for callers that only want to know whether the bytes decode.
bool Fail(std::string* error, std::string words) {
  if (error != nullptr) *error = std::move(words);
  return false;
}

}  // namespace

bool Batch::operator==(const Batch& o) const {
  if (serial != o.serial || session != o.session || start_utc_us != o.start_utc_us ||
      samples.size() != o.samples.size()) {
    return false;
  }
  // Samples are compared place by place, so the same ones in another order make a different batch.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const sensor::StampedSample& a = samples[i];
    const sensor::StampedSample& b = o.samples[i];
    if (a.number != b.number || a.time_us != b.time_us || a.arrival_us != b.arrival_us ||
        !(a.values == b.values)) {
      return false;
    }
  }
  return true;
}

std::string EncodeBatch(const Batch& batch) {
  // The header is filled from the first sample, so there must be one.
  if (batch.samples.empty()) throw std::invalid_argument("a batch without samples");
  // The serial's length travels in a single byte.
  if (batch.serial.size() > 255) throw std::invalid_argument("a serial number over 255 bytes");
  const sensor::StampedSample& first = batch.samples.front();
  std::string out;
  out.reserve(kBatchHeaderBytes + batch.serial.size() + batch.samples.size() * kBatchRowBytes);
  out.append(kBatchMagic);
  Put<std::uint8_t>(out, kBatchVersion);
  Put<std::uint8_t>(out, static_cast<std::uint8_t>(batch.serial.size()));
  // These two bytes also put the session at offset 8, where DecodeBatch looks for it.
  Put<std::uint16_t>(out, 0);  // flags: none yet
  Put<std::uint64_t>(out, batch.session);
  Put<std::int64_t>(out, batch.start_utc_us);
  Put<std::uint64_t>(out, first.number);
  Put<std::uint32_t>(out, static_cast<std::uint32_t>(batch.samples.size()));
  Put<std::int64_t>(out, first.time_us);
  Put<std::int64_t>(out, first.arrival_us);
  out.append(batch.serial);
  std::uint64_t previous = 0;
  for (const sensor::StampedSample& s : batch.samples) {
    const std::uint64_t number_offset = s.number - first.number;
    // Numbers must rise strictly but may jump: 100, 101, 105 give offsets 0, 1, 5, while a second
    // 101 throws. The first sample is exempt from the comparison with `previous`, whose starting 0
    // would refuse a first number of 0. A number below the first wraps the unsigned offset, but
    // its own test catches it.
    if (s.number < first.number || (&s != &first && s.number <= previous) ||
        number_offset > std::numeric_limits<std::uint32_t>::max()) {
      throw std::invalid_argument("a batch's samples out of number order or too far apart");
    }
    previous = s.number;
    const std::int64_t dt = s.time_us - first.time_us;
    const std::int64_t da = s.arrival_us - first.arrival_us;
    // Time offsets are signed, so a sample may lie before the first one; 32 bits of microseconds
    // reach about 35 minutes either way.
    if (!FitsInt32(dt) || !FitsInt32(da)) {
      throw std::invalid_argument("a batch's samples too far apart in time");
    }
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(number_offset));
    Put<std::int32_t>(out, static_cast<std::int32_t>(dt));
    Put<std::int32_t>(out, static_cast<std::int32_t>(da));
    const records::Sample& v = s.values;
    // This order is the wire's order, and `fields` in DecodeBatch must list the same seven.
    for (const std::int32_t x :
         {v.gyro_x, v.gyro_y, v.gyro_z, v.accel_x, v.accel_y, v.accel_z, v.temp}) {
      Put<std::int32_t>(out, x);
    }
  }
  return out;
}

std::optional<Batch> DecodeBatch(std::string_view bytes, std::string* error) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Before any byte is read: past this test the fixed offsets below all lie inside the message.
  if (bytes.size() < kBatchHeaderBytes) {
    Fail(error, "shorter than a batch's header (" + std::to_string(bytes.size()) + " bytes)");
    return std::nullopt;
  }
  if (bytes.substr(0, 4) != kBatchMagic) {
    Fail(error, "not a batch of samples (its first bytes are not GYVB)");
    return std::nullopt;
  }
  // Checked before the other fields, whose places hold for this version alone.
  if (p[4] != kBatchVersion) {
    Fail(error, "a batch of layout version " + std::to_string(p[4]) + ", this reader knows " +
                    std::to_string(kBatchVersion));
    return std::nullopt;
  }
  const std::size_t serial_size = p[5];
  Batch batch;
  batch.session = Get<std::uint64_t>(p + 8);
  batch.start_utc_us = Get<std::int64_t>(p + 16);
  const auto first_number = Get<std::uint64_t>(p + 24);
  const auto count = Get<std::uint32_t>(p + 32);
  const auto first_time = Get<std::int64_t>(p + 36);
  const auto first_arrival = Get<std::int64_t>(p + 44);
  // With 52 header bytes and 40 per row, a serial of 6 bytes and 20 rows make 52 + 6 + 800 = 858.
  const std::size_t expected =
      kBatchHeaderBytes + serial_size + static_cast<std::size_t>(count) * kBatchRowBytes;
  // The size must match exactly, so a cut message and one with extra bytes are both refused. It
  // also comes before reserve(), which would otherwise take its row count unchecked from the
  // message.
  if (count == 0 || bytes.size() != expected) {
    Fail(error, "a batch of " + std::to_string(count) + " rows should be " +
                    std::to_string(expected) + " bytes, not " + std::to_string(bytes.size()));
    return std::nullopt;
  }
  batch.serial.assign(bytes.substr(kBatchHeaderBytes, serial_size));
  batch.samples.reserve(count);
  const unsigned char* row = p + kBatchHeaderBytes + serial_size;
  for (std::uint32_t i = 0; i < count; ++i, row += kBatchRowBytes) {
    sensor::StampedSample s{};
    s.number = first_number + Get<std::uint32_t>(row);
    s.time_us = first_time + Get<std::int32_t>(row + 4);
    s.arrival_us = first_arrival + Get<std::int32_t>(row + 8);
    records::Sample& v = s.values;
    std::int32_t* fields[] = {&v.gyro_x,  &v.gyro_y,  &v.gyro_z, &v.accel_x,
                              &v.accel_y, &v.accel_z, &v.temp};
    // The values follow the row's three offsets: gyro_x at byte 12, temp at 36, and the row ends
    // at 40.
    for (std::size_t f = 0; f < 7; ++f) *fields[f] = Get<std::int32_t>(row + 12 + 4 * f);
    // Holds rows to the encoder's rule: row 0 must have offset 0, and each later number must
    // exceed the one before. One bad row discards the whole batch, not just the rest of it.
    if (i == 0 ? s.number != first_number : s.number <= batch.samples.back().number) {
      Fail(error, "a batch's rows out of number order at row " + std::to_string(i));
      return std::nullopt;
    }
    batch.samples.push_back(s);
  }
  return batch;
}

}  // namespace gyrovane::fleet
