#include "update/check/rollout.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "os/files.hpp"

namespace ervo::update {
namespace {

constexpr int kRolloutNumbers = 100;
// "99\n" is the longest text the file holds; anything longer is not ours.
constexpr std::size_t kMaxFileBytes = 3;

std::unexpected<Error> cannot_keep(const std::string& reason) {
  return fail("cannot keep this installation's rollout number: " + reason);
}

// The number the file's text holds, written exactly as draw_and_write() writes it (no sign, no leading zero, no
// space, one line feed); nothing for any other text.
std::optional<int> parse_number_file(std::string_view text) {
  if (text.size() < 2 || text.size() > kMaxFileBytes || text.back() != '\n') return std::nullopt;
  const std::string_view digits = text.substr(0, text.size() - 1);
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  int value = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value < 0 || value >= kRolloutNumbers) {
    return std::nullopt;
  }
  return value;
}

// A uniform draw from 0 to 99: bytes of 200 and above are thrown away, so that no number is likelier than another.
Result<int> draw_number(const RandomFill& random) {
  constexpr std::size_t kBatches = 8;
  for (std::size_t batch = 0; batch < kBatches; ++batch) {
    std::array<std::uint8_t, 16> bytes{};
    if (auto filled = random(bytes); !filled) return std::unexpected(filled.error());
    for (const std::uint8_t byte : bytes) {
      if (byte < 2 * kRolloutNumbers) return byte % kRolloutNumbers;
    }
  }
  // 128 bytes all above 199 come from a broken generator, not from chance.
  return fail("the random generator gave no usable byte");
}

}  // namespace

Result<bool> offered_by_rollout(int percent, const RolloutNumberSource& number) {
  if (percent >= kFullRollout) return true;
  if (percent <= 0) return false;
  if (!number) return cannot_keep("no data folder is known");
  auto value = number();
  if (!value) return std::unexpected(value.error());
  return *value < percent;
}

Result<int> installation_rollout_number(const std::filesystem::path& folder, const RandomFill& random) {
  if (auto made = os::create_private_directories(folder); !made) {
    return cannot_keep("cannot make the folder " + folder.string() + ": " + made.error().message);
  }
  const std::filesystem::path path = folder / kRolloutNumberFileName;
  auto existing = os::read_own_small_file(path, kMaxFileBytes);
  if (!existing) return cannot_keep(existing.error().message);
  if (*existing) {
    if (auto kept = parse_number_file(**existing)) return *kept;
  }
  auto drawn = draw_number(random);
  if (!drawn) return cannot_keep(drawn.error().message);
  if (auto written = os::replace_file_atomically(path, std::to_string(*drawn) + "\n"); !written) {
    return cannot_keep("cannot write " + path.string() + ": " + written.error().message);
  }
  return *drawn;
}

}  // namespace ervo::update
