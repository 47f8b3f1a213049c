// The Win32 window and the executable's resources, on the real window system of wine: the window `main` (title,
// inner size and minimum at 100 % and 150 %, icon), closing it ends the program with 0; icon 32512 read back through
// the system equals the icon file's pixels; version information and manifest as built.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "backends/win32/win32_platform.hpp"
#include "support/child_process.hpp"
#include "support/recorded_run.hpp"

namespace {

using ervo::testing::test_program_folder;

// Starts the window shell as a separate process and checks it from outside, as the system and a
// user would meet it. The window test sets the DPI through SystemDpi first, since a program reads
// it at its start, and then compares what observe_window_shell gathered: sizes, output and exit
// code. The resource tests open no window: they run the shell with `icon-rgba` or read the version
// block and the manifest out of its file.
std::wstring window_shell() { return (test_program_folder() / ERVO_WINDOW_SHELL).wstring(); }

// Sets the system DPI that programs started afterwards see (wine reads it when a program starts).
class SystemDpi {
 public:
  explicit SystemDpi(DWORD dpi) { set(dpi); }
  // A copy would set the DPI back to 96 at its own end, while the other object still counts on its
  // value.
  SystemDpi(const SystemDpi&) = delete;
  SystemDpi& operator=(const SystemDpi&) = delete;
  // Writes 96, the 100 % scale, not the value found before, so the tests that follow start from a
  // known setting.
  ~SystemDpi() { set(96); }

 private:
  static void set(DWORD dpi) {
    HKEY key = nullptr;
    // Opens the key or creates it where it does not exist yet. A failure here is not reported: the
    // system keeps its old DPI, and the 150 % case then fails on its sizes.
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                          nullptr) == ERROR_SUCCESS) {
      ::RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof dpi);
      ::RegCloseKey(key);
    }
  }
};

// The defaults match no expectation: if no process or window comes up, the sizes stay 0 x 0 and
// the exit code 0xFFFFFFFF, so an early return cannot pass for a good run.
struct ObservedWindow {
  SIZE client{};
  SIZE smallest_client{};
  std::string output;
  DWORD exit_code = 0xFFFFFFFF;
};

// Measures the area without title bar and borders, which is what the inner sizes of the window
// options mean.
SIZE client_size(HWND window) {
  RECT rect{};
  ::GetClientRect(window, &rect);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

// Starts the window shell, finds its window, shrinks it as far as it goes, closes it like a user and waits.
ObservedWindow observe_window_shell() {
  ObservedWindow seen;
  // The quotes keep a path with spaces together as one argument. The string is not const because
  // CreateProcessW may write into the buffer it is given.
  std::wstring command_line = L"\"" + window_shell() + L"\"";
  // TRUE makes both pipe ends inheritable. The read end is taken out again below, so the child
  // gets the write end only.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  if (!::CreatePipe(&out_read, &out_write, &inheritable, 0)) return seen;
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out_write;
  // Errors go into the same pipe as normal output, so an error line also breaks the comparison of
  // the output.
  startup.hStdError = out_write;
  PROCESS_INFORMATION started{};
  // Handles must be inherited for the child to write into the pipe. The parent's own write end is
  // closed directly afterwards, because a reader sees the end of a pipe only when every write
  // handle is closed.
  const BOOL created = ::CreateProcessW(window_shell().c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &started);
  ::CloseHandle(out_write);
  if (!created) {
    ::CloseHandle(out_read);
    return seen;
  }
  HWND window = nullptr;
  // Waits up to 600 x 50 ms = 30 seconds. Class and title must both match, so a window with a
  // wrong title counts as not found.
  for (int waited = 0; waited < 600 && window == nullptr; ++waited) {
    window = ::FindWindowW(L"ErvoStudioWindow", L"ERVO Studio");
    if (window == nullptr) ::Sleep(50);
  }
  if (window != nullptr) {
    ::Sleep(200);  // the window is sized right after it was made
    seen.client = client_size(window);
    ::SetWindowPos(window, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The 100 x 100 asked for is far below the minimum, so the size measured here is the smallest
    // one the window lets itself be given.
    seen.smallest_client = client_size(window);
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  }
  // A shell that does not end within 30 seconds is stopped with 99, so the test fails on the exit
  // code and does not hang.
  if (::WaitForSingleObject(started.hProcess, 30000) != WAIT_OBJECT_0) ::TerminateProcess(started.hProcess, 99);
  ::GetExitCodeProcess(started.hProcess, &seen.exit_code);
  // Read only after the process has ended, so the shell's output must fit into the pipe's buffer;
  // a child blocked on a full pipe would run into the timeout above.
  seen.output = ervo::testing::read_all(out_read);
  ::CloseHandle(out_read);
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return seen;
}

TEST(Window, MainAtEveryScaleThenCloseExitsZero) {
  struct Case {
    DWORD dpi;
    SIZE client;
    SIZE minimum;
  };
  // Sizes are given in logical pixels and grow with the DPI: 144 / 96 = 1.5, so 1440 x 900 becomes
  // 2160 x 1350 and 1024 x 640 becomes 1536 x 960.
  for (const Case& c : {Case{96, {1440, 900}, {1024, 640}}, Case{144, {2160, 1350}, {1536, 960}}}) {
    // Lives for one round of the loop: set before the shell starts, back to 96 before the next
    // case.
    const SystemDpi dpi(c.dpi);
    const ObservedWindow seen = observe_window_shell();
    EXPECT_EQ(seen.client.cx, c.client.cx) << c.dpi;
    EXPECT_EQ(seen.client.cy, c.client.cy) << c.dpi;
    EXPECT_EQ(seen.smallest_client.cx, c.minimum.cx) << c.dpi;
    EXPECT_EQ(seen.smallest_client.cy, c.minimum.cy) << c.dpi;
    EXPECT_EQ(seen.output, "window ready, icon set\n") << c.dpi;
    EXPECT_EQ(seen.exit_code, 0u) << c.dpi;
  }
}

// A file that cannot be opened gives an empty vector, so callers have to check the size.
std::vector<char> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Resources, IconReadBackThroughTheSystemIsTheIconFilesPixels) {
  ASSERT_EQ(::GetSystemMetrics(SM_CXICON), 32) << "the expected pixels are the icon file's 32 x 32 image";
  ervo::testing::TemporaryFolder folder;
  const auto output = folder.path() / L"icon.rgba";
  std::wstring command_line = L"\"" + window_shell() + L"\" icon-rgba \"" + output.wstring() + L"\"";
  const auto outcome = ervo::testing::run_child(window_shell(), command_line, ervo::testing::OutputMode::pipe);
  ASSERT_EQ(outcome.exit_code, 0u) << outcome.err;
  const auto expected = read_file(test_program_folder() / L"icon32.rgba");
  // Width and height take 8 bytes, the pixels 32 x 32 x 4 = 4096, together 4104. This also keeps
  // two unreadable files from comparing equal as empty.
  ASSERT_EQ(expected.size(), 8u + 32 * 32 * 4);
  EXPECT_TRUE(read_file(output) == expected);
}

TEST(Resources, AProgramWithoutIconHasNoDefaultIcon) {
  // This test program is built without the resources.
  EXPECT_FALSE(ervo::backends::win32::load_executable_icon().has_value());
}

// The returned length counts the closing zero, so `0.1.1` is reported as 6 and cut to 5
// characters. The query names language 0000 and code page 04B0, the pair that the version test
// also expects in the translation table.
std::wstring version_string(const std::vector<BYTE>& block, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT length = 0;
  const std::wstring query = std::wstring(L"\\StringFileInfo\\000004B0\\") + name;
  if (!::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) || value == nullptr) {
    return L"<missing>";
  }
  return std::wstring(value, length > 0 ? length - 1 : 0);
}

TEST(Resources, VersionInformation) {
  const std::wstring file = window_shell();
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(file.c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The pointer leads into `block`, which therefore has to stay alive and unchanged while the
  // fields are read.
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // MAKELONG takes the low word first: 0.1 is 0x00000001 and 1.0 is 0x00010000, which together
  // make version 0.1.1.0.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 0));  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 1));  // .1.0
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(1, 0));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  WORD* translation = nullptr;
  ASSERT_TRUE(
      ::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
  // Four bytes are exactly one pair of language and code page, so reading the two words below
  // stays inside the value.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(translation[0], 0x0000);
  EXPECT_EQ(translation[1], 0x04B0);
  EXPECT_EQ(version_string(block, L"CompanyName"), L"halvette");
  EXPECT_EQ(version_string(block, L"FileDescription"), L"ERVO Studio");
  EXPECT_EQ(version_string(block, L"FileVersion"), L"0.1.1");
  EXPECT_EQ(version_string(block, L"ProductName"), L"ERVO Studio");
  EXPECT_EQ(version_string(block, L"ProductVersion"), L"0.1.1");
}

TEST(Resources, ManifestAsksForCommonControlsDpiAwarenessUtf8AndLongPathsOnWindows10) {
  // Loaded as data only: none of the program's code runs, but its resources can be found.
  HMODULE image = ::LoadLibraryExW(window_shell().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(image, nullptr);
  HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr);
  const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(image, found)));
  // Copied with its size, because the resource is not zero-terminated and its memory goes away
  // with FreeLibrary.
  const std::string manifest(bytes, ::SizeofResource(image, found));
  ::FreeLibrary(image);
  // The parts are looked up as plain text, so a change in spacing or attribute order in the
  // manifest fails here even if its meaning stays the same.
  for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "publicKeyToken=\"6595b64144ccf1df\"", ">PerMonitorV2<", ">UTF-8</activeCodePage>",
                           ">true</longPathAware>", "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(manifest.find("requestedExecutionLevel"), std::string::npos);
}

}  // namespace
