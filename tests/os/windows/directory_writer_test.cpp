// Writing below the update folder on Windows: nothing through a planted link or junction, no device names or data
// streams, CREATE_NEW semantics; the ordinary tree is written.
#include "os/directory_writer.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>

#include "os/windows/win32.hpp"
#include "support/recorded_run.hpp"

namespace {

using ervo::os::DirectoryWriter;
using ervo::testing::TemporaryFolder;

// Creates directories and files through DirectoryWriter in temporary folders, then looks at the
// disk by other means, so a refusal is judged by what it left behind as well as by its error.
// Paths are given as lists of UTF-8 components; make_directories makes the leading ones and
// create_file the last. make_link plants links and confirms them with is_link, so the link test
// can skip itself where none can be made.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks at the link itself, not its target, and covers junctions too. A missing path returns a
// value with all bits set, so it must be ruled out before the flag is tested.
bool is_link(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Under wine a link is planted as the host's symbolic link (wine's CreateSymbolicLinkW makes none), with the host's
// ln started through wine; on Windows CreateSymbolicLinkW makes it.
bool make_link(const std::filesystem::path& link, const std::filesystem::path& target, bool directory) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  // Only wine exports this function, so finding it also decides which way the link is made.
  const auto unix_name =
      ervo::os::win32::find_function<UnixName>(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
  if (unix_name == nullptr) {
    const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) && is_link(link);
  }
  const auto host = [&](const std::filesystem::path& path) {
    char* name = unix_name(path.c_str());
    std::string text = name != nullptr ? name : "";
    // The returned name lives on the process heap and is the caller's to free, after it has been
    // copied.
    if (name != nullptr) ::HeapFree(::GetProcessHeap(), 0, name);
    return ervo::os::win32::to_utf16(text).value_or(L"");
  };
  // The link does not exist yet, so its parent is translated and the file name appended. The
  // quotes keep paths with spaces whole.
  std::wstring command_line =
      L"ln -s \"" + host(target) + L"\" \"" + host(link.parent_path()) + L"/" + link.filename().wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // CreateProcessW may write to its command line, hence the mutable buffer.
  if (!::CreateProcessW(L"Z:\\bin\\ln", command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started)) {
    return false;
  }
  ::WaitForSingleObject(started.hProcess, 10000);
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  // The exit code of ln is not consulted; what is on the disk decides.
  return is_link(link);
}

TEST(DirectoryWriter, WritesATreeOfNewFiles) {
  TemporaryFolder root;
  auto writer = DirectoryWriter::open(root.path());
  ASSERT_TRUE(writer) << writer.error().message;
  const std::vector<std::string> file{"bin", "caf\xc3\xa9", "setup.exe"};
  // The 2 limits this to "bin" and the folder below it; "setup.exe" is left for create_file.
  ASSERT_TRUE((*writer)->make_directories(file, 2));
  ASSERT_TRUE((*writer)->make_directories(file, 2)) << "existing directories are kept";
  auto created = (*writer)->create_file(file);
  ASSERT_TRUE(created) << created.error().message;
  const std::string content = "MZ payload";
  ASSERT_TRUE((*created)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  ASSERT_TRUE((*created)->close());
  // The UTF-8 component must appear on disk under its UTF-16 name.
  EXPECT_EQ(read_file(root.path() / L"bin" / L"caf\u00e9" / L"setup.exe"), content);

  const auto again = (*writer)->create_file(file);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message.ends_with("(os error 80)")) << again.error().message;  // ERROR_FILE_EXISTS
}

TEST(DirectoryWriter, NothingGoesThroughAPlantedLink) {
  TemporaryFolder root;
  TemporaryFolder outside;
  const auto victim = outside.path() / L"victim.exe";
  std::ofstream(victim) << "original";
  if (!make_link(root.path() / L"sub", outside.path(), true) || !make_link(root.path() / L"a.exe", victim, false)) {
    GTEST_SKIP() << "this system makes no symbolic links";
  }
  auto writer = DirectoryWriter::open(root.path());
  ASSERT_TRUE(writer);
  const std::vector<std::string> through_directory{"sub", "x.exe"};
  // An existing directory is normally accepted, but not when that name is a link.
  EXPECT_FALSE((*writer)->make_directories(through_directory, 1));
  EXPECT_FALSE((*writer)->create_file(through_directory));
  // Here the last component is the link; following it would reach the victim file.
  EXPECT_FALSE((*writer)->create_file(std::vector<std::string>{"a.exe"}));
  EXPECT_FALSE(std::filesystem::exists(outside.path() / L"x.exe"));
  EXPECT_EQ(read_file(victim), "original");

  TemporaryFolder holder;
  ASSERT_TRUE(make_link(holder.path() / L"linked-root", outside.path(), true));
  EXPECT_FALSE(DirectoryWriter::open(holder.path() / L"linked-root")) << "the root itself must not be a link";
}

TEST(DirectoryWriter, NamesThatWindowsReadsAsSomethingElseAreRefused) {
  TemporaryFolder root;
  auto writer = DirectoryWriter::open(root.path());
  ASSERT_TRUE(writer);
  // Device names count in any case and with any extension. The others are a data stream, a
  // trailing dot or space that Windows would drop, forbidden characters, a control character and
  // invalid UTF-8.
  for (const char* name : {"CON", "nul.txt", "Aux", "prn.exe", "COM1.log", "lpt9", "setup.exe:stream", "x.", "x ",
                           "a|b", "a\"b", "a?b", "tab\tname", "\xff"}) {
    const auto created = (*writer)->create_file(std::vector<std::string>{name});
    ASSERT_FALSE(created) << name;
    EXPECT_TRUE(created.error().message.ends_with("(os error 123)")) << name << ": " << created.error().message;
    EXPECT_FALSE((*writer)->make_directories(std::vector<std::string>{name}, 1)) << name;
  }
  // Near misses that must stay usable: COM10, for example, has two digits and is no reserved name.
  for (const char* name : {"CONSOLE", "con_x.exe", "COM10", "nul-free.txt", ".hidden"}) {
    auto created = (*writer)->create_file(std::vector<std::string>{name});
    ASSERT_TRUE(created) << name << ": " << created.error().message;
    EXPECT_TRUE((*created)->close());
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root.path())) ++entries;
  // Exactly the five accepted names, so none of the refused ones left an entry, not even a
  // shortened "x".
  EXPECT_EQ(entries, 5u);
}

}  // namespace
