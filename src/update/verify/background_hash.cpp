#include "update/verify/background_hash.hpp"

#include <sodium.h>

#include <algorithm>

namespace ervo::update {

struct BackgroundBlake2b::State {
  crypto_generichash_state hash;
};

BackgroundBlake2b::BackgroundBlake2b() : state_(std::make_unique<State>()) {
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  try {
    helper_ = std::thread([this] { hash_blocks(); });
    current_.reserve(kBlockBytes);
  } catch (const std::exception&) {
    inline_hashing_ = true;
  }
}

BackgroundBlake2b::~BackgroundBlake2b() {
  stop_helper();
  sodium_memzero(state_.get(), sizeof(State));
}

void BackgroundBlake2b::update(std::span<const std::uint8_t> bytes) {
  if (inline_hashing_) {
    crypto_generichash_update(&state_->hash, bytes.data(), bytes.size());
    return;
  }
  while (!bytes.empty()) {
    const std::size_t room = kBlockBytes - current_.size();
    const std::size_t taken = std::min(room, bytes.size());
    current_.insert(current_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    bytes = bytes.subspan(taken);
    if (current_.size() == kBlockBytes) submit_current_block();
  }
}

void BackgroundBlake2b::submit_current_block() {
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

void BackgroundBlake2b::hash_blocks() {
  while (true) {
    std::vector<std::uint8_t> block;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !full_.empty() || closing_; });
      if (full_.empty()) return;  // closing and nothing left
      block = std::move(full_.front());
      full_.pop_front();
    }
    crypto_generichash_update(&state_->hash, block.data(), block.size());
    block.clear();
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(block));
    changed_.notify_all();
  }
}

void BackgroundBlake2b::stop_helper() {
  if (!helper_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  helper_.join();
}

std::array<std::uint8_t, 64> BackgroundBlake2b::finish() {
  stop_helper();  // every submitted block has been hashed once the helper is gone
  crypto_generichash_update(&state_->hash, current_.data(), current_.size());
  current_.clear();
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

}  // namespace ervo::update
