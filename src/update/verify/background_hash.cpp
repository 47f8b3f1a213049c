/*
 * Hashes a byte stream on a helper thread while the caller goes on delivering data. `update` fills
 * a block, `submit_current_block` queues it, and `hash_blocks` hashes the queue in order and hands
 * emptied blocks back for reuse. The queues and the closing flag are shared under `mutex_`; the
 * hash state has no lock, because the caller touches it only after the helper was joined or when
 * hashing inline. `finish` comes after the last `update`.
 */
#include "update/verify/background_hash.hpp"

#include <sodium.h>

#include <algorithm>

namespace ervo::update {

struct BackgroundHash::State {
  HashAlgorithm algorithm;
  crypto_generichash_state blake2b;
  crypto_hash_sha512_state sha512;
};

BackgroundHash::BackgroundHash(HashAlgorithm algorithm) : state_(std::make_unique<State>()) {
  state_->algorithm = algorithm;
  if (algorithm == HashAlgorithm::kSha512) {
    crypto_hash_sha512_init(&state_->sha512);
  } else {
    // The output length set here, 64 bytes, has to equal the digest size passed in `finish`.
    crypto_generichash_init(&state_->blake2b, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
  try {
    helper_ = std::thread([this] { hash_blocks(); });
    current_.reserve(kBlockBytes);
  } catch (const std::exception&) {
    // Reached when the thread cannot start or the first block cannot be allocated; `update` then
    // hashes on the calling thread. A helper that did start sleeps on an empty queue until it is
    // stopped.
    inline_hashing_ = true;
  }
}

BackgroundHash::~BackgroundHash() {
  stop_helper();
  // Wiped only after the join, since the helper may still be writing to the state before it.
  sodium_memzero(state_.get(), sizeof(State));
}

void BackgroundHash::hash(std::span<const std::uint8_t> bytes) {
  if (state_->algorithm == HashAlgorithm::kSha512) {
    crypto_hash_sha512_update(&state_->sha512, bytes.data(), bytes.size());
  } else {
    crypto_generichash_update(&state_->blake2b, bytes.data(), bytes.size());
  }
}

void BackgroundHash::update(std::span<const std::uint8_t> bytes) {
  if (inline_hashing_) {
    hash(bytes);
    return;
  }
  while (!bytes.empty()) {
    const std::size_t room = kBlockBytes - current_.size();
    // Input may span blocks: with room for 10 bytes and 25 given, 10 complete this block and 15 go
    // on to the next.
    const std::size_t taken = std::min(room, bytes.size());
    current_.insert(current_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    bytes = bytes.subspan(taken);
    if (current_.size() == kBlockBytes) submit_current_block();
  }
}

void BackgroundHash::submit_current_block() {
  std::unique_lock lock(mutex_);
  full_.push_back(std::move(current_));
  changed_.notify_all();
  // A fresh block: a reused one, a new one while the queue is below its bound, or wait for the helper.
  changed_.wait(lock, [this] { return !free_.empty() || blocks_made_ < kQueuedBlocks; });
  if (!free_.empty()) {
    current_ = std::move(free_.back());
    free_.pop_back();
  } else {
    ++blocks_made_;
    current_ = {};
    current_.reserve(kBlockBytes);
  }
}

void BackgroundHash::hash_blocks() {
  while (true) {
    std::vector<std::uint8_t> block;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !full_.empty() || closing_; });
      // Tested after the wait so that closing does not drop queued blocks: the helper leaves only
      // once the queue is empty.
      if (full_.empty()) return;  // closing and nothing left
      block = std::move(full_.front());
      full_.pop_front();
    }
    // Runs without the lock, so the caller can queue further blocks meanwhile.
    hash(block);
    // Clearing keeps the capacity, so a reused block needs no new allocation.
    block.clear();
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(block));
    changed_.notify_all();
  }
}

void BackgroundHash::stop_helper() {
  // True when the thread never started or was already joined, which lets the destructor run after
  // `finish`.
  if (!helper_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  helper_.join();
}

std::array<std::uint8_t, 64> BackgroundHash::finish() {
  stop_helper();  // every submitted block has been hashed once the helper is gone
  // The last, partly filled block was never queued; it is empty when hashing was inline.
  hash(current_);
  current_.clear();
  std::array<std::uint8_t, 64> digest{};
  if (state_->algorithm == HashAlgorithm::kSha512) {
    crypto_hash_sha512_final(&state_->sha512, digest.data());
  } else {
    crypto_generichash_final(&state_->blake2b, digest.data(), digest.size());
  }
  return digest;
}

}  // namespace ervo::update
