// Installer kinds, the private update directory and safe ZIP extraction.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "os/process.hpp"
#include "support/minisign_tool.hpp"
#include "support/test_server.hpp"
#include "update/handoff/installer_handoff.hpp"
#include "update/handoff/installer_kind.hpp"
#include "update/handoff/installer_launch.hpp"
#include "update/handoff/update_directory.hpp"
#include "update/handoff/update_folders.hpp"
#include "update/handoff/zip_extract.hpp"
#include "update/update_lock.hpp"

namespace ervo::update {
namespace {

namespace fs = std::filesystem;

// Follows an update from the artifact's bytes to the started installer: telling its kind, making a
// private folder, keeping a record there, taking the lock, unpacking an archive and launching. The
// early tests take these steps one at a time; the hand-off tests run them together with launch,
// clean-up and exit replaced by functions that note their calls. The folder, its marker file and
// its record are the state the steps share, and later starts judge leftovers by them. Scratch
// folders keep the tests apart, and messages are mostly compared in full.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The kind is decided by the leading bytes alone. Two bytes are enough for "MZ", while "PK" needs
// a known pair after it, and "PK00" needs a complete header behind it. A compound file needs its
// full eight bytes: seven give nullopt. Strings with a given length are used where needed because
// a literal would otherwise end at its first zero byte.
TEST(InstallerKind, FromFirstBytes) {
  struct Case {
    std::string name;
    std::string first_bytes;
    std::optional<InstallerKind> kind;
  };
  const std::string compound_file = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"text", "hello, this is text\n", std::nullopt},
      {"PK alone", "PK", std::nullopt},
      {"PK and one byte", std::string("PK\x03", 3), std::nullopt},
      {"local file header", std::string("PK\x03\x04", 4), InstallerKind::kZip},
      {"empty archive", std::string("PK\x05\x06rest", 8), InstallerKind::kZip},
      {"spanned archive", std::string("PK\x07\x08", 4), InstallerKind::kZip},
      {"split archive", std::string("PK00PK\x03\x04", 8), InstallerKind::kZip},
      {"PK00 alone", "PK00", std::nullopt},
      {"PK other", std::string("PK\x03\x05", 4), std::nullopt},
      {"M alone", "M", std::nullopt},
      {"MZ alone", "MZ", InstallerKind::kNsis},
      {"executable", std::string("MZ\x90\x00", 4), InstallerKind::kNsis},
      {"mz lower case", "mz", std::nullopt},
      {"compound file", compound_file, InstallerKind::kMsi},
      {"compound file with more", compound_file + "xyz", InstallerKind::kMsi},
      {"compound file cut", compound_file.substr(0, 7), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact-size copy, so that the address sanitizer sees a read past the end.
    const std::vector<std::uint8_t> exact = bytes(c.first_bytes);
    // The function sees exactly the bytes of the case, so each short case also checks that the
    // length is looked at before a byte is compared.
    EXPECT_EQ(installer_kind(exact), c.kind);
  }
}

TEST(UpdateDirectory, NameModeAndExclusiveness) {
  ervo::testing::ScratchDir scratch;
  std::set<std::string> names;
  // The folders made earlier still exist when the next one is made, so a repeated name would
  // either fail the creation or leave fewer than 20 names in the set.
  for (int i = 0; i < 20; ++i) {
    auto made = create_update_directory(scratch.path(), "ERVO Studio", "0.2.0");
    ASSERT_TRUE(made) << made.error().message;
    const std::string name = made->filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("ERVO Studio-0\\.2\\.0-updater-[A-Za-z0-9]{6}"))) << name;
    EXPECT_EQ(made->parent_path(), scratch.path());
    struct stat status {};
    ASSERT_EQ(::stat(made->c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask keeps the special bits as well as the permissions, so a set-user-ID or sticky bit
    // would fail the comparison, as would access for group or others.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // The marker is the only thing in it, and what makes it count as the updater's.
    EXPECT_EQ(testing::read_file(*made / ".update-folder"), "ERVO Studio update folder\n");
    EXPECT_TRUE(is_marked_update_directory(*made, "ERVO Studio"));
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);
}

TEST(UpdateDirectory, ReportsTheSystemError) {
  ervo::testing::ScratchDir scratch;
  // The parent is not made on demand here. That is left to create_update_directory_in, and then
  // just for a candidate that asks for it.
  auto made = create_update_directory(scratch.path() / "missing", "ERVO Studio", "0.2.0");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "cannot create the update folder in " + (scratch.path() / "missing").string() +
                                      ": No such file or directory (os error 2)");
}

TEST(UpdateDirectory, TemporaryDirectoryFromTheEnvironment) {
  const char* saved = std::getenv("TMPDIR");
  // The value is copied because the calls to setenv below may invalidate the pointer. After that
  // `saved` serves only to tell whether the variable was set.
  const std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", "/some/where", 1);
  EXPECT_EQ(temporary_directory(), fs::path("/some/where"));
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR counts as unset. Taken literally it would give an empty path, and the update
  // folder would land in the current directory.
  EXPECT_EQ(temporary_directory(), fs::path("/tmp"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(temporary_directory(), fs::path("/tmp"));
  // Nothing is needed when the variable was unset before, since the last step above has already
  // removed it.
  if (saved) ::setenv("TMPDIR", saved_value.c_str(), 1);
}

// A process that runs until the test ends it: a stand-in for an installer at work.
class RunningInstaller {
 public:
  // Starts a real process, because the code under test asks the system whether an identity still
  // runs. The 600 seconds only have to outlast the test.
  RunningInstaller() {
    std::optional<os::ProcessIdentity> started;
    const std::vector<std::string> arguments{"600"};
    EXPECT_TRUE(os::spawn_detached("sleep", arguments, {.started = &started}));
    EXPECT_TRUE(started);
    if (started) identity_ = *started;
  }
  ~RunningInstaller() { ::kill(static_cast<pid_t>(identity_.id), SIGKILL); }
  // Copying is forbidden because two objects would own one process: the second destructor would
  // send its signal to an id the system may have given to another process by then.
  RunningInstaller(const RunningInstaller&) = delete;
  RunningInstaller& operator=(const RunningInstaller&) = delete;
  const os::ProcessIdentity& identity() const { return identity_; }

 private:
  // An id together with a start mark. The id alone would not do, as the system uses ids again
  // after a process has ended.
  os::ProcessIdentity identity_;
};

constexpr std::string_view kThisInstallation = "2f6f70742f65";  // installation_key("/opt/e")

// Builds the record of an update whose installer was started at `at`. An installer of nullopt
// stands for a process that could not be identified, for which later checks have just the time to
// go by.
UpdateRecord handed_off_record(std::chrono::system_clock::time_point at, std::optional<os::ProcessIdentity> installer,
                               std::string_view installation = kThisInstallation) {
  return UpdateRecord{.state = UpdateRecord::State::kHandedOff,
                      .at = std::chrono::floor<std::chrono::seconds>(at),
                      .installation = std::string(installation),
                      .artifact = "ab12",
                      .installer = std::move(installer),
                      .told = false,
                      .validator = {},
                      .length = 0};
}

UpdateRecord partial_record(std::chrono::system_clock::time_point at) {
  // Starts from a hand-off record to share the installation and artifact keys, but with no
  // installer, as none has been started for a download that is still incomplete.
  UpdateRecord record = handed_off_record(at, std::nullopt);
  record.state = UpdateRecord::State::kPartial;
  record.validator = "Tue, 05 Jan 2027 00:00:00 GMT";
  record.length = 268435456;
  return record;
}

// A partial download's record keeps the server's validator (any text, spaces included) and the whole length; one
// without either, or with a validator that is not hex, is not ours.
TEST(UpdateRecord, PartialDownloadIsWrittenAndReadBack) {
  ervo::testing::ScratchDir scratch;
  // The second validator holds quotes, a space and a line feed. The file has one field per line,
  // so the text has to be stored in hex; written plainly, the line feed would split the field in
  // two.
  for (const std::string& validator : {std::string("Tue, 05 Jan 2027 00:00:00 GMT"), std::string("\"a b\nc\"")}) {
    UpdateRecord record = partial_record(std::chrono::system_clock::now());
    record.validator = validator;
    ASSERT_TRUE(write_update_record(scratch.path(), record));
    EXPECT_EQ(read_update_record(scratch.path()), record) << validator;
  }
  // The lines a partial record needs besides its own two. It is valid as far as it goes, so each
  // refusal below comes from the validator or the length.
  const std::string head = "state partial\nat 1\ninstallation a\nartifact b\n";
  // Besides missing fields, these cover a length of 0, a negative length, a digit that is not hex,
  // an odd number of digits (226 is one and a half bytes) and a validator of 1025 bytes, which is
  // over the accepted size.
  for (const std::string& text :
       {head, head + "validator 2261\n", head + "length 5\n", head + "validator 2261\nlength 0\n",
        head + "validator 22g1\nlength 5\n", head + "validator 226\nlength 5\n", head + "validator 2261\nlength -5\n",
        head + "validator " + std::string(2 * 1025, 'a') + "\nlength 5\n"}) {
    testing::write_file(scratch.path() / ".update-record", text);
    EXPECT_FALSE(read_update_record(scratch.path())) << text;
  }
  // The same head with both fields in order is accepted, which shows that the head was not the
  // reason for the refusals above.
  testing::write_file(scratch.path() / ".update-record", head + "validator 2261\nlength 5\n");
  const auto read = read_update_record(scratch.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->validator, "\"a");
  EXPECT_EQ(read->length, 5U);
  ASSERT_TRUE(remove_update_record(scratch.path()));
  EXPECT_FALSE(fs::exists(scratch.path() / ".update-record"));
}

TEST(UpdateRecord, IsWrittenAndReadBack) {
  ervo::testing::ScratchDir scratch;
  EXPECT_EQ(installation_key("/opt/e"), kThisInstallation);
  EXPECT_NE(artifact_key("https://a/b", "sig"), artifact_key("https://a/bs", "ig"));
  UpdateRecord record = handed_off_record(std::chrono::system_clock::now(), os::ProcessIdentity{42, "boot:7"});
  ASSERT_TRUE(write_update_record(scratch.path(), record));
  EXPECT_EQ(read_update_record(scratch.path()), record);
  // The second round changes the optional parts: no installer, the told flag set and another
  // state. Writing over an existing record must replace it as a whole, with no installer line left
  // from the first.
  record.told = true;
  record.installer.reset();
  record.state = UpdateRecord::State::kVerified;
  ASSERT_TRUE(write_update_record(scratch.path(), record));
  EXPECT_EQ(read_update_record(scratch.path()), record);
  // No file under the side name may remain once the write has succeeded.
  EXPECT_FALSE(fs::exists(scratch.path() / ".update-record.new"));
  // In order: no field at all, a state alone, a missing artifact, a time before zero, and one line
  // too many. An unknown line makes the whole record invalid rather than being skipped.
  for (const std::string text : {"soon", "state handed-off\n", "state handed-off\nat 1\ninstallation a\n",
                                 "state handed-off\nat -1\ninstallation a\nartifact b\n",
                                 "state handed-off\nat 1\ninstallation a\nartifact b\nextra\n"}) {
    testing::write_file(scratch.path() / ".update-record", text);
    EXPECT_FALSE(read_update_record(scratch.path())) << text;
  }
}

// Only folders with the updater's marker are ever removed: a user's folder of the same name form, of any age,
// stays. Of the marked ones, those without a record go at once, recorded ones after a day; one whose installer
// still runs stays whatever its record's time says, also a time in the future (a clock set back).
TEST(UpdateDirectory, RemovesOnlyMarkedFoldersThatWereLeft) {
  using std::chrono::hours;
  // Read once and used both to date the records and to judge them, so the ages are exact however
  // long the test takes.
  const auto now = std::chrono::system_clock::now();
  const RunningInstaller installer;
  // The id of a running process with another start mark, as when a number has been given out
  // again. It must count as ended, although a process with that id exists.
  const os::ProcessIdentity ended{installer.identity().id, installer.identity().start + "0"};
  struct Folder {
    std::string name;
    std::optional<std::string> marker;   // the marker file's text
    std::optional<UpdateRecord> record;  // the update record
    // Text written straight into the record file, for records that write_update_record would not
    // produce.
    std::optional<std::string> raw_record;
    bool removed;
  };
  const std::string marker = "ERVO Studio update folder\n";
  // Two pairs show what decides. At 48 hours old, a record without a known process goes and one
  // whose installer runs stays. At 48 hours ahead, an ended installer's folder goes and a running
  // one's stays. A partial download has no process to ask about, so it is kept at an age of 1 hour
  // but not at 25 hours, nor when dated in the future.
  const std::vector<Folder> folders = {
      {"ERVO Studio-0.1.9-updater-Ab12Cd", marker, std::nullopt, std::nullopt, true},  // download interrupted
      {"ERVO Studio-0.1.8-updater-Cd34Ef", marker, handed_off_record(now - hours(1), std::nullopt), std::nullopt,
       false},  // installer may still run
      {"ERVO Studio-0.1.7-updater-De45Fg", marker, handed_off_record(now - hours(48), std::nullopt), std::nullopt,
       true},  // handed off long ago
      {"ERVO Studio-0.1.6-updater-Fg67Hi", marker, handed_off_record(now + hours(48), ended), std::nullopt,
       true},  // a record from the future whose installer has ended
      {"ERVO Studio-0.1.6-updater-Fg67Hj", marker, handed_off_record(now + hours(48), installer.identity()),
       std::nullopt, false},  // a record from the future whose installer runs
      {"ERVO Studio-0.1.6-updater-Fg67Hk", marker, handed_off_record(now - hours(48), installer.identity()),
       std::nullopt, false},  // an old record whose installer still runs
      {"ERVO Studio-0.1.5-updater-Gh78Ij", marker, std::nullopt, "soon", true},               // a record not ours
      {"ERVO Studio-notes-updater-backup", std::nullopt, std::nullopt, std::nullopt, false},  // the user's, any name
      {"ERVO Studio-my project-updater-2024v1", std::nullopt, std::nullopt, std::nullopt, false},
      {"ERVO Studio-0.1.4-updater-Hi89Jk", std::nullopt, std::nullopt, std::nullopt, false},  // no marker
      {"ERVO Studio-0.1.3-updater-Ij90Kl", "ERVO Studio update folder", std::nullopt, std::nullopt,
       false},                                                                                     // other text
      {"Other-0.1.0-updater-Ef56Gh", "Other update folder\n", std::nullopt, std::nullopt, false},  // another product's
      {"ERVO Studio-0.2.1-updater-Pa01Rt", marker, partial_record(now - hours(1)), std::nullopt,
       false},  // a partial download a later start may go on with
      {"ERVO Studio-0.2.2-updater-Pa02Rt", marker, partial_record(now - hours(25)), std::nullopt,
       true},  // a partial download older than a day
      {"ERVO Studio-0.2.3-updater-Pa03Rt", marker, partial_record(now + hours(1)), std::nullopt,
       true},  // a partial download from the future
  };
  ervo::testing::ScratchDir scratch;
  for (const Folder& folder : folders) {
    fs::create_directory(scratch.path() / folder.name);
    // Gives each folder some contents, so that removing it has to work on a folder that is not
    // empty.
    testing::write_file(scratch.path() / folder.name / "setup.exe", "x");
    if (folder.marker) testing::write_file(scratch.path() / folder.name / ".update-folder", *folder.marker);
    if (folder.record) {
      ASSERT_TRUE(write_update_record(scratch.path() / folder.name, *folder.record));
    }
    if (folder.raw_record) testing::write_file(scratch.path() / folder.name / ".update-record", *folder.raw_record);
    // Old by its time stamps, which say nothing.
    fs::last_write_time(scratch.path() / folder.name, fs::file_time_type::clock::now() - hours(72));
  }
  // A marker that is a link to a marker elsewhere does not count.
  fs::create_directory(scratch.path() / "ERVO Studio-0.1.2-updater-Jk01Lm");
  // The target is a valid marker of a folder that is itself removed in this pass. Following the
  // link would make this folder count as marked, and it would be removed as well.
  fs::create_symlink(scratch.path() / "ERVO Studio-0.1.9-updater-Ab12Cd" / ".update-folder",
                     scratch.path() / "ERVO Studio-0.1.2-updater-Jk01Lm" / ".update-folder");
  // An unfinished folder that a running shell holds stays.
  auto held = create_update_directory(scratch.path(), "ERVO Studio", "0.3.0");
  ASSERT_TRUE(held) << held.error().message;
  // The folder was made just now and has no record, which by itself would mean removal at once.
  // The hold is the single thing that tells it from an interrupted run.
  auto in_use = hold_update_directory(*held);
  ASSERT_TRUE(in_use) << in_use.error().message;
  remove_stale_update_directories(scratch.path(), "ERVO Studio", now);
  for (const Folder& folder : folders) {
    EXPECT_EQ(fs::exists(scratch.path() / folder.name), !folder.removed) << folder.name;
  }
  EXPECT_TRUE(fs::exists(scratch.path() / "ERVO Studio-0.1.2-updater-Jk01Lm"));
  EXPECT_TRUE(fs::exists(*held));
  // Once let go, it is what an interrupted run left.
  { const os::FileLock released = std::move(*in_use); }
  remove_stale_update_directories(scratch.path(), "ERVO Studio", now);
  EXPECT_FALSE(fs::exists(*held));
}

// A start stays quiet only for a hand-off of its own installation whose installer still runs (at most the guard
// after its start; by time alone where its process is unknown); an installer of its own installation that has ended
// without installing is told of once.
TEST(UpdateDirectory, ReviewsOnlyThisInstallationsHandOffs) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const auto now = std::chrono::system_clock::now();
  const RunningInstaller installer;
  const os::ProcessIdentity ended{installer.identity().id, installer.identity().start + "0"};
  // The version that is running decides which folders matter: a newer one may have failed, an
  // equal one has been installed, and an older one is of no interest.
  const semver::Version running = *semver::parse("0.1.1");
  struct Case {
    std::string name;
    std::string version;
    UpdateRecord record;
    // Whether the start should stay quiet because an installer is at work.
    bool quiet;
    std::vector<std::string> failed;
    bool installed = false;  // the folder of the running version's own hand-off
  };
  // The guard is 10 minutes. An installer that started an hour ago and still runs is therefore
  // neither a reason to be quiet nor a failure. With an unknown process, 1 minute means quiet and
  // 1 hour means failed. A folder counts as installed if its version is the running one exactly,
  // build metadata included, its installation is this one and its installer is not known to be
  // running still.
  const std::vector<Case> cases = {
      {"runs", "0.2.0", handed_off_record(now - minutes(1), installer.identity()), true, {}},
      {"another installation's, running",
       "0.2.0",
       handed_off_record(now - minutes(1), installer.identity(), "2f6f746865722f65"),
       false,
       {}},
      {"another installation's, ended",
       "0.2.0",
       handed_off_record(now - minutes(1), ended, "2f6f746865722f65"),
       false,
       {}},
      {"ended", "0.2.0", handed_off_record(now - minutes(1), ended), false, {"0.2.0"}},
      {"runs past the guard", "0.2.0", handed_off_record(now - hours(1), installer.identity()), false, {}},
      {"from the future, running", "0.2.0", handed_off_record(now + hours(5), installer.identity()), true, {}},
      {"unknown process, recent", "0.2.0", handed_off_record(now - minutes(1), std::nullopt), true, {}},
      {"unknown process, old", "0.2.0", handed_off_record(now - hours(1), std::nullopt), false, {"0.2.0"}},
      {"version running already", "0.1.1", handed_off_record(now - minutes(1), ended), false, {}, true},
      {"version running already, unknown process",
       "0.1.1",
       handed_off_record(now - minutes(1), std::nullopt),
       false,
       {},
       true},
      {"version running already, its installer still runs",
       "0.1.1",
       handed_off_record(now - minutes(1), installer.identity()),
       false,
       {},
       false},
      {"version running already, another installation's",
       "0.1.1",
       handed_off_record(now - minutes(1), ended, "2f6f746865722f65"),
       false,
       {},
       false},
      {"the running version with other build metadata",
       "0.1.1+b.2",
       handed_off_record(now - minutes(1), ended),
       false,
       {},
       false},
      {"an older version", "0.1.0", handed_off_record(now - minutes(1), ended), false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ervo::testing::ScratchDir scratch;
    const fs::path folder = scratch.path() / ("ERVO Studio-" + c.version + "-updater-Ab12Cd");
    fs::create_directory(folder);
    testing::write_file(folder / ".update-folder", "ERVO Studio update folder\n");
    ASSERT_TRUE(write_update_record(folder, c.record));
    // The folder holds one hand-off, so what the review reports can come from this record alone.
    const HandOffReview review =
        review_hand_offs(scratch.path(), "ERVO Studio", running, kThisInstallation, minutes(10), now);
    EXPECT_EQ(review.installer_running, c.quiet);
    EXPECT_EQ(review.failed_versions, c.failed);
    EXPECT_EQ(review.installed, c.installed ? std::vector<fs::path>{folder} : std::vector<fs::path>{});
    // Told once.
    EXPECT_EQ(
        review_hand_offs(scratch.path(), "ERVO Studio", running, kThisInstallation, minutes(10), now).failed_versions,
        std::vector<std::string>{});
  }
}

// Folders that cannot serve are passed over in order, and when none can, the one message names each and why.
TEST(UpdateFolders, PassesOverFoldersThatCannotServe) {
  ervo::testing::ScratchDir scratch;
  const fs::path file = scratch.path() / "a-file";
  testing::write_file(file, "x");
  const fs::path usable = scratch.path() / "usable";
  fs::create_directory(usable);
  // The flag after the path says whether the folder may be made when missing. It is off here, so
  // the missing first candidate is passed over instead of created.
  const std::vector<CandidateFolder> candidates = {{scratch.path() / "missing", false}, {file, false}, {usable, false}};
  auto made = create_update_directory_in(candidates, "ERVO Studio", "0.2.0");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->parent_path(), usable);

  // Without the usable third candidate the call must fail, and its message has to give the reasons
  // in the order of the candidates.
  auto none = create_update_directory_in(std::span(candidates).first(2), "ERVO Studio", "0.2.0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "no folder can take the update: passed over " + (scratch.path() / "missing").string() +
                ": No such file or directory (os error 2); passed over " + file.string() + ": it is not a folder");
  // The shell's own folder is made when it is missing.
  auto own = create_update_directory_in(std::vector<CandidateFolder>{{scratch.path() / "own" / "cache", true}},
                                        "ERVO Studio", "0.2.0");
  // Two levels were missing, "own" and "cache", and both have been made.
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->parent_path(), scratch.path() / "own" / "cache");
}

TEST(UpdateFolders, TheOrderOfTheCandidates) {
  const char* saved[] = {std::getenv("TMPDIR"), std::getenv("XDG_RUNTIME_DIR"), std::getenv("XDG_DATA_HOME"),
                         std::getenv("XDG_CACHE_HOME")};
  // Copies, because the pointers may become invalid once the environment changes. Of the pointers,
  // later code looks only at whether they were null.
  const std::vector<std::string> saved_values = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : "",
                                                 saved[2] ? saved[2] : "", saved[3] ? saved[3] : ""};
  ::setenv("TMPDIR", "/user/tmp", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  ::setenv("XDG_DATA_HOME", "/home/u/data", 1);
  ::setenv("XDG_CACHE_HOME", "/home/u/cache", 1);
  // Writes a folder as its path, with "+" where it may be created, so that order and flag are
  // checked in one comparison.
  const auto paths = [](const std::vector<CandidateFolder>& folders) {
    std::vector<std::string> texts;
    for (const CandidateFolder& folder : folders) texts.push_back(folder.path.string() + (folder.create ? "+" : ""));
    return texts;
  };
  // The folder of the application itself comes last and is the one entry that may be created; the
  // shared temporary folders must already exist.
  EXPECT_EQ(paths(update_parent_candidates("com.example")),
            (std::vector<std::string>{"/user/tmp", "/tmp", "/var/tmp", "/home/u/cache/com.example+"}));
  // The lock begins with two places the update folder does not use, the runtime folder and the
  // data folder, and then goes on with the same list as above.
  EXPECT_EQ(paths(lock_folder_candidates("com.example")),
            (std::vector<std::string>{"/run/user/7", "/home/u/data/com.example+", "/user/tmp", "/tmp", "/var/tmp",
                                      "/home/u/cache/com.example+"}));
  ::setenv("TMPDIR", "/tmp", 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  // TMPDIR now names a folder that is in the list anyway, and it must appear once, not twice.
  EXPECT_EQ(paths(update_parent_candidates("com.example")),
            (std::vector<std::string>{"/tmp", "/var/tmp", "/home/u/cache/com.example+"}));
  const char* names[] = {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
  // A variable that was unset before is removed again rather than set to an empty string, since
  // the two can mean different things to later tests.
  for (int i = 0; i < 4; ++i) {
    if (saved[i] != nullptr) {
      ::setenv(names[i], saved_values[static_cast<std::size_t>(i)].c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

// Row 7 of the hostile machines: a runtime folder that is missing, read-only, or holds a directory or a link in
// the lock's place is passed over for the next folder; when none serves, the message names each lock path.
TEST(UpdateLock, FallsBackAndNamesEveryPathTried) {
  ervo::testing::ScratchDir scratch;
  const fs::path missing = scratch.path() / "missing";
  const fs::path with_directory = scratch.path() / "with-directory";
  fs::create_directories(with_directory / "ERVO Studio-update.lock");
  const fs::path with_link = scratch.path() / "with-link";
  fs::create_directory(with_link);
  // The link points to a name that does not exist. Opening the lock through it would create that
  // file, which the check for "elsewhere" below would notice.
  fs::create_symlink(scratch.path() / "elsewhere", with_link / "ERVO Studio-update.lock");
  const fs::path good = scratch.path() / "good";
  fs::create_directory(good);
  const std::vector<CandidateFolder> folders = {
      {missing, false}, {with_directory, false}, {with_link, false}, {good, false}};
  {
    // Three folders fail in three different ways before the fourth serves, so success here shows
    // that none of these failures ends the search.
    auto lock = take_update_lock(folders, "ERVO Studio");
    ASSERT_TRUE(lock) << lock.error().message;
    ASSERT_TRUE(lock->has_value());
    EXPECT_TRUE(fs::exists(good / "ERVO Studio-update.lock"));
    // Held: the same order finds it held, and does not go on to another folder.
    auto second = take_update_lock(folders, "ERVO Studio");
    // A held lock is no error: the call succeeds with an empty optional. An error is kept for the
    // case in which no folder could be used, and the two must stay apart, or two updaters could
    // run from different folders.
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
  }
  // Released: the file is gone, and nothing else was touched.
  EXPECT_FALSE(fs::exists(good / "ERVO Studio-update.lock"));
  // The obstacles are left as they were: passing over a folder must not include clearing the
  // lock's place in it.
  EXPECT_TRUE(fs::is_directory(with_directory / "ERVO Studio-update.lock"));
  EXPECT_TRUE(fs::is_symlink(with_link / "ERVO Studio-update.lock"));
  EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere"));

  // The errors are the system's own for the three cases, joined in the order tried. The last one
  // is what Linux reports when opening a link has been forbidden.
  auto none = take_update_lock(std::span(folders).first(3), "ERVO Studio");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "cannot take the update lock " + (missing / "ERVO Studio-update.lock").string() +
                                      ": No such file or directory (os error 2); cannot take the update lock " +
                                      (with_directory / "ERVO Studio-update.lock").string() +
                                      ": Is a directory (os error 21); cannot take the update lock " +
                                      (with_link / "ERVO Studio-update.lock").string() +
                                      ": Too many levels of symbolic links (os error 40)");
}

// An archive entry for the test archives: name, contents, and optionally a Unix file type in the attributes.
struct Entry {
  std::string name;
  std::string contents;
  // 0 means that no attributes are set, and the entry is then stored as the writer does by
  // default.
  mode_t unix_mode = 0;
};

// Builds a ZIP archive in memory with libzip's writer.
std::vector<std::uint8_t> make_zip(const std::vector<Entry>& entries) {
  // libzip writes no file for an archive without entries; the empty archive is its end record alone.
  if (entries.empty()) return bytes(std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // The archive is built in a memory source instead of a file. Such a source grows as it is
  // written and can be read back once the archive is closed.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Takes a second reference, because closing the archive gives up the one it owns. Without it the
  // buffer would be freed before its bytes could be copied out below.
  zip_source_keep(target);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const Entry& entry : entries) {
    zip_int64_t index = 0;
    // A name with a trailing slash becomes a directory entry, provided it has neither contents nor
    // a mode. Otherwise it is added as a file under exactly that name.
    if (entry.name.ends_with('/') && entry.contents.empty() && entry.unix_mode == 0) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The 0 at the end tells libzip not to free the data. It does not copy it either, so
      // `entries` must stay alive until zip_close, which is when the contents are read.
      zip_source_t* data = zip_source_buffer(archive, entry.contents.data(), entry.contents.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    }
    EXPECT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    if (entry.unix_mode != 0) {
      // Unix attributes keep the file mode in the upper 16 bits. For a symbolic link with mode
      // 0777 the mode is 0xA1FF, and the attribute becomes 0xA1FF0000.
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(entry.unix_mode) << 16);
    }
  }
  // The archive is put together here and not while entries are added, so the source may be opened
  // for reading only after this call.
  EXPECT_EQ(zip_close(archive), 0);
  zip_source_open(target);
  // Going to the end and asking for the position gives the size; the second seek returns to the
  // start for the read.
  zip_source_seek(target, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(target);
  zip_source_seek(target, 0, SEEK_SET);
  std::vector<std::uint8_t> result(static_cast<std::size_t>(size));
  zip_source_read(target, result.data(), result.size());
  zip_source_close(target);
  // Drops the reference taken by zip_source_keep, which was the last one.
  zip_source_free(target);
  zip_error_fini(&error);
  return result;
}

// Every path below `root`, relative, with a trailing "/" for directories.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // For a file c.txt in folder a this gives "a/" and "a/c.txt". The slash lets a test tell an
    // empty directory from a file of the same name.
    paths.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  }
  return paths;
}

// Extraction takes whatever the archive holds, and only afterwards is an installer looked for
// among the files directly in the folder. Order in the archive does not matter: b.msi is stored
// first, yet a.exe is chosen by name. The extension is compared with its case, and ".exe" does not
// qualify because a name that merely begins with a dot has no extension.
TEST(ZipExtraction, ExtractsAndFindsTheTopLevelInstaller) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::set<std::string> tree;
    // The installer's name within the folder, or nullopt when the archive unpacks well but holds
    // none.
    std::optional<std::string> installer;
  };
  const std::vector<Case> cases = {
      {"one installer", {{"installer.exe", "MZ exe"}}, {"installer.exe"}, "installer.exe"},
      {"msi package", {{"readme.txt", "r"}, {"setup.msi", "msi"}}, {"readme.txt", "setup.msi"}, "setup.msi"},
      {"first by name", {{"b.msi", "m"}, {"a.exe", "e"}}, {"a.exe", "b.msi"}, "a.exe"},
      {"nested ones do not count",
       {{"docs/", ""}, {"docs/inner.exe", "e"}, {"notes.txt", "n"}},
       {"docs/", "docs/inner.exe", "notes.txt"},
       std::nullopt},
      {"directory named like an installer",
       {{"dir.exe/", ""}, {"dir.exe/x", "x"}, {"z.msi", "m"}},
       {"dir.exe/", "dir.exe/x", "z.msi"},
       "z.msi"},
      {"extension must be exact",
       {{"SETUP.EXE", "e"}, {"setup.exe.txt", "t"}, {".exe", "e"}},
       {"SETUP.EXE", "setup.exe.txt", ".exe"},
       std::nullopt},
      {"parent directories are made",
       {{"a/b/c.txt", "c"}, {"./top.exe", "e"}},
       {"a/", "a/b/", "a/b/c.txt", "top.exe"},
       "top.exe"},
      {"empty archive", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ervo::testing::ScratchDir scratch;
    const auto archive = make_zip(c.entries);
    const auto extracted = extract_zip(archive, scratch.path());
    ASSERT_TRUE(extracted) << extracted.error().message;
    EXPECT_EQ(tree_of(scratch.path()), c.tree);
    for (const Entry& entry : c.entries) {
      if (!entry.name.ends_with('/')) {
        // Reads through the name as it stands in the archive. For "./top.exe" that reaches the
        // same file the tree lists as "top.exe".
        EXPECT_EQ(testing::read_file(scratch.path() / entry.name), entry.contents);
      }
    }
    const auto installer = find_top_level_installer(scratch.path());
    if (c.installer) {
      ASSERT_TRUE(installer);
      EXPECT_EQ(*installer, scratch.path() / *c.installer);
    } else {
      // Finding none is an ordinary result here and not an error; the hand-off turns it into one.
      EXPECT_EQ(installer, std::nullopt);
    }
  }
}

TEST(ZipExtraction, RefusesEntriesThatEscapeAndWritesNothing) {
  struct Case {
    std::string entry;
    mode_t unix_mode;
    std::string reason;
  };
  // Backslashes count as separators and a drive letter as an absolute path, even though neither
  // means anything special on the system the test runs on. "a/../../evil.exe" first goes down and
  // then up twice, so looking at the beginning of the name would not be enough.
  const std::vector<Case> cases = {
      {"../evil.exe", 0, "it would be written outside the update directory"},
      {"a/../../evil.exe", 0, "it would be written outside the update directory"},
      {"a\\..\\..\\evil.exe", 0, "it would be written outside the update directory"},
      {"..", 0, "it would be written outside the update directory"},
      {"/tmp/evil.exe", 0, "it would be written outside the update directory"},
      {"\\evil.exe", 0, "it would be written outside the update directory"},
      {"C:/evil.exe", 0, "it would be written outside the update directory"},
      {"link.exe", S_IFLNK | 0777, "it is a symbolic link"},
      {"fifo", S_IFIFO | 0644, "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    ervo::testing::ScratchDir scratch;
    // The target is one level below the scratch folder, so a file written to "../evil.exe" would
    // land where tree_of can still see it.
    const fs::path target = scratch.path() / "update";
    fs::create_directory(target);
    // A good entry first: refusal is decided before anything is written.
    const auto archive = make_zip({{"installer.exe", "MZ"}, {c.entry, "../x", c.unix_mode}});
    const auto extracted = extract_zip(archive, target);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().message, "refusing to extract the archive entry `" + c.entry + "`: " + c.reason);
    // The good entry installer.exe must be absent as well, which shows that the names are examined
    // in full before the first file is made.
    EXPECT_EQ(tree_of(scratch.path()), std::set<std::string>{"update/"});
  }
}

TEST(ZipExtraction, UnreadableArchivesGiveTheReadersMessage) {
  ervo::testing::ScratchDir scratch;
  const auto good = make_zip({{"installer.exe", std::string(10000, 'e')}});
  // The headers alone take 124 bytes: 30 and 46 plus the 13 letters of the name each, and 22 for
  // the end record. Cutting at 100 thus always loses the end record, by which a reader recognises
  // an archive.
  std::vector<std::uint8_t> cut(good.begin(), good.begin() + 100);
  // Begins with the bytes that installer_kind takes for an archive, so having that kind does not
  // yet mean that the rest can be read.
  std::vector<std::uint8_t> header_only = bytes(std::string("PK\x03\x04 not really an archive", 27));
  for (const auto& archive : {cut, header_only}) {
    const auto extracted = extract_zip(archive, scratch.path());
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().message, "cannot read the archive: Not a zip archive");
    EXPECT_TRUE(tree_of(scratch.path()).empty());
  }
}

TEST(ZipExtraction, ExistingFilesAreNotOverwritten) {
  ervo::testing::ScratchDir scratch;
  testing::write_file(scratch.path() / "installer.exe", "already here");
  const auto extracted = extract_zip(make_zip({{"installer.exe", "MZ"}}), scratch.path());
  // The file must be created as a new one. Opening an existing file would also write through a
  // link that someone had put in its place.
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().message,
            "cannot extract " + (scratch.path() / "installer.exe").string() + ": File exists (os error 17)");
  EXPECT_EQ(testing::read_file(scratch.path() / "installer.exe"), "already here");
}

// The archive with every `from` replaced by `to` (of the same length): names no ZIP writer would write.
std::vector<std::uint8_t> with_bytes_replaced(std::vector<std::uint8_t> archive, std::string_view from,
                                              std::string_view to) {
  // Equal lengths are required because the archive stores offsets and sizes, which would no longer
  // fit if the bytes after the replaced text moved.
  EXPECT_EQ(from.size(), to.size());
  // std::copy returns the position behind the text it wrote, and the next search begins there.
  // Replaced text is not searched again, so the loop ends even if `to` contains `from`.
  for (auto at = std::search(archive.begin(), archive.end(), from.begin(), from.end()); at != archive.end();
       at = std::search(at, archive.end(), from.begin(), from.end())) {
    at = std::copy(to.begin(), to.end(), at);
  }
  return archive;
}

// Every failure names its step and the archive.
TEST(ZipExtraction, ArchivesTheReaderRefusesAreNamed) {
  // Used for the message alone; no file with this name exists or is opened.
  const fs::path archive_path = "/updates/ERVO Studio-0.2.0-download";
  const std::string step = "cannot read the archive " + archive_path.string() + ": ";
  // A name stands both in the local header and in the directory, and both places are replaced, so
  // the two entries agree with themselves and clash with each other.
  const auto duplicate = with_bytes_replaced(make_zip({{"a.exe", "MZ one"}, {"b.exe", "MZ two"}}), "b.exe", "a.exe");
  // A name that says it is UTF-8 (bit 11 of the flags, in the local header at 6 and the directory's entry at 8),
  // and is not.
  auto not_utf8 = with_bytes_replaced(make_zip({{"cafe.exe", "MZ"}}), "cafe", "caf\xff");
  // The flags are two bytes with the low one first, so bit 11 is bit 3 of the second byte, hence
  // the value 0x08 at offset 7.
  not_utf8[7] |= 0x08;
  const std::string central = "PK\x01\x02";
  // The directory's entry is found by its signature, since its place depends on how long the
  // packed data became. Its flags begin at 8, so the byte to change is at 9.
  const auto entry = std::search(not_utf8.begin(), not_utf8.end(), central.begin(), central.end());
  ASSERT_NE(entry, not_utf8.end());
  entry[9] |= 0x08;
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"two of its entries have the same name (File already exists)", duplicate},
      {"Zip archive inconsistent", not_utf8},
  };
  for (const auto& [message, archive] : cases) {
    SCOPED_TRACE(message);
    ervo::testing::ScratchDir scratch;
    const auto extracted = extract_zip(
        archive, scratch.path(), ExtractionSpace{.archive_path = archive_path, .written_beside = 0, .free_bytes = {}});
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().message, step + message);
    EXPECT_TRUE(tree_of(scratch.path()).empty());
  }
}

// What the reader would hold is looked at before it reads the directory.
TEST(ZipExtraction, EntriesAndDirectoryAreBounded) {
  std::vector<Entry> many;
  // The loop includes the limit itself and so makes 65536 entries, one too many. The names are
  // numbers, so no two are the same and the count is the one thing wrong.
  for (std::uint64_t i = 0; i <= kMaxArchiveEntries; ++i) many.push_back({std::to_string(i), ""});
  std::vector<Entry> long_names;
  // 160 entries are far below the limit on their number, but their names alone add up to more than
  // 9600000 bytes of directory. This reaches the bound on its size, which the count would not
  // catch.
  for (int i = 0; i < 160; ++i) long_names.push_back({std::to_string(i) + std::string(60000, 'n'), ""});
  const auto long_archive = make_zip(long_names);
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {make_zip(many), "cannot read the archive: it has 65536 entries, more than the 65535 an update may hold"},
      {long_archive, "cannot read the archive: its directory has "},
  };
  for (const auto& [archive, message] : cases) {
    ervo::testing::ScratchDir scratch;
    const auto extracted = extract_zip(archive, scratch.path());
    ASSERT_FALSE(extracted);
    // The start is compared, because the second message goes on with a directory size that depends
    // on the writer.
    EXPECT_TRUE(extracted.error().message.starts_with(message)) << extracted.error().message;
    EXPECT_TRUE(tree_of(scratch.path()).empty());
  }
  ervo::testing::ScratchDir scratch;
  // Without the last entry there are exactly 65535, which must be accepted: the limit is
  // inclusive.
  EXPECT_TRUE(extract_zip(make_zip(std::vector<Entry>(many.begin(), many.end() - 1)), scratch.path()));
}

// The sizes the archive's directory gives are counted against the free space, with the margin of the whole update,
// before anything is written; and the free space is watched while the entries are written.
TEST(ZipExtraction, CountsTheFreeSpaceBeforeAndWhileWriting) {
  constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
  const auto archive = make_zip({{"setup.exe", std::string(5 * kMiB, 'e')}, {"data.bin", std::string(kMiB, 'd')}});
  const std::uint64_t beside = archive.size();
  // The margin is worked out from everything the update puts on the disk, the 6 MiB to be written
  // and the archive that already lies beside them. What has to be free is only the new 6 MiB plus
  // that margin.
  const std::uint64_t needed = (6 * kMiB) + free_space_margin((6 * kMiB) + beside);
  struct Case {
    std::string name;
    // More than one value lets the space shrink during the extraction, as if another program were
    // filling the disk.
    std::vector<std::uint64_t> free;  // what each look at the free space finds, the last one repeated
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"fits", {needed}, std::nullopt},
      {"one byte short",
       {needed - 1},
       "not enough free space to extract the archive in {dir}: 6291456 bytes to write, " + std::to_string(needed - 1) +
           " bytes free, of which an update keeps 4 MiB"},
      {"falls under the margin meanwhile",
       {needed, kMiB},
       "the extraction stopped: the free space fell under 4 MiB in {dir}: 4194304 bytes written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ervo::testing::ScratchDir scratch;
    std::size_t looks = 0;
    const ExtractionSpace space{
        .archive_path = {}, .written_beside = beside, .free_bytes = [&c, &looks]() -> Result<std::uint64_t> {
          // The index stops at the last element, so it does not matter how often the code looks.
          // With two values, the first look finds enough and later ones find 1 MiB.
          return c.free[std::min(looks++, c.free.size() - 1)];
        }};
    const auto extracted = extract_zip(archive, scratch.path(), space);
    if (!c.message) {
      ASSERT_TRUE(extracted) << extracted.error().message;
      EXPECT_EQ(tree_of(scratch.path()), (std::set<std::string>{"data.bin", "setup.exe"}));
      continue;
    }
    ASSERT_FALSE(extracted);
    std::string message = *c.message;
    // The scratch folder's name differs from run to run, so the cases hold "{dir}", 5 characters
    // long, and the real path is put in here.
    message.replace(message.find("{dir}"), 5, scratch.path().string());
    EXPECT_EQ(extracted.error().message, message);
    // A single value means that the space was short from the beginning, and then nothing may have
    // been written. In the other case writing had begun: the message speaks of 4194304 bytes, less
    // than the 5 MiB of setup.exe.
    if (c.free.size() == 1) {
      EXPECT_TRUE(tree_of(scratch.path()).empty());
    }
  }
}

// An entry whose data holds more than the directory gives is stopped at that size.
TEST(ZipExtraction, AnEntryWritesNoMoreThanItsSize) {
  const std::string contents(std::size_t{1024} * 1024, 'z');
  // The contents are 1 MiB of one letter, which pack very small, so the archive itself gives no
  // hint of how much will come out.
  auto archive = make_zip({{"setup.exe", contents}});
  // The uncompressed size, in the local header (at 22) and the central directory's entry (at 24).
  const std::string real_size = {'\x00', '\x00', '\x10', '\x00'};
  const std::string claimed = {'\x00', '\x04', '\x00', '\x00'};
  archive = with_bytes_replaced(std::move(archive), real_size, claimed);
  ervo::testing::ScratchDir scratch;
  // The size check made before extraction sees 1024 bytes, so the excess can be noticed only while
  // the data is being unpacked.
  const auto extracted = extract_zip(archive, scratch.path());
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().message, "cannot extract " + (scratch.path() / "setup.exe").string() +
                                           ": it holds more than the 1024 bytes the archive's directory gives");
}

// ---------------------------------------------------------------------------------------------------------------
// The whole hand-off

struct Recorded {
  // The order matters as much as the calls: the clean-up has to come before the start, and the
  // exit after it.
  std::vector<std::string> events;  // "cleanup", "open", "exit" in call order
  std::string program;
  std::string parameters;
  bool alone = true;  // what the clean-up says: no other shell of the installation runs
};

// Builds a complete hand-off whose outward steps write into `recorded`, which must outlive the
// returned object. `launch_result` is copied into the launcher, so the parameter may go. The
// handed-on arguments contain a space and a final backslash, the two things that make quoting
// difficult.
HandOff hand_off_into(const fs::path& temporary, Recorded& recorded, Status launch_result = {}) {
  return HandOff{
      .product_name = "ERVO Studio",
      .version = "0.2.0",
      .install_mode = windows::InstallMode::kPassive,
      .installer_args = {},
      .handed_on_args = {"--profile", R"(C:\Users\A B\)"},
      .temporary_directory = temporary,
      .systemroot = std::string(R"(C:\Windows)"),
      .installation = std::string(kThisInstallation),
      .artifact = "ab12",
      .cleanup_before_exit =
          [&recorded] {
            recorded.events.push_back("cleanup");
            // False stands for another shell of the installation still running, which makes the
            // hand-off stop after this call.
            return recorded.alone;
          },
      .check_installer = {},
      .open_program = [&recorded, launch_result](const std::string& program, const std::string& parameters)
          -> Result<std::optional<os::ProcessIdentity>> {
        recorded.events.push_back("open");
        recorded.program = program;
        recorded.parameters = parameters;
        // The call is noted before the failure is returned, so a test of a failed start still
        // learns which program was tried.
        if (!launch_result) return std::unexpected(launch_result.error());
        // A made-up process, recognisable when the tests read it back from the record.
        return os::ProcessIdentity{7, "boot:1"};
      },
      .exit_process = [&recorded] { recorded.events.push_back("exit"); },
  };
}

// The one update directory below `temporary`, checked for its name and mode.
fs::path only_update_directory(const fs::path& temporary) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(temporary)) entries.push_back(entry.path());
  EXPECT_EQ(entries.size(), 1u);
  // The expectation above does not end the function, so an empty folder has to be caught before
  // the first element is used.
  if (entries.empty()) return {};
  EXPECT_TRUE(
      std::regex_match(entries[0].filename().string(), std::regex("ERVO Studio-0\\.2\\.0-updater-[A-Za-z0-9]{6}")))
      << entries[0];
  struct stat status {};
  EXPECT_EQ(::stat(entries[0].c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  return entries[0];
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

TEST(HandOff, UnpackedExecutableIsWrittenAndStartedAfterTheCleanUp) {
  ervo::testing::ScratchDir scratch;
  Recorded recorded;
  const std::string artifact = std::string("MZ\x90\x00", 4) + std::string(3000, 'n');
  ASSERT_TRUE(hand_off_installer(hand_off_into(scratch.path(), recorded), bytes(artifact)));
  const fs::path directory = only_update_directory(scratch.path());
  const fs::path installer = directory / "payload" / "ERVO Studio-0.2.0-installer.exe";
  // The bare executable has been given its final name in "payload", and no download file remains
  // beside it. With an archive the download does stay.
  EXPECT_EQ(tree_of(directory), (std::set<std::string>{".update-folder", ".update-record", "payload/",
                                                       "payload/ERVO Studio-0.2.0-installer.exe"}));
  // The record names this installation, the update, and the installer's process.
  const auto record = read_update_record(directory);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, UpdateRecord::State::kHandedOff);
  EXPECT_EQ(record->installation, kThisInstallation);
  EXPECT_EQ(record->artifact, "ab12");
  EXPECT_EQ(record->installer, (os::ProcessIdentity{7, "boot:1"}));
  EXPECT_EQ(testing::read_file(installer), artifact);
  // Executable for the owner alone. The package in the next test gets 0600, because there msiexec
  // is the program that runs.
  EXPECT_EQ(mode_of(installer), 0700u);
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"cleanup", "open", "exit"}));
  EXPECT_EQ(recorded.program, installer.string());
  // The value with a space is quoted, and its final backslash is doubled, since a single one would
  // escape the closing quote and run the argument on. "--profile" needs no quotes.
  EXPECT_EQ(recorded.parameters, R"(/P /UPDATE /R /ARGS --profile "C:\Users\A B\\")");
}

TEST(HandOff, UnpackedPackageGoesToMsiexec) {
  ervo::testing::ScratchDir scratch;
  Recorded recorded;
  const std::string artifact = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") + "package";
  ASSERT_TRUE(hand_off_installer(hand_off_into(scratch.path(), recorded), bytes(artifact)));
  const fs::path package = only_update_directory(scratch.path()) / "payload" / "ERVO Studio-0.2.0-installer.msi";
  EXPECT_EQ(testing::read_file(package), artifact);
  EXPECT_EQ(mode_of(package), 0600u);
  // The full path is built from the hand-off's systemroot, so the search path has no say in which
  // msiexec runs.
  EXPECT_EQ(recorded.program, R"(C:\Windows\System32\msiexec.exe)");
  // The quoting differs from that of the executable. The arguments are the value of a property in
  // quotes, so a quote inside it is written twice, and the final backslash stays single.
  EXPECT_EQ(recorded.parameters,
            "/i \"" + package.string() +
                R"(" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--profile ""C:\Users\A B\""")");
}

TEST(HandOff, ArchivedInstallerIsExtractedAndMadeExecutable) {
  ervo::testing::ScratchDir scratch;
  Recorded recorded;
  // Two files could serve as the installer; setup.exe comes before z.msi by name.
  const auto archive = make_zip({{"notes.txt", "n"}, {"setup.exe", "MZ inner"}, {"z.msi", "m"}});
  ASSERT_TRUE(hand_off_installer(hand_off_into(scratch.path(), recorded), archive));
  const fs::path payload = only_update_directory(scratch.path()) / "payload";
  EXPECT_EQ(recorded.program, (payload / "setup.exe").string());
  EXPECT_EQ(mode_of(payload / "setup.exe"), 0700u);
  // Only the chosen installer is made executable; the other files of the archive stay without that
  // right.
  EXPECT_EQ(mode_of(payload / "notes.txt"), 0600u);
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"cleanup", "open", "exit"}));
}

// The shell's records live beside the payload: an archive may hold files of their names, which stay the archive's.
TEST(HandOff, PayloadMayHoldTheRecordsNames) {
  ervo::testing::ScratchDir scratch;
  Recorded recorded;
  const auto archive = make_zip({{".handed-off", "1"},
                                 {".update-folder", "mine"},
                                 {".update-record", "mine"},
                                 {"ERVO Studio-0.2.0-download", "d"},
                                 {"setup.exe", "MZ inner"}});
  const Status done = hand_off_installer(hand_off_into(scratch.path(), recorded), archive);
  ASSERT_TRUE(done) << done.error().message;
  const fs::path directory = only_update_directory(scratch.path());
  EXPECT_EQ(testing::read_file(directory / "payload" / ".update-folder"), "mine");
  // The marker beside the payload still has the updater's own text, so a later start recognises
  // the folder as its own, whatever the archive brought along.
  EXPECT_EQ(testing::read_file(directory / ".update-folder"), "ERVO Studio update folder\n");
  EXPECT_TRUE(read_update_record(directory));
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"cleanup", "open", "exit"}));
}

// While another shell of the installation runs, nothing is started: the verified update is kept, with its record,
// for a start that runs alone.
TEST(HandOff, AnotherShellRunningKeepsTheVerifiedUpdate) {
  ervo::testing::ScratchDir scratch;
  Recorded recorded;
  recorded.alone = false;
  const auto archive = make_zip({{"setup.exe", "MZ inner"}});
  const Status done = hand_off_installer(hand_off_into(scratch.path(), recorded), archive);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "the update to 0.2.0 waits for the next start: another ERVO Studio of this installation is running");
  // The clean-up is asked first, and its answer ends the hand-off before the launcher or the exit
  // is reached.
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"cleanup"}));
  const fs::path directory = only_update_directory(scratch.path());
  const auto record = read_update_record(directory);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, UpdateRecord::State::kVerified);
  // No process is recorded because none was started; a later start must not wait for one.
  EXPECT_FALSE(record->installer);
  // Unlike in the failures below, the downloaded archive stays, so the next start need not fetch
  // it again.
  EXPECT_TRUE(fs::exists(directory / "ERVO Studio-0.2.0-download"));
}

TEST(HandOff, FailuresLeaveNothingBehind) {
  // The cases differ in how far the hand-off gets. With an unusable artifact no event is noted, so
  // the application has not been cleaned up for an update that cannot happen. When the launch
  // fails, clean-up and start have been noted but the exit has not, and the application goes on
  // running.
  struct Case {
    std::string name;
    std::vector<std::uint8_t> artifact;
    Status launch_result;
    std::string message;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"text", bytes("just some text\n"), {}, "invalid updater binary format", {}},
      {"empty", {}, {}, "invalid updater binary format", {}},
      {"archive without installer",
       make_zip({{"readme.txt", "r"}, {"sub/x.exe", "e"}}),
       {},
       "binary for the current target not found in the archive",
       {}},
      {"archive escaping",
       make_zip({{"a.exe", "e"}, {"../escape.exe", "e"}}),
       {},
       "refusing to extract the archive entry `../escape.exe`: it would be written outside the update directory",
       {}},
      {"launch fails",
       bytes("MZ"),
       fail("Exec format error (os error 8)"),
       "cannot start the installer {program}: Exec format error (os error 8)",
       {"cleanup", "open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ervo::testing::ScratchDir scratch;
    // One level below the scratch folder, so that a file escaping from the update folder's parent
    // would also be seen in the final listing.
    const fs::path temporary = scratch.path() / "tmp";
    fs::create_directory(temporary);
    Recorded recorded;
    const Status result = hand_off_installer(hand_off_into(temporary, recorded, c.launch_result), c.artifact);
    ASSERT_FALSE(result);
    // The installer's path names the folder that was removed again.
    std::string message = c.message;
    // The path contains the random part of the folder's name, so it can be filled in only after
    // the run, from what the launcher noted. Cases without the placeholder are left as they are.
    if (const auto at = message.find("{program}"); at != std::string::npos) message.replace(at, 9, recorded.program);
    EXPECT_EQ(result.error().message, message);
    EXPECT_EQ(recorded.events, c.events);
    EXPECT_EQ(tree_of(scratch.path()), std::set<std::string>{"tmp/"});
  }
}

TEST(HandOff, AnInstallerRefusedByItsCheckIsNeitherRecordedNorStarted) {
  // Both ways of getting an installer are tried, since the check has to cover a bare executable
  // and one taken from an archive alike.
  for (const auto& artifact : {bytes("MZ unpacked"), make_zip({{"setup.exe", "MZ inner"}})}) {
    ervo::testing::ScratchDir scratch;
    const fs::path temporary = scratch.path() / "tmp";
    fs::create_directory(temporary);
    Recorded recorded;
    HandOff hand_off = hand_off_into(temporary, recorded);
    fs::path checked;
    hand_off.check_installer = [&checked](const fs::path& installer) -> Status {
      checked = installer;
      // At the time of the check the installer lies complete under its final name, so what is
      // checked is the file that would be started.
      EXPECT_TRUE(fs::is_regular_file(installer));
      return fail("refusing to start the installer: it is not signed");
    };
    const Status result = hand_off_installer(hand_off, artifact);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "refusing to start the installer: it is not signed");
    EXPECT_TRUE(checked.extension() == ".exe") << checked;
    // Not even the clean-up is noted, so the check comes before it, and a refusal leaves the
    // running application untouched.
    EXPECT_EQ(recorded.events, std::vector<std::string>{});
    EXPECT_EQ(tree_of(scratch.path()), std::set<std::string>{"tmp/"});
  }
}

// Bytes added to the download file after its signature was checked are never extracted or run: the hand-off reads
// the verified length through the verified handle.
TEST(HandOff, OnlyTheVerifiedBytesAreExtractedOrRun) {
  // An archive is read from its end, where its directory lies. With a second archive appended, a
  // reader that went by the file's real size would find evil.exe and not setup.exe.
  const auto signed_zip = make_zip({{"setup.exe", "MZ signed"}});
  const auto appended_zip = make_zip({{"evil.exe", "MZ unsigned"}});
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"archive", signed_zip},
      {"executable", bytes("MZ signed executable")},
  };
  for (const auto& [name, verified] : cases) {
    SCOPED_TRACE(name);
    ervo::testing::ScratchDir scratch;
    Recorded recorded;
    const HandOff hand_off = hand_off_into(scratch.path(), recorded);
    auto directory = create_update_directory(scratch.path(), "ERVO Studio", "0.2.0");
    ASSERT_TRUE(directory) << directory.error().message;
    // The name comes from artifact_file_name, so that the file is where the hand-off expects a
    // download to be.
    const fs::path file = *directory / artifact_file_name(hand_off);
    auto handle = os::NewFile::create(file);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->write_all(verified));
    auto in_use = hold_update_directory(*directory);
    ASSERT_TRUE(in_use);
    // Someone appends once the check is done.
    ASSERT_TRUE(handle->write_all(appended_zip));
    // Passes on the open handle, the hold on the folder and the length at the time of the check.
    // That length does not count the bytes appended above.
    const Status result = hand_off_written_installer(
        hand_off, WrittenArtifact{*directory, file, std::move(*handle), std::move(*in_use), verified.size()});
    if (name == "archive") {
      // An archive can still be used, because reading can be limited to the verified length. The
      // download file itself stays, appended bytes included.
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(recorded.program, (*directory / "payload" / "setup.exe").string());
      EXPECT_EQ(tree_of(*directory),
                (std::set<std::string>{".update-folder", ".update-record", "ERVO Studio-0.2.0-download", "payload/",
                                       "payload/setup.exe"}));
    } else {
      ASSERT_FALSE(result);
      // An executable is started as a whole file, so the length cannot be limited as for an
      // archive, and the changed file is refused.
      EXPECT_EQ(result.error().message,
                "refusing to run the download file " + file.string() + ": it changed after its signature was checked");
      EXPECT_TRUE(recorded.events.empty());
      EXPECT_FALSE(fs::exists(*directory));
    }
  }
}

// The real launch: an "installer" that is a script recording what it was started with.
TEST(OpenProgram, StartsTheProgramWithTheWindowsArgumentsInItsOwnSession) {
  ervo::testing::ScratchDir scratch;
  const fs::path record = scratch.path() / "record";
  const fs::path script = scratch.path() / "installer.exe";
  // The script writes the number of arguments, each argument in brackets and its session id into a
  // side file, and then renames that. The record thus appears complete or not at all, and the loop
  // below cannot read half of it.
  testing::write_file(script,
                      "#!/bin/sh\n"
                      "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done;"
                      "  ps -o sid= -p $$; } > \"$0.part\"\n"
                      "mv \"$0.part\" " +
                          record.string() + "\n");
  fs::permissions(script, fs::perms::owner_all);
  // The line is split by the Windows rules: the doubled backslash before a closing quote becomes
  // one, the escaped quote becomes part of the argument, and the empty quotes give an empty
  // argument. That makes 8 in all.
  ASSERT_TRUE(open_program(script.string(), R"(/P /UPDATE /R /ARGS "a b" "C:\x y\\" "q\"uote" "")"));
  // The script runs on its own; its record appears once it has finished (bounded wait, no timing asserted).
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) ::usleep(10000);
  ASSERT_TRUE(fs::exists(record));
  const std::string recorded = testing::read_file(record);
  const std::string expected_head = "8\n[/P]\n[/UPDATE]\n[/R]\n[/ARGS]\n[a b]\n[C:\\x y\\]\n[q\"uote]\n[]\n";
  ASSERT_TRUE(recorded.starts_with(expected_head)) << recorded;
  // What follows the arguments is the session id from ps. std::stol skips the blanks in front of
  // it and stops at the line end.
  const long session = std::stol(recorded.substr(expected_head.size()));
  // A session of its own keeps the installer from being ended together with the application's
  // terminal or process group.
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
}

TEST(OpenProgram, MissingProgramsGiveTheSystemMessage) {
  ervo::testing::ScratchDir scratch;
  // A bare name that is found nowhere and a full path without a file give the same message, with
  // no mention of the program: the hand-off adds that itself.
  EXPECT_EQ(open_program("msiexec.exe", "/i x").error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(open_program((scratch.path() / "none.exe").string(), "").error().message,
            "No such file or directory (os error 2)");
  const fs::path not_executable = scratch.path() / "plain.exe";
  testing::write_file(not_executable, "MZ");
  // The right to execute is given on purpose. Without it the system would refuse for lack of
  // permission, and the unknown file format would not be reached.
  fs::permissions(not_executable, fs::perms::owner_all);
  EXPECT_EQ(open_program(not_executable.string(), "/P").error().message, "Exec format error (os error 8)");
}

}  // namespace
}  // namespace ervo::update
