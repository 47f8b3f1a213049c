// What the Linux programs that start children with posix_spawn share (helper_process.cpp, tool_run.cpp): owned
// descriptors, the spawn attributes of a child with default signal handling, and the system's error text.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "os/error.hpp"

namespace ervo::os::spawn_parts {

// Descriptors made for a child are moved at least this high, so that none of them is one of the numbers the child's
// descriptors are moved to.
inline constexpr int kFirstFreeDescriptor = 10;

inline std::string os_message(int code) {
  std::string message = std::system_category().message(code);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  message.append(" (os error ").append(std::to_string(code)).append(")");
  return message;
}

inline void close_descriptor(int& descriptor) {
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

// A descriptor closed when it goes out of scope, unless released.
class OwnedDescriptor {
 public:
  OwnedDescriptor() = default;
  explicit OwnedDescriptor(int descriptor) : descriptor_(descriptor) {}
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() { close_descriptor(descriptor_); }
  int get() const { return descriptor_; }
  int release() { return std::exchange(descriptor_, -1); }
  void close() { close_descriptor(descriptor_); }
  void reset(int descriptor) {
    close_descriptor(descriptor_);
    descriptor_ = descriptor;
  }

  // Moves the descriptor to kFirstFreeDescriptor or above, close-on-exec.
  Status move_high() {
    const int moved = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, kFirstFreeDescriptor);
    if (moved < 0) return fail(os_message(errno));
    close_descriptor(descriptor_);
    descriptor_ = moved;
    return {};
  }

 private:
  int descriptor_ = -1;
};

// The spawn attributes and file actions, destroyed with the object. The child gets default signal handling and
// nothing blocked, as for any program the shell starts.
struct SpawnSetup {
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
    sigset_t all_signals;
    sigset_t no_signals;
    ::sigfillset(&all_signals);
    ::sigemptyset(&no_signals);
    ::posix_spawnattr_setsigdefault(&attributes, &all_signals);
    ::posix_spawnattr_setsigmask(&attributes, &no_signals);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace ervo::os::spawn_parts
