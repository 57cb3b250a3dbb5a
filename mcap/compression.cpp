/*
 * Compresses and decompresses whole chunks and maps compressions to the names that records carry.
 * Compressor keeps one library context for its lifetime, grows the output to the worst case,
 * compresses into it and trims it to the real length. Decompress keeps no state: it sizes the
 * output to the expected length and accepts only a result that fills it exactly.
 */
#include "mcap/compression.h"

#include <lz4frame.h>
#include <zstd.h>

namespace gyrovane::mcap {

std::string_view CompressionName(Compression c) {
  switch (c) {
    case Compression::Zstd:
      return "zstd";
    case Compression::Lz4:
      return "lz4";
    case Compression::None:
      break;
  }
  return "";
}

std::optional<Compression> CompressionNamed(std::string_view name) {
  if (name.empty()) return Compression::None;
  if (name == "zstd") return Compression::Zstd;
  if (name == "lz4") return Compression::Lz4;
  // Kept apart from None, so that an unknown name is not taken for uncompressed data.
  return std::nullopt;
}

namespace {

ZSTD_CCtx* Zstd(void* p) {
  return static_cast<ZSTD_CCtx*>(p);
}
LZ4F_cctx* Lz4(void* p) {
  return static_cast<LZ4F_cctx*>(p);
}

LZ4F_preferences_t Lz4Preferences(std::size_t content_size) {
  LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
  prefs.frameInfo.blockSizeID = LZ4F_max1MB;
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  // Goes into the frame header; LZ4 takes 0 as unknown, so an empty input declares no size.
  prefs.frameInfo.contentSize = content_size;
  return prefs;
}

}  // namespace

// A context that cannot be created stays null, and Compress then returns false.
Compressor::Compressor(Compression c, int zstd_level) : compression_(c), zstd_level_(zstd_level) {
  if (c == Compression::Zstd) zstd_ = ZSTD_createCCtx();
  if (c == Compression::Lz4) {
    LZ4F_cctx* ctx = nullptr;
    if (!LZ4F_isError(LZ4F_createCompressionContext(&ctx, LZ4F_VERSION))) lz4_ = ctx;
  }
}

Compressor::~Compressor() {
  // Both libraries accept null here, so the context that was not created needs no test.
  ZSTD_freeCCtx(Zstd(zstd_));
  LZ4F_freeCompressionContext(Lz4(lz4_));
}

// After false, `out` may hold a partial result at its worst-case length, so its content must not
// be used.
bool Compressor::Compress(std::string_view in, std::string& out) {
  switch (compression_) {
    case Compression::None:
      out.assign(in);
      return true;
    case Compression::Zstd: {
      if (zstd_ == nullptr) return false;
      // The bound leaves room for incompressible input. Shrinking the string afterwards keeps its
      // capacity for the next chunk.
      out.resize(ZSTD_compressBound(in.size()));
      const std::size_t n =
          ZSTD_compressCCtx(Zstd(zstd_), out.data(), out.size(), in.data(), in.size(), zstd_level_);
      if (ZSTD_isError(n)) return false;
      out.resize(n);
      return true;
    }
    case Compression::Lz4: {
      if (lz4_ == nullptr) return false;
      const LZ4F_preferences_t prefs = Lz4Preferences(in.size());
      // LZ4's bound leaves out the frame header, so the header's maximum is added.
      out.resize(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(in.size(), &prefs));
      std::size_t at = LZ4F_compressBegin(Lz4(lz4_), out.data(), out.size(), &prefs);
      if (LZ4F_isError(at)) return false;
      LZ4F_compressOptions_t options{};
      // Promises that `in` stays in place until the frame is ended, which spares the library a
      // copy of it.
      options.stableSrc = 1;
      const std::size_t body = LZ4F_compressUpdate(Lz4(lz4_), out.data() + at, out.size() - at,
                                                   in.data(), in.size(), &options);
      if (LZ4F_isError(body)) return false;
      at += body;
      const std::size_t end =
          LZ4F_compressEnd(Lz4(lz4_), out.data() + at, out.size() - at, &options);
      if (LZ4F_isError(end)) return false;
      out.resize(at + end);
      return true;
    }
  }
  return false;
}

bool Decompress(Compression c, std::string_view in, std::uint64_t uncompressed_size,
                std::string& out) {
  out.resize(static_cast<std::size_t>(uncompressed_size));
  switch (c) {
    case Compression::None:
      if (in.size() != uncompressed_size) return false;
      out.assign(in);
      return true;
    case Compression::Zstd: {
      const std::size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
      // A frame that decodes cleanly to fewer bytes than expected is refused too.
      return !ZSTD_isError(n) && n == out.size();
    }
    case Compression::Lz4: {
      LZ4F_dctx* ctx = nullptr;
      if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) return false;
      // The hint starts nonzero so that an empty input, which never enters the loop, is refused.
      std::size_t read = 0, written = 0, hint = 1;
      bool ok = true;
      // Frame after frame until the input is used up; the output must fill exactly.
      while (ok && read < in.size()) {
        // Both sizes go in as the room available and come back as the bytes consumed and produced.
        std::size_t src = in.size() - read;
        std::size_t dst = out.size() - written;
        hint = LZ4F_decompress(ctx, out.data() + written, &dst, in.data() + read, &src, nullptr);
        // A step that moves nothing would repeat forever, for example when the output is full and
        // data remains.
        if (LZ4F_isError(hint) || (src == 0 && dst == 0)) ok = false;
        read += src;
        written += dst;
      }
      LZ4F_freeDecompressionContext(ctx);
      // A hint of 0: the last frame ended where the input did.
      return ok && hint == 0 && written == out.size();
    }
  }
  return false;
}

}  // namespace gyrovane::mcap
