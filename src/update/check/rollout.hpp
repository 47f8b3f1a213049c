// Staged rollouts: a release offered to a share of the installations, told by a number each installation draws once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "os/error.hpp"

namespace ervo::update {

// The manifest's `rollout` → `percent` when it is absent: every installation.
inline constexpr int kFullRollout = 100;

// The installation's own number, 0 to 99 (installation_rollout_number() for the real one).
using RolloutNumberSource = std::function<Result<int>()>;

// Whether a release rolled out to `percent` (0 to 100) is offered to this installation: always at 100 or more,
// never at 0 or less, and otherwise when the installation's number is below `percent`. The number is asked for
// only in the last case. Errors: the number source's. Any thread.
Result<bool> offered_by_rollout(int percent, const RolloutNumberSource& number);

// The file in the shell's data folder that keeps the number: its decimal digits and a line feed ("42\n").
inline constexpr std::string_view kRolloutNumberFileName = "rollout-number";

// Fills its argument from a random source (os::fill_random for the real one).
using RandomFill = std::function<Status(std::span<std::uint8_t>)>;

// This installation's rollout number, kept in `folder`/rollout-number: read when the file holds one, else drawn
// uniformly from 0 to 99 with `random` and written there atomically (the folder made, user-only, when missing). A
// file of the user's own that holds anything else (empty, too long, not a decimal number from 0 to 99) is replaced
// by a fresh number; anything in its place that is not the user's own plain file (a link, a folder, another user's
// file) is left as it is and fails, as does a folder that cannot be written. Errors start "cannot keep this
// installation's rollout number: ". Update worker.
Result<int> installation_rollout_number(const std::filesystem::path& folder, const RandomFill& random);

}  // namespace ervo::update
