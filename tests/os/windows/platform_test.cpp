// The Windows platform layer's services: randomness, UTF-8 and UTF-16, the executable's path, the per-user folders,
// threads with a stack reservation and their names.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/invoke_key.hpp"
#include "os/app_folders.hpp"
#include "os/executable_path.hpp"
#include "os/random.hpp"
#include "os/temporary_folder.hpp"
#include "os/threads.hpp"
#include "os/windows/win32.hpp"
#include "support/recorded_run.hpp"

namespace {

namespace win32 = ervo::os::win32;

TEST(Random, FillsEveryByteAndDiffersBetweenDraws) {
  std::array<std::uint8_t, 4096> first{};
  std::array<std::uint8_t, 4096> second{};
  ASSERT_TRUE(ervo::os::fill_random(first));
  ASSERT_TRUE(ervo::os::fill_random(second));
  // Both arrays start zeroed, so a fill that reports success but writes nothing would leave them
  // equal and fail here.
  EXPECT_NE(first, second);
  // 4096 uniform bytes leave a zero gap of 64 bytes with probability 256^-64: the tail is written too.
  EXPECT_TRUE(std::any_of(first.end() - 64, first.end(), [](std::uint8_t b) { return b != 0; }));
  // Each of the 256 byte values is expected 16 times in 4096 uniform bytes, so nearly all of them
  // turn up and more than 200 is no tight bound.
  EXPECT_GT(std::set<std::uint8_t>(first.begin(), first.end()).size(), 200u);
  EXPECT_TRUE(ervo::os::fill_random({}));
}

TEST(Random, InvokeKeysAreFresh) {
  const auto a = ervo::generate_invoke_key();
  const auto b = ervo::generate_invoke_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 20u);
  EXPECT_NE(*a, *b);
}

TEST(Utf16, ConvertsBothWaysAndRefusesIllFormedText) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  // The emoji's code point is U+1F600: less 0x10000 that is 0xF600, whose upper ten bits 0x3D give
  // 0xD83D and lower ten bits 0x200 give 0xDE00. The last pair passes the length 3, because a
  // constructor from a bare pointer would stop at the zero.
  const Case cases[] = {
      {"", L""},
      {"plain", L"plain"},
      {"caf\xc3\xa9", L"caf\u00e9"},
      {"\xe2\x82\xac", L"\u20ac"},
      {"\xf0\x9f\x98\x80", L"\xd83d\xde00"},  // above U+FFFF: a surrogate pair, not cut to 16 bits
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win32::to_utf16(c.utf8).value(), c.utf16) << c.utf8;
    EXPECT_EQ(win32::to_utf8(c.utf16).value(), c.utf8) << c.utf8;
  }
  // In order: a byte that UTF-8 never uses, a lead byte without its continuation, an encoded
  // surrogate (U+D800) and an overlong form of the slash.
  for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    EXPECT_EQ(win32::to_utf16(bad).error().message, "invalid UTF-8");
  }
  // One string ends after a high surrogate, the other has a low surrogate with no high one before
  // it.
  for (const std::wstring& bad : {std::wstring(L"\xd83d"), std::wstring(L"x\xde00y")}) {
    EXPECT_EQ(win32::to_utf8(bad).error().message, "invalid UTF-16");
  }
}

// Paths built from UTF-8 through the explicit conversion keep non-ASCII names (a path made from a std::string
// would read the ANSI code page).
TEST(Utf16, NonAsciiFolderNamesSurviveTheFileSystem) {
  ervo::testing::TemporaryFolder folder;
  const std::string name = "caf\xc3\xa9-\xd0\xb4\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5-\xf0\x9f\x98\x80";
  const std::filesystem::path made = folder.path() / win32::to_utf16(name).value();
  ASSERT_TRUE(::CreateDirectoryW(made.c_str(), nullptr));
  bool listed = false;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    listed = listed || win32::to_utf8(entry.path().filename().native()).value() == name;
  }
  EXPECT_TRUE(listed);
}

TEST(ExecutablePath, NamesThisTestProgram) {
  const auto path = ervo::os::current_executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename().wstring(), L"ervo_windows_platform_tests.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

TEST(AppFolders, LiveUnderLocalAppDataNamedByTheIdentifier) {
  wchar_t local[MAX_PATH];
  // On success the count leaves out the terminator, so it can serve directly as the string length
  // two lines below.
  const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
  ASSERT_GT(length, 0u);
  const std::filesystem::path expected = std::filesystem::path(std::wstring(local, length)) / L"com.halvette.studio";
  EXPECT_EQ(ervo::os::app_data_folder("com.halvette.studio").value(), expected);
  // Data and cache share one folder on Windows, so whatever clears the cache must not remove the
  // whole folder.
  EXPECT_EQ(ervo::os::app_cache_folder("com.halvette.studio").value(), expected);
  EXPECT_EQ(ervo::os::app_data_folder("caf\xc3\xa9").value().filename().wstring(), L"caf\u00e9");
}

// Without the reservation the thread would get the executable's default stack (2 MiB) and overflow.
TEST(Threads, RunsTheBodyWithTheReservedStackAndWaits) {
  int ran = 0;
  // The 6 MiB array fits in 8 MiB with 2 MiB to spare. Capturing `ran` by reference relies on the
  // call returning only after the body has ended.
  const auto status = ervo::os::run_on_thread_and_wait(8 * 1024 * 1024, [&ran] {
    // Being volatile keeps the array and the accesses to both its ends from being optimised away,
    // which would leave the stack unused.
    volatile char deep[6 * 1024 * 1024];
    deep[0] = 1;
    deep[sizeof deep - 1] = 2;
    ran = deep[0] + deep[sizeof deep - 1];
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(ran, 3);
}

TEST(Threads, NameIsTheThreadDescription) {
  using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time because older Windows versions lack the function; a direct import would
  // keep the whole test program from starting there.
  const auto get_description =
      win32::find_function<GetThreadDescriptionFunction>(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
  if (get_description == nullptr) GTEST_SKIP() << "this system has no thread descriptions";
  std::wstring seen;
  // Naming and reading happen on the same thread, since GetCurrentThread gives a pseudo handle
  // that means whichever thread uses it. The text is copied into `seen` before the system's buffer
  // is freed.
  ASSERT_TRUE(ervo::os::run_on_thread_and_wait(1 << 20, [&] {
    ervo::os::name_current_thread("ervo-gen-config");
    PWSTR description = nullptr;
    if (SUCCEEDED(get_description(::GetCurrentThread(), &description)) && description != nullptr) {
      seen = description;
      ::LocalFree(description);
    }
  }));
  EXPECT_EQ(seen, L"ervo-gen-config");
}

TEST(SystemMessages, CarryTheCodeAndNoTrailingLineEnd) {
  const std::string text = win32::os_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  // Longer than the bare suffix means that some message text stands before the code.
  EXPECT_GT(text.size(), std::string(" (os error 2)").size());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace

namespace {

// Sets TMP and TEMP for one scope and puts the earlier values back.
class TemporaryVariables {
 public:
  // Both old values are read before either variable changes. A null argument removes that
  // variable, which is how a test makes TMP absent.
  TemporaryVariables(const wchar_t* tmp, const wchar_t* temp) {
    for (const wchar_t* name : {L"TMP", L"TEMP"}) {
      wchar_t value[32768];
      const DWORD length = ::GetEnvironmentVariableW(name, value, 32768);
      saved_.emplace_back(name, length > 0 ? std::optional<std::wstring>(std::wstring(value, length)) : std::nullopt);
    }
    ::SetEnvironmentVariableW(L"TMP", tmp);
    ::SetEnvironmentVariableW(L"TEMP", temp);
  }
  ~TemporaryVariables() {
    // A saved nullopt becomes a null pointer, which makes SetEnvironmentVariableW delete the
    // variable.
    for (const auto& [name, value] : saved_) ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

// Makes `path` and the folders above it, at any length (the extended-length form takes them all).
bool make_folders(const std::wstring& path) {
  // The search starts at index 3 to step over the root's separator. For `C:\a\b` the first hit is
  // index 4, which makes `C:\a`; the next search finds nothing, and substr with npos then takes
  // the whole path.
  for (std::size_t at = path.find(L'\\', 3);; at = path.find(L'\\', at + 1)) {
    const std::wstring part = L"\\\\?\\" + path.substr(0, at);
    if (!::CreateDirectoryW(part.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return false;
    // This test must come before the loop's step, where npos + 1 would wrap to 0 and start the
    // walk again.
    if (at == std::wstring::npos) return true;
  }
}

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(::towlower(c));
  return text;
}

TEST(TemporaryFolder, IsTmpThenTempReadWholeAtAnyLengthWithoutItsTrailingSeparator) {
  wchar_t base[MAX_PATH + 1];
  ASSERT_GT(::GetTempPathW(MAX_PATH + 1, base), 0u);
  std::wstring long_folder = std::wstring(base) + L"ervo-long-temp-" + std::to_wstring(::GetCurrentProcessId());
  // Each round adds a separator and at most 60 letters, capped to land on 300: from 270 it adds 1
  // + min(60, 29) = 30. The short components stay within the file system's limit for a single
  // name.
  while (long_folder.size() < 300)
    long_folder += L"\\" + std::wstring(std::min<std::size_t>(60, 299 - long_folder.size()), L't');
  ASSERT_EQ(long_folder.size(), 300u);
  ASSERT_TRUE(make_folders(long_folder));
  // 16 + 290 = 306 characters, beyond MAX_PATH, and in one component that is not expected to
  // exist, so the value must come back whole without help from the file system.
  const std::wstring missing = L"C:\\users\\tester\\" + std::wstring(290, L'm');
  struct Case {
    const wchar_t* tmp;
    std::wstring temp;
    std::wstring expected;
  };
  // TMP wins over TEMP when both are set. A trailing separator is dropped except at a drive root,
  // where `C:` alone would mean the current folder of that drive.
  for (const Case& c : {Case{nullptr, missing, missing}, Case{nullptr, missing + L"\\", missing},
                        Case{L"C:\\short", long_folder, L"C:\\short"}, Case{nullptr, L"C:\\", L"C:\\"},
                        Case{nullptr, L"C:\\temp\\", L"C:\\temp"}}) {
    const TemporaryVariables variables(c.tmp, c.temp.c_str());
    EXPECT_EQ(ervo::os::temporary_folder().wstring(), c.expected) << c.temp.size();
  }
  // An existing long one is that folder, by its short name.
  {
    const TemporaryVariables variables(nullptr, long_folder.c_str());
    const std::wstring chosen = ervo::os::temporary_folder().wstring();
    EXPECT_LT(chosen.size(), static_cast<std::size_t>(MAX_PATH));
    std::wstring named(32768, L'\0');
    // The returned count trims the buffer to the path; a failed call returns 0, leaves `named`
    // empty and so fails the comparison.
    named.resize(::GetLongPathNameW(chosen.c_str(), named.data(), static_cast<DWORD>(named.size())));
    EXPECT_EQ(lower(named), lower(long_folder));
  }
  // Goes from the deepest folder upwards because RemoveDirectoryW takes only empty folders. It
  // stops once `level` is no longer than the temp path, so that folder itself is left alone.
  for (std::wstring level = long_folder; level.size() > std::wcslen(base); level.erase(level.rfind(L'\\'))) {
    ::RemoveDirectoryW((L"\\\\?\\" + level).c_str());
  }
}

}  // namespace
