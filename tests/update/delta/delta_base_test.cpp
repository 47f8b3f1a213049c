// The base of a delta update: kept from a handed-off artifact into the data folder, and read back only when it is
// this installation's base of the running version; whatever else is in its place stays untouched.
#include "update/delta/delta_base.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/minisign_tool.hpp"
#include "support/test_server.hpp"
#include "update/delta/delta_patch.hpp"

namespace ervo::update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The installation a kept base is recorded for. Opening must be given the same string; the rows
// below show that a record with another one is not used.
constexpr char kInstallation[] = "2f6f70742f6572766f";

// Uses lstat, so a link in the path's place reports its own mode and not its target's. A missing
// path gives 0, which equals neither of the modes the tests expect. The mask removes the file type
// and keeps the permission and set-id bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Builds the one accepted form: version, installation and length in this order, each line ended by
// a line feed. The last line for the 21-byte artifact is "length 21". Tests change this text to
// get records that must be refused.
std::string record_text(const std::string& version, const std::string& installation, std::size_t length) {
  return "version " + version + "\ninstallation " + installation + "\nlength " + std::to_string(length) + "\n";
}

// A data folder and a handed-off artifact beside it.
struct Machine {
  // Must stay the first member: the paths below are initialised from it in declaration order.
  ervo::testing::ScratchDir scratch;
  // Only a path at this point. The constructor does not create the folder, so a first keep() also
  // has to make it.
  fs::path data = scratch.path() / "data";
  fs::path base = data / "update-base";
  fs::path artifact = scratch.path() / "handed-off" / "ERVO Studio-0.2.0-download";

  Machine() {
    fs::create_directories(artifact.parent_path());
    // 21 bytes long, the length the records in these tests state.
    write_file(artifact, "the artifact of 0.2.0");
  }
  Status keep() const { return keep_delta_base(data, artifact, "0.2.0", kInstallation); }
  // An earlier base, of another version.
  void keep_earlier() const {
    // The earlier base is written by hand, so its folder gets its mode from the process's umask
    // and not from keep_delta_base. Its record is valid in itself, which makes it a real base of
    // 0.1.1.
    fs::create_directories(base);
    write_file(base / "artifact", "the artifact of 0.1.1");
    write_file(base / "record", record_text("0.1.1", kInstallation, 21));
  }
};

TEST(DeltaBase, TheHandedOffArtifactIsMovedInWithItsRecord) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "replacing an earlier base" : "the first base");
    Machine machine;
    if (earlier) machine.keep_earlier();
    ASSERT_TRUE(machine.keep()) << machine.keep().error().message;
    EXPECT_EQ(read_file(machine.base / "artifact"), "the artifact of 0.2.0");
    EXPECT_EQ(read_file(machine.base / "record"), record_text("0.2.0", kInstallation, 21));
    EXPECT_FALSE(fs::exists(machine.artifact)) << "moved";
    EXPECT_EQ(mode_of(machine.base / "record"), 0600u);
    // Checked only for a folder that keep_delta_base made itself; with an earlier base the folder
    // already existed.
    if (!earlier) {
      EXPECT_EQ(mode_of(machine.base), 0700u);
    }
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(machine.base)) entries.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted before the comparison. The
    // exact pair shows that no temporary file and nothing of the earlier base is left.
    std::ranges::sort(entries);
    EXPECT_EQ(entries, (std::vector<std::string>{"artifact", "record"}));

    // The round trip: what was kept must also pass the checks made on reading back, under the same
    // version and installation.
    auto base = open_delta_base(machine.data, "0.2.0", kInstallation);
    ASSERT_TRUE(base);
    EXPECT_EQ(std::string(base->bytes().begin(), base->bytes().end()), "the artifact of 0.2.0");
  }
}

// An artifact that cannot be a base is not kept, and the earlier base goes (it is of another version).
TEST(DeltaBase, AnArtifactLargerThanTheBoundOrEmptyIsNotKept) {
  // The two sizes just outside the allowed range of 1 to 16777216 bytes.
  for (const std::uint64_t size : {kMaxDeltaBaseBytes + 1, std::uint64_t{0}}) {
    SCOPED_TRACE(size);
    Machine machine;
    machine.keep_earlier();
    // Growing a file this way fills it with zero bytes. Only the size matters here, as the content
    // is never looked at by the test.
    fs::resize_file(machine.artifact, size);
    auto kept = machine.keep();
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message, "cannot keep the update base " + machine.artifact.string() + ": its " +
                                        std::to_string(size) + " bytes are not between 1 and 16777216");
    // The folder itself stays and is emptied, so the artifact and record of 0.1.1 are both gone
    // although nothing took their place.
    EXPECT_TRUE(fs::is_directory(machine.base));
    EXPECT_TRUE(fs::is_empty(machine.base));
    EXPECT_EQ(fs::file_size(machine.artifact), size) << "the hand-off keeps it";
  }
  // At the bound it is kept.
  Machine machine;
  fs::resize_file(machine.artifact, kMaxDeltaBaseBytes);
  EXPECT_TRUE(machine.keep());
  EXPECT_EQ(fs::file_size(machine.base / "artifact"), kMaxDeltaBaseBytes);
}

// Whatever is in the base's places that is not the user's own plain file (or folder) stays as it is, and nothing is
// kept; the handed-off artifact stays where it was.
TEST(DeltaBase, LinksFoldersAndOtherUsersFilesInItsPlaceAreLeftAlone) {
  struct Case {
    const char* name;
    // Puts the obstacle in place. `elsewhere` is a folder outside the data folder that links point
    // into, so that anything written through a link can be noticed.
    std::function<void(const Machine&, const fs::path& elsewhere)> make;
    std::string place;  // below the data folder
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"a link as the folder",
       [](const Machine& m, const fs::path& elsewhere) {
         fs::create_directories(m.data);
         fs::create_directory_symlink(elsewhere, m.base);
       },
       "update-base"},
      {"a file as the folder",
       [](const Machine& m, const fs::path&) {
         fs::create_directories(m.data);
         write_file(m.base, "mine");
       },
       "update-base"},
      {"another user's folder",
       [](const Machine& m, const fs::path&) {
         fs::create_directories(m.base);
         // A fatal assertion returns only from this lambda, which is also why the lambda must
         // return void; the test itself goes on.
         ASSERT_EQ(::chown(m.base.c_str(), 65534, 65534), 0);
       },
       "update-base", true},
      {"a link as the artifact",
       [](const Machine& m, const fs::path& elsewhere) {
         fs::create_directories(m.base);
         fs::create_symlink(elsewhere / "file", m.base / "artifact");
       },
       "update-base/artifact"},
      {"a folder as the artifact",
       [](const Machine& m, const fs::path&) { fs::create_directories(m.base / "artifact"); }, "update-base/artifact"},
      {"another user's file as the artifact",
       [](const Machine& m, const fs::path&) {
         fs::create_directories(m.base);
         // In a folder of the user's own, so it is the file's owner and not the folder's that is
         // tested.
         write_file(m.base / "artifact", "theirs");
         ASSERT_EQ(::chown((m.base / "artifact").c_str(), 65534, 65534), 0);
       },
       "update-base/artifact", true},
      {"a link as the record",
       [](const Machine& m, const fs::path& elsewhere) {
         fs::create_directories(m.base);
         fs::create_symlink(elsewhere / "file", m.base / "record");
       },
       "update-base/record"},
      {"a pipe as the record",
       [](const Machine& m, const fs::path&) {
         fs::create_directories(m.base);
         // Opening a pipe for reading without a non-blocking flag waits for a writer, and none
         // comes here. A reader that did so would hang the test.
         ASSERT_EQ(::mkfifo((m.base / "record").c_str(), 0600), 0);
       },
       "update-base/record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes on to the next row and does not skip the test, so the rows that need no root run for
    // every user.
    if (c.needs_root && ::geteuid() != 0) continue;  // another user's file needs root to make
    Machine machine;
    const fs::path elsewhere = machine.scratch.path() / "elsewhere";
    fs::create_directory(elsewhere);
    write_file(elsewhere / "file", "not the shell's");
    c.make(machine, elsewhere);
    const fs::path place = machine.data / c.place;
    // symlink_status looks at the entry itself. A plain status would report the target's type for
    // a link and miss a link replaced by a file.
    const auto before = fs::symlink_status(place).type();

    auto kept = machine.keep();
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().message.starts_with("cannot keep the update base " + place.string() + ": "))
        << kept.error().message;
    EXPECT_EQ(fs::symlink_status(place).type(), before);
    EXPECT_EQ(read_file(elsewhere / "file"), "not the shell's");
    // The folder must still hold its one file: a base written through the linked folder would show
    // up as new entries.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(elsewhere), fs::directory_iterator()),
              std::vector<fs::path>{elsewhere / "file"});
    EXPECT_EQ(read_file(machine.artifact), "the artifact of 0.2.0");
    // Reading refuses as well: none of these places turns into a usable base.
    EXPECT_FALSE(open_delta_base(machine.data, "0.2.0", kInstallation));
  }
}

// A base is used only as this installation's base of the running version, whole and as recorded.
TEST(DeltaBase, OnlyThisInstallationsBaseOfTheRunningVersionIsUsed) {
  struct Case {
    const char* name;
    std::function<void(const Machine&)> change;  // applied to a base kept for 0.2.0 of kInstallation
    bool used;
  };
  // The returned function holds its own copy of the text, because it runs in the loop below, long
  // after this call has ended.
  const auto rewrite_record = [](std::string text) {
    return [text](const Machine& m) { write_file(m.base / "record", text); };
  };
  // The first row changes nothing and must be used. It shows that the refusals in the other rows
  // come from their one change and not from the setup. The artifact has 21 bytes, so recorded
  // lengths of 20 and 22 miss it by one on either side.
  const std::vector<Case> cases = {
      {"as kept", [](const Machine&) {}, true},
      {"another installation's", rewrite_record(record_text("0.2.0", "2f6f74686572", 21)), false},
      {"another version's", rewrite_record(record_text("0.2.0+b.1", kInstallation, 21)), false},
      {"a longer artifact than recorded", rewrite_record(record_text("0.2.0", kInstallation, 20)), false},
      {"a shorter artifact than recorded", rewrite_record(record_text("0.2.0", kInstallation, 22)), false},
      {"a record beyond the bound",
       [](const Machine& m) {
         // Artifact and record agree on 16777217 bytes, so a comparison of the two would pass;
         // only the upper bound can refuse this base.
         fs::resize_file(m.base / "artifact", kMaxDeltaBaseBytes + 1);
         write_file(m.base / "record", record_text("0.2.0", kInstallation, kMaxDeltaBaseBytes + 1));
       },
       false},
      {"a record with a line more", rewrite_record(record_text("0.2.0", kInstallation, 21) + "told\n"), false},
      {"a record without its last line feed",
       rewrite_record(
           record_text("0.2.0", kInstallation, 21).substr(0, record_text("0.2.0", kInstallation, 21).size() - 1)),
       false},
      {"a record in another order",
       rewrite_record("installation " + std::string(kInstallation) + "\nversion 0.2.0\nlength 21\n"), false},
      {"a length that is no number", rewrite_record("version 0.2.0\ninstallation 2f6f70742f6572766f\nlength 2l\n"),
       false},
      {"an empty record", rewrite_record(""), false},
      {"no record", [](const Machine& m) { fs::remove(m.base / "record"); }, false},
      {"no artifact", [](const Machine& m) { fs::remove(m.base / "artifact"); }, false},
      {"the artifact a link to a copy",
       [](const Machine& m) {
         // The link leads to the very bytes that were kept, so content and length still match the
         // record. The link itself is the reason to refuse, as in the two rows after it.
         fs::rename(m.base / "artifact", m.scratch.path() / "copy");
         fs::create_symlink(m.scratch.path() / "copy", m.base / "artifact");
       },
       false},
      {"the record a link to a copy",
       [](const Machine& m) {
         fs::rename(m.base / "record", m.scratch.path() / "record");
         fs::create_symlink(m.scratch.path() / "record", m.base / "record");
       },
       false},
      {"the folder a link to a copy",
       [](const Machine& m) {
         fs::rename(m.base, m.scratch.path() / "copy");
         fs::create_directory_symlink(m.scratch.path() / "copy", m.base);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    // A fresh base for each row, so one row's change cannot reach the next.
    ASSERT_TRUE(machine.keep());
    c.change(machine);
    EXPECT_EQ(open_delta_base(machine.data, "0.2.0", kInstallation).has_value(), c.used);
  }
}

}  // namespace
}  // namespace ervo::update
