// The free space an update leaves on the file system it writes to: the margin grows with what the update writes,
// so that a small update fits where little is free and a large one still leaves the system room to work.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "os/error.hpp"

namespace ervo::update {

inline constexpr std::uint64_t kMebibyte = 1024ULL * 1024;
inline constexpr std::uint64_t kSmallestFreeSpaceMargin = 4 * kMebibyte;
inline constexpr std::uint64_t kLargestFreeSpaceMargin = 64 * kMebibyte;
// How much an update writes between two looks at the free space.
inline constexpr std::uint64_t kFreeSpaceCheckInterval = 4 * kMebibyte;

// The margin of an update that writes `update_bytes` in all (the artifact, and what its archive holds): 4 MiB and
// one eighth of what it writes, at most 64 MiB. Any thread.
constexpr std::uint64_t free_space_margin(std::uint64_t update_bytes) {
  return std::min(kLargestFreeSpaceMargin, kSmallestFreeSpaceMargin + (update_bytes / 8));
}

// Whether `needed` more bytes fit into `free` bytes with the margin of an update that writes `update_bytes` in all.
constexpr bool fits_with_margin(std::uint64_t free, std::uint64_t needed, std::uint64_t update_bytes) {
  const std::uint64_t margin = free_space_margin(update_bytes);
  return free >= margin && free - margin >= needed;
}

// The free space of the file system an update writes to (os::free_bytes of its folder).
using FreeBytes = std::function<Result<std::uint64_t>()>;

// "<n> MiB", rounded down. Any thread.
inline std::string mebibytes(std::uint64_t bytes) { return std::to_string(bytes / kMebibyte) + " MiB"; }

// Looks at the free space of the folder an update writes to after every kFreeSpaceCheckInterval written, and stops
// `activity` ("the download", "the extraction") with "<activity> stopped: the free space fell under <margin> in
// <folder>: <n> bytes written" when it falls under the margin. Without `free_bytes` it checks nothing. On the thread
// that writes.
class FreeSpaceWatch {
 public:
  FreeSpaceWatch(FreeBytes free_bytes, std::filesystem::path folder, std::string_view activity)
      : free_bytes_(std::move(free_bytes)), folder_(std::move(folder)), activity_(activity) {}

  // `written`: what the activity has written in all so far; `margin`: the free space it must leave.
  Status written(std::uint64_t written, std::uint64_t margin);

 private:
  FreeBytes free_bytes_;
  std::filesystem::path folder_;
  std::string activity_;
  std::uint64_t last_check_ = 0;
};

}  // namespace ervo::update
