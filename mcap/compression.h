// The compressions a chunk's records may have, through Debian's zstd and LZ4 libraries: whole
// zstd frames and LZ4 frames, as the format names them "zstd" and "lz4".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gyrovane::mcap {

enum class Compression { None, Zstd, Lz4 };

// The name a Chunk record carries: "", "zstd", "lz4".
std::string_view CompressionName(Compression c);
// The compression a Chunk record names, or nullopt for one this library cannot read.
std::optional<Compression> CompressionNamed(std::string_view name);

// Reused state, so that compressing chunk after chunk allocates nothing once the buffers have
// grown to a chunk's size.
class Compressor {
 public:
  // `zstd_level` 1 is the fastest of the ordinary levels and already shrinks the sensor's JSON
  // messages about tenfold.
  explicit Compressor(Compression c, int zstd_level = 1);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  Compression compression() const { return compression_; }
  // Compresses `in` into `out` (replacing what it held); false if the library failed.
  bool Compress(std::string_view in, std::string& out);

 private:
  Compression compression_;
  int zstd_level_;
  void* zstd_ = nullptr;  // ZSTD_CCtx
  void* lz4_ = nullptr;   // LZ4F_cctx
};

// Decompresses `in` into `out` (replacing what it held), which must come to exactly
// `uncompressed_size` bytes. False for a damaged or short input, or a size that disagrees.
bool Decompress(Compression c, std::string_view in, std::uint64_t uncompressed_size,
                std::string& out);

}  // namespace gyrovane::mcap
