// A 64-byte hash (BLAKE2b-512 or SHA-512) of a byte stream, computed on a helper thread while the stream is still
// arriving.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace ervo::update {

// The producer (the update worker, inside the download) copies the bytes into blocks of a small bounded queue; a
// helper thread started by the constructor hashes the blocks. The copy keeps the hash independent of the download
// buffer, which may move while it grows. When the helper falls behind, update() waits for a free block, so at most
// kQueuedBlocks × kBlockBytes are held. When no thread can be started the bytes are hashed in update() instead.
// update() and finish() are called from one thread.
enum class HashAlgorithm {
  kBlake2b512,
  kSha512,
};

class BackgroundHash {
 public:
  static constexpr std::size_t kBlockBytes = 1 << 20;
  static constexpr std::size_t kQueuedBlocks = 8;

  explicit BackgroundHash(HashAlgorithm algorithm = HashAlgorithm::kBlake2b512);
  ~BackgroundHash();
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // Hashes what is left, stops the helper and returns the 64-byte digest. Call once.
  std::array<std::uint8_t, 64> finish();

 private:
  void hash_blocks();
  void hash(std::span<const std::uint8_t> bytes);
  void submit_current_block();
  void stop_helper();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> full_;   // waiting to be hashed, in order
  std::vector<std::vector<std::uint8_t>> free_;  // emptied blocks for reuse
  std::size_t blocks_made_ = 0;
  bool closing_ = false;

  std::vector<std::uint8_t> current_;  // producer's block being filled
  struct State;
  std::unique_ptr<State> state_;  // the hash state, touched only by the helper until it has stopped
  bool inline_hashing_ = false;   // no helper thread could be started: update() hashes directly
  std::thread helper_;
};

}  // namespace ervo::update
