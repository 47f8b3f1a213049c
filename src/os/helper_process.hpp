// A helper program that the shell starts for work it keeps out of its own process (the update check, with the
// libraries only it needs), and the private two-way channel between the two. Linux only: on Windows that work is
// linked into the shell.
//
// The helper gets the shell's standard input and output, and a private channel as descriptor 3. Its standard error
// starts as a pipe back to the shell, so that whatever the dynamic loader says before the helper's main() (a missing
// library, say) reaches the shell as a message instead of as a stray line; the helper's adopt_helper_channel() then
// gives it the shell's standard error, which programs it starts inherit. The helper ends when the thread that
// started it ends, and so when the shell does.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.hpp"

namespace ervo::os {

// One end of the channel: a stream of bytes both ways. Closed with the object. One thread at a time.
class HelperChannel {
 public:
  HelperChannel() = default;
  explicit HelperChannel(int descriptor) : descriptor_(descriptor) {}
  HelperChannel(HelperChannel&& other) noexcept;
  HelperChannel& operator=(HelperChannel&& other) noexcept;
  HelperChannel(const HelperChannel&) = delete;
  HelperChannel& operator=(const HelperChannel&) = delete;
  ~HelperChannel();

  // Writes all of `bytes`; fails with the system's message when the other end is gone.
  Status write_all(std::string_view bytes);
  // Tells the other end that nothing more will be sent.
  void close_sending();
  // Reads at least one byte into `into`; 0 when the other end closed the channel or ended.
  Result<std::size_t> read_some(std::span<char> into);

  int descriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
};

// A started helper. The destructor kills a helper that is still running and waits for it.
class HelperProcess {
 public:
  // Starts `program` (an absolute path) with `arguments` after the program name and the shell's environment.
  // Fails with "<program>: <system message> (os error N)" when it cannot be executed. Any thread; the helper ends
  // when the calling thread does.
  static Result<HelperProcess> start(const std::filesystem::path& program, std::span<const std::string> arguments);

  HelperProcess(HelperProcess&& other) noexcept;
  HelperProcess& operator=(HelperProcess&&) = delete;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess();

  HelperChannel& channel() { return channel_; }

  // Reads at least one byte from the channel into `into`, 0 when the helper closed it or ended. While it waits, it
  // also takes what the helper writes on its early standard error (so that the helper never blocks on it), keeping
  // the first 4 KiB and no longer reading after them.
  Result<std::size_t> read_channel(std::span<char> into);

  // What the helper wrote to its standard error before it adopted the channel (up to 4 KiB; nothing when it started
  // normally), as far as it can be read now. Never blocks.
  std::string early_errors();

  // Waits for the helper to end, at most `grace` before it is killed, and describes how: "exit status N" or
  // "signal N".
  std::string wait_for_end(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // The helper's process id (for measurements); -1 once it was waited for.
  long pid() const { return pid_; }

 private:
  HelperProcess(long pid, HelperChannel channel, int early_errors)
      : pid_(pid), channel_(std::move(channel)), early_errors_(early_errors) {}

  // Reads what the early-error pipe holds now; `block` waits for it to have something or to end.
  void take_early_errors(bool block);

  long pid_ = -1;  // a process id
  HelperChannel channel_;
  int early_errors_ = -1;
  std::string early_text_;
};

// In the helper, first thing in main(): checks that it was started by HelperProcess::start (the first argument is
// the parent's process id, which is then removed from `arguments`), takes the shell's standard error, and arranges
// to end with the thread that started it. Fails with "not started by the shell" otherwise.
Result<HelperChannel> adopt_helper_channel(std::vector<std::string>& arguments);

}  // namespace ervo::os
