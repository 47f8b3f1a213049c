/*
 * Makes a delta patch between two artifacts and puts it at its final name only after a trial
 * rebuild. write_delta loads both artifacts into memory, has update::make_delta compute the patch,
 * and stores it through TemporaryPatch. The still open file then goes to check_rebuilds, which
 * applies the patch to the old bytes and compares the outcome with the new ones. Closing and
 * renaming come last, so an early return at any step leaves the cleanup to TemporaryPatch's
 * destructor.
 */
#include "release/delta_file.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "os/files.hpp"
#include "release/files.hpp"
#include "update/delta/delta_patch.hpp"

namespace ervo::release {
namespace {

namespace fs = std::filesystem;

// The steady clock does not jump when the system time is adjusted, so the reported durations
// cannot turn negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A new file beside `output`, removed when destroyed unless it was renamed to `output`.
class TemporaryPatch {
 public:
  // Only chooses the name; nothing exists on disk until create(). Six random bytes give 12 hex
  // digits, and the array's 13th char holds the terminator, so `a.patch` becomes `a.patch.tmp-`
  // plus 12 digits in the same directory.
  explicit TemporaryPatch(const fs::path& output) {
    unsigned char random[6];
    randombytes_buf(random, sizeof random);
    char hex[2 * sizeof random + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    path_ = output;
    path_ += ".tmp-";
    path_ += hex;
  }
  // A copy would share path_ and made_, and the first destructor to run would delete the file
  // under the other.
  TemporaryPatch(const TemporaryPatch&) = delete;
  TemporaryPatch& operator=(const TemporaryPatch&) = delete;
  ~TemporaryPatch() {
    if (made_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }

  Result<os::NewFile> create() {
    auto file = os::NewFile::create(path_);
    if (!file) return fail("cannot create " + path_.string() + ": " + file.error().message);
    // Set only after creation succeeds, so a failed create() never makes the destructor delete an
    // entry this object did not make.
    made_ = true;
    return file;
  }

  Status rename_to(const fs::path& output) {
    std::error_code error;
    // The mode (0644) is set before the rename, so the patch never appears under its final name
    // with other permissions.
    fs::permissions(
        path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, error);
    if (!error) fs::rename(path_, output, error);
    if (error) return fail("cannot write " + output.string() + ": " + error.message());
    // The temporary name is gone after the rename, so the destructor has nothing left to remove.
    made_ = false;
    return {};
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool made_ = false;
};

Result<std::vector<std::uint8_t>> read_base(const fs::path& from) {
  if (auto fits = check_artifact_size(from); !fits) return std::unexpected(fits.error());
  std::error_code error;
  const std::uintmax_t size = fs::file_size(from, error);
  if (error) return fail("cannot read " + from.string() + ": " + error.message());
  // Tested before the bytes are loaded; a base of exactly the limit is still accepted.
  if (size > update::kMaxDeltaBaseBytes) {
    return fail(from.string() + " is " + std::to_string(size) + " bytes long, larger than the " +
                std::to_string(update::kMaxDeltaBaseBytes / (1024 * 1024)) +
                " MiB a shell keeps as the base of a delta update");
  }
  return read_artifact(from);
}

// Rebuilds `to` from the patch in `file` and compares it, piece by piece.
Status check_rebuilds(std::span<const std::uint8_t> base, const os::NewFile& file, std::uint64_t patch_bytes,
                      std::span<const std::uint8_t> to, const fs::path& to_path) {
  const std::string mismatch = "the patch does not rebuild " + to_path.string() + " byte for byte";
  std::uint64_t offset = 0;
  auto rebuilt = update::apply_delta(base, file, patch_bytes, to.size(), [&](std::span<const std::uint8_t> piece) {
    if (!std::equal(piece.begin(), piece.end(), to.begin() + static_cast<std::ptrdiff_t>(offset))) {
      return Status(fail(mismatch));
    }
    offset += piece.size();
    return Status{};
  });
  if (!rebuilt) return fail("the patch was not applied as the shell applies it: " + rebuilt.error().message);
  // Pieces that match only the start of `to` pass the comparison above: 900 correct bytes of 1000
  // are caught here, by length.
  if (*rebuilt != to.size()) return fail(mismatch);
  return {};
}

}  // namespace

Result<DeltaWritten> write_delta(const fs::path& from, const fs::path& to, const fs::path& output, bool force) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling symlink at `output` also counts as
  // existing.
  if (!force && fs::exists(fs::symlink_status(output, error))) {
    return fail(output.string() + " already exists; use --force to replace it");
  }
  auto base = read_base(from);
  if (!base) return std::unexpected(base.error());
  auto target = read_artifact(to);
  if (!target) return std::unexpected(target.error());

  DeltaWritten written{.from_bytes = base->size(), .to_bytes = target->size()};
  const auto making = std::chrono::steady_clock::now();
  auto patch = update::make_delta(*base, *target);
  if (!patch) return std::unexpected(patch.error());
  written.make_seconds = seconds_since(making);
  written.patch_bytes = patch->size();

  // Declared before `file`, so on an early return the file is destroyed first and its name removed
  // afterwards.
  TemporaryPatch temporary(output);
  auto file = temporary.create();
  if (!file) return std::unexpected(file.error());
  if (auto stored = file->write_all(*patch); !stored) {
    return fail("cannot write " + temporary.path().string() + ": " + stored.error().message);
  }
  const auto checking = std::chrono::steady_clock::now();
  if (auto same = check_rebuilds(*base, *file, patch->size(), *target, to); !same) return std::unexpected(same.error());
  written.check_seconds = seconds_since(checking);
  file->close();
  if (auto renamed = temporary.rename_to(output); !renamed) return std::unexpected(renamed.error());
  return written;
}

}  // namespace ervo::release
