// Making a patch: libzstd's compressor at level 19 with the base as its reference prefix, in one call. Its own
// library (ervo_update_delta_make), which only the release tool links: the shell carries the decoder alone.
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <string>

#include "update/delta/delta_patch.hpp"

namespace ervo::update {
namespace {

constexpr int kLevel = 19;
constexpr int kWindowLogMin = 10;  // the format's smallest window
// Matches this far back or further are found by the long-distance matcher: the level's own search reaches about
// 2^23 bytes, and the start of a large base lies further back than that from the target's end.
constexpr int kLongDistanceFromLog = 23;

struct CCtxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using EncoderContext = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

Status set(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) {
  const std::size_t result = ZSTD_CCtx_setParameter(context, parameter, value);
  if (ZSTD_isError(result) != 0) return fail(std::string("cannot make the patch: ") + ZSTD_getErrorName(result));
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> make_delta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target) {
  if (base.size() > kMaxDeltaBaseBytes) {
    return fail("the base of " + std::to_string(base.size()) + " bytes is larger than " +
                std::to_string(kMaxDeltaBaseBytes / (1024 * 1024)) + " MiB");
  }
  // A window that reaches from the target's end back to the base's start, so that every part of the base can be
  // matched from every part of the target, within the largest window the shell's decoder accepts.
  const std::uint64_t reach = std::uint64_t{base.size()} + target.size();
  const int window_log = std::clamp(static_cast<int>(std::bit_width(reach > 0 ? reach - 1 : 0)), kWindowLogMin,
                                    static_cast<int>(std::bit_width(kMaxDeltaBaseBytes - 1)));

  EncoderContext context(ZSTD_createCCtx());
  if (!context) return fail("cannot make the patch: out of memory");
  for (auto [parameter, value] :
       {std::pair{ZSTD_c_compressionLevel, kLevel}, std::pair{ZSTD_c_windowLog, window_log},
        std::pair{ZSTD_c_enableLongDistanceMatching, window_log > kLongDistanceFromLog ? 1 : 0},
        std::pair{ZSTD_c_contentSizeFlag, 1}, std::pair{ZSTD_c_checksumFlag, 1}, std::pair{ZSTD_c_dictIDFlag, 0}}) {
    if (auto done = set(context.get(), parameter, value); !done) return std::unexpected(done.error());
  }
  if (const std::size_t result = ZSTD_CCtx_refPrefix(context.get(), base.data(), base.size());
      ZSTD_isError(result) != 0) {
    return fail(std::string("cannot make the patch: ") + ZSTD_getErrorName(result));
  }
  std::vector<std::uint8_t> patch(ZSTD_compressBound(target.size()));
  const std::size_t length = ZSTD_compress2(context.get(), patch.data(), patch.size(), target.data(), target.size());
  if (ZSTD_isError(length) != 0) return fail(std::string("cannot make the patch: ") + ZSTD_getErrorName(length));
  patch.resize(length);
  return patch;
}

}  // namespace ervo::update
