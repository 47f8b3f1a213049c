// Applying a patch: libzstd's streaming decoder with the base as its reference prefix, the patch read from its file a
// piece at a time and the rebuilt artifact handed on a piece at a time.
//
// The frame's header is read and checked first (a zstd frame, no dictionary, its length and checksum recorded, a
// window kMaxDeltaBaseBytes allows, a length max_output allows), so that a hostile patch is refused before the
// decoder allocates anything; the decoder's own window limit stays as the second bound.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: the frame's window, length and flags before decoding
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <string>

#include "update/delta/delta_patch.hpp"

namespace ervo::update {
namespace {

constexpr std::size_t kPatchPiece = std::size_t{1} << 20;
// The largest window a patch may ask for: kMaxDeltaBaseBytes rounded up to a power of two.
constexpr int kWindowLogMax = static_cast<int>(std::bit_width(kMaxDeltaBaseBytes - 1));
static_assert((std::uint64_t{1} << kWindowLogMax) >= kMaxDeltaBaseBytes);

struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using DecoderContext = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

std::string mebibytes(std::uint64_t bytes) {
  return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB" : std::to_string(bytes) + " bytes";
}

Status zstd_status(std::size_t code, std::string_view step) {
  if (ZSTD_isError(code) == 0) return {};
  return fail(std::string(step) + ": " + ZSTD_getErrorName(code));
}

// Reads the patch file's bytes from `offset` into `into`, at most up to `patch_length`; fails when the file ends
// sooner.
Result<std::size_t> read_piece(const os::NewFile& patch, std::uint64_t offset, std::uint64_t patch_length,
                               std::span<std::uint8_t> into) {
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), patch_length - offset));
  auto got = patch.read_at(offset, into.first(wanted));
  if (!got) return fail("cannot read the patch: " + got.error().message);
  if (*got == 0) return fail("the patch file is shorter than it was");
  return *got;
}

// Checks the frame header at the start of `head` (the patch's first bytes, all of it when shorter).
Status check_frame_header(std::span<const std::uint8_t> head, std::uint64_t max_output) {
  ZSTD_frameHeader header{};
  const std::size_t result = ZSTD_getFrameHeader(&header, head.data(), head.size());
  if (ZSTD_isError(result) != 0 || result != 0 || header.frameType != ZSTD_frame) {
    return fail("the patch is not a zstd frame");
  }
  if (header.dictID != 0) return fail("the patch was made against a dictionary, not a base");
  if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || header.checksumFlag == 0) {
    return fail("the patch does not record the rebuilt artifact's length and checksum");
  }
  if (header.windowSize > (std::uint64_t{1} << kWindowLogMax)) {
    return fail("the patch's window of " + std::to_string(header.windowSize) + " bytes is larger than " +
                mebibytes(std::uint64_t{1} << kWindowLogMax));
  }
  if (header.frameContentSize > max_output) {
    return fail("the rebuilt artifact of " + std::to_string(header.frameContentSize) + " bytes would be larger than " +
                std::to_string(max_output) + " bytes");
  }
  return {};
}

}  // namespace

Result<std::uint64_t> apply_delta(std::span<const std::uint8_t> base, const os::NewFile& patch,
                                  std::uint64_t patch_length, std::uint64_t max_output, const RebuiltBytes& out) {
  if (base.size() > kMaxDeltaBaseBytes) {
    return fail("the patch's base of " + std::to_string(base.size()) + " bytes is larger than " +
                mebibytes(kMaxDeltaBaseBytes));
  }
  std::vector<std::uint8_t> input(kPatchPiece);
  std::size_t input_size = 0;
  if (patch_length > 0) {
    auto got = read_piece(patch, 0, patch_length, input);
    if (!got) return std::unexpected(got.error());
    input_size = *got;
  }
  // The header is at most ZSTD_FRAMEHEADERSIZE_MAX bytes, far below one piece; a shorter patch is checked whole.
  if (auto header = check_frame_header(std::span(input).first(input_size), max_output); !header) {
    return std::unexpected(header.error());
  }

  DecoderContext context(ZSTD_createDCtx());
  if (!context) return fail("cannot apply the patch: out of memory");
  if (auto set = zstd_status(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kWindowLogMax),
                             "cannot apply the patch");
      !set) {
    return std::unexpected(set.error());
  }
  if (auto prefix = zstd_status(ZSTD_DCtx_refPrefix(context.get(), base.data(), base.size()), "cannot apply the patch");
      !prefix) {
    return std::unexpected(prefix.error());
  }

  std::vector<std::uint8_t> output(ZSTD_DStreamOutSize());
  std::uint64_t read = input_size;
  std::uint64_t written = 0;
  ZSTD_inBuffer in{input.data(), input_size, 0};
  for (;;) {
    ZSTD_outBuffer piece{output.data(), output.size(), 0};
    const std::size_t left = ZSTD_decompressStream(context.get(), &piece, &in);
    if (auto decoded = zstd_status(left, "the patch does not rebuild an artifact from this base"); !decoded) {
      return std::unexpected(decoded.error());
    }
    if (piece.pos > max_output - written) {
      return fail("the rebuilt artifact would be larger than " + std::to_string(max_output) + " bytes");
    }
    written += piece.pos;
    if (piece.pos > 0) {
      if (auto taken = out(std::span<const std::uint8_t>(output.data(), piece.pos)); !taken) {
        return std::unexpected(taken.error());
      }
    }
    if (left == 0) {
      // The frame is complete (the decoder holds back its last byte until all of its output was given).
      if (in.pos < in.size || read < patch_length) return fail("the patch has bytes after its frame");
      return written;
    }
    if (in.pos == in.size && piece.pos < piece.size) {
      if (read == patch_length) return fail("the patch ends inside its frame");
      auto got = read_piece(patch, read, patch_length, input);
      if (!got) return std::unexpected(got.error());
      read += *got;
      in = ZSTD_inBuffer{input.data(), *got, 0};
    }
  }
}

}  // namespace ervo::update
