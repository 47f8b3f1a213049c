// Process start on Windows: CreateProcessW with the project's quoting, the program lookup order (own folder,
// system folders, PATH), the opener through rundll32, and the error texts.
#include "os/process.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "commands/login_opener.hpp"
#include "os/windows/win32.hpp"
#include "support/recorded_run.hpp"

namespace {

using ervo::os::find_program;
using ervo::os::spawn_detached;
using ervo::testing::FakeProgram;
using ervo::testing::TemporaryFolder;
using ervo::testing::test_program_folder;

std::string utf8(const std::filesystem::path& path) { return ervo::os::win32::to_utf8(path.native()).value(); }

// Prepends `folder` to PATH for the test's duration.
class PathPrefix {
 public:
  // The buffer holds the longest value a variable can have, 32767 characters and a terminator. The
  // new folder goes in front, so it is searched before the other entries of PATH.
  explicit PathPrefix(const std::filesystem::path& folder) {
    wchar_t buffer[32768];
    const DWORD length = ::GetEnvironmentVariableW(L"PATH", buffer, 32768);
    old_ = std::wstring(buffer, length);
    ::SetEnvironmentVariableW(L"PATH", (folder.wstring() + L";" + old_).c_str());
  }
  // A copy would restore PATH a second time, at the end of its own lifetime.
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;
  ~PathPrefix() { ::SetEnvironmentVariableW(L"PATH", old_.c_str()); }

 private:
  std::wstring old_;
};

TEST(SpawnDetached, EachArgumentReachesTheChildAsOne) {
  TemporaryFolder folder;
  const PathPrefix path(folder.path());
  // Declared after the folder and the PATH change, so it is destroyed before either of them is
  // undone.
  FakeProgram fake(folder.path() / L"ervo-fake-tool.exe");
  // Several of these break naive quoting. `C:\a b\` needs quotes for its space, and its last
  // backslash must then be doubled, or it would escape the closing quote and swallow the next
  // argument. `%PATH%` and `^&|<>` must arrive literally, as no command interpreter is meant to be
  // involved.
  const std::vector<std::string> arguments{
      "a b",       "",          "tab\there", "say \"hi\"", "C:\\dir\\",
      "C:\\a b\\", "x\\\\\"y",  "%PATH%",    "^&|<>",      "caf\xc3\xa9 \xf0\x9f\x98\x80",
      "\"\"",      "trailing\\"};
  ASSERT_TRUE(spawn_detached("ervo-fake-tool", arguments));
  const auto run = fake.run();
  // The extra one is argv[0], the program itself. Stopping here on a mismatch also keeps `begin()
  // + 1` below from running past an empty list.
  ASSERT_EQ(run.argv.size(), arguments.size() + 1) << run.command_line;
  EXPECT_EQ(std::vector<std::string>(run.argv.begin() + 1, run.argv.end()), arguments) << run.command_line;
}

TEST(SpawnDetached, AProgramGivenByPathNeedsNoLookup) {
  TemporaryFolder folder;
  std::filesystem::create_directories(folder.path() / L"with space");
  FakeProgram fake(folder.path() / L"with space" / L"tool.exe");
  // The space is in the program's own path, so that path has to be quoted too, or argv[0] would
  // end at `with`.
  ASSERT_TRUE(spawn_detached(utf8(fake.location()), std::vector<std::string>{"x"}));
  EXPECT_EQ(fake.run().argv, (std::vector<std::string>{utf8(fake.location()), "x"}));
}

TEST(SpawnDetached, ErrorTexts) {
  EXPECT_EQ(spawn_detached("ervo-no-such-program", std::vector<std::string>{}).error().message, "program not found");
  // A Windows command line ends at its first zero, so the argument could only arrive cut to `a`;
  // it is refused instead.
  EXPECT_EQ(spawn_detached("rundll32", std::vector<std::string>{std::string("a\0b", 3)}).error().message,
            "nul byte found in provided data");
  // A file that exists but is no program: the system's text and code.
  TemporaryFolder folder;
  const auto not_a_program = folder.path() / L"notes.exe";
  // The temporary stream closes at the end of this statement, so the file is fully written before
  // the start is tried.
  std::ofstream(not_a_program) << "plain text";
  const auto started = spawn_detached(utf8(not_a_program), std::vector<std::string>{});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find(" (os error "), std::string::npos) << started.error().message;
}

TEST(FindProgram, OwnFolderComesBeforeTheSystemAndPath) {
  // rundll32 exists in the system folder; a copy beside the executable wins.
  FakeProgram own(test_program_folder() / L"rundll32.exe");
  EXPECT_EQ(find_program("rundll32").value(), utf8(own.location()));
}

TEST(FindProgram, SystemFolderComesBeforePath) {
  TemporaryFolder folder;
  const PathPrefix path(folder.path());
  FakeProgram on_path(folder.path() / L"rundll32.exe");
  const auto found = find_program("rundll32");
  ASSERT_TRUE(found);
  EXPECT_NE(*found, utf8(on_path.location()));
  // The first letter is left out because the folder may be spelt `System32` or `system32`.
  EXPECT_NE(found->find("ystem32"), std::string::npos) << *found;
}

TEST(FindProgram, PathIsSearchedLastWithExeAppended) {
  TemporaryFolder folder;
  const PathPrefix path(folder.path());
  FakeProgram on_path(folder.path() / L"ervo-path-tool.exe");
  // `.exe` is appended only when missing, and a name with another extension is not turned into the
  // `.exe` beside it.
  EXPECT_EQ(find_program("ervo-path-tool").value(), utf8(on_path.location()));
  EXPECT_EQ(find_program("ervo-path-tool.exe").value(), utf8(on_path.location()));
  EXPECT_FALSE(find_program("ervo-path-tool.com"));
  EXPECT_FALSE(find_program(""));
}

TEST(LoginOpener, HandsTheAddressToRundll32AsOneArgument) {
  // Placed in the test program's own folder, which is searched before the system's, so the opener
  // starts this recorder instead of the real rundll32.
  FakeProgram rundll32(test_program_folder() / L"rundll32.exe");
  // The space and the quote would split or distort the address if it were joined to the command
  // line unquoted.
  const std::string url = "https://studio.example/app-login.html?next=/studio a\"b";
  ASSERT_TRUE(ervo::commands::launch_default_browser(url));
  const auto run = rundll32.run();
  ASSERT_EQ(run.argv.size(), 3u) << run.command_line;
  EXPECT_EQ(run.argv[1], "url.dll,FileProtocolHandler");
  EXPECT_EQ(run.argv[2], url);
}

// The real rundll32 and url.dll of the system, with a stand-in browser registered for https (in the machine's
// classes, which wine's shell reads; the previous handler is put back afterwards).
class HttpsHandler {
 public:
  // Reads the present default value before `set` overwrites it, since the destructor has only
  // `old_` to restore from.
  explicit HttpsHandler(const std::wstring& command) {
    ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                      nullptr);
    wchar_t old[2048];
    DWORD size = sizeof old;
    DWORD type = 0;
    if (::RegQueryValueExW(key_, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
      // The registry counts bytes, and the stored size normally includes the terminator. It stays
      // inside `old_`, which is why the destructor writes size() characters while `set` adds one.
      old_ = std::wstring(old, size / sizeof(wchar_t));
    }
    set(command);
  }
  // A copy would close the same key twice and restore the old command twice.
  HttpsHandler(const HttpsHandler&) = delete;
  HttpsHandler& operator=(const HttpsHandler&) = delete;
  ~HttpsHandler() {
    if (old_) {
      ::RegSetValueExW(key_, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(old_->data()),
                       static_cast<DWORD>(old_->size() * sizeof(wchar_t)));
    } else {
      ::RegDeleteValueW(key_, nullptr);
    }
    ::RegCloseKey(key_);
  }
  // False when the key could not be opened for writing, for example without the rights for the
  // machine's classes; the test checks it before relying on the handler.
  bool valid() const { return key_ != nullptr; }

 private:
  static constexpr const wchar_t* kKey = L"Software\\Classes\\https\\shell\\open\\command";
  void set(const std::wstring& command) {
    ::RegSetValueExW(key_, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                     static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  }
  HKEY key_ = nullptr;
  // Empty when there was no string value to keep; the destructor then deletes the default value.
  std::optional<std::wstring> old_;
};

TEST(LoginOpener, ReachesTheRegisteredBrowserThroughTheSystemsRundll32) {
  ervo::testing::TemporaryFolder folder;
  FakeProgram browser(folder.path() / L"stand-in-browser.exe");
  // The command becomes `"<path>" "%1"`: the shell puts the address in place of %1, and the quotes
  // keep both the path and the address whole.
  const HttpsHandler handler(L"\"" + browser.location().wstring() + L"\" \"%1\"");
  ASSERT_TRUE(handler.valid());
  // Makes sure that no recorder named rundll32 is left in the test program's folder, where it
  // would be found first and the system's own would go untested.
  ASSERT_NE(find_program("rundll32").value().find("ystem32"), std::string::npos);

  const std::string url = "https://studio.example/app-login.html?next=/studio&x=1";
  ASSERT_TRUE(ervo::commands::launch_default_browser(url));
  const auto run = browser.run();
  ASSERT_EQ(run.argv.size(), 2u) << run.command_line;
  EXPECT_EQ(run.argv[1], url);
}

TEST(LoginOpener, TwoCallsStartTwoProcesses) {
  FakeProgram rundll32(test_program_folder() / L"rundll32.exe");
  ASSERT_TRUE(ervo::commands::launch_default_browser("https://a.test/1"));
  ASSERT_TRUE(ervo::commands::launch_default_browser("https://a.test/2"));
  // Sorted below because the two processes run independently and may record themselves in either
  // order. Index 2 is the address, after the program and the url.dll argument.
  std::vector<std::string> seen{rundll32.run(0).argv.at(2), rundll32.run(1).argv.at(2)};
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"https://a.test/1", "https://a.test/2"}));
}

}  // namespace
