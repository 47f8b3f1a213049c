// The names under which downloads are saved: never one that is taken, numbered as browsers number them.
#include "framework/download_name.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using ervo::framework::download_file_name;
using ervo::framework::kMaxNumberedDownloadNames;
using ervo::framework::unused_download_name;

struct NameCase {
  const char* name;
  std::string suggested;
  std::set<std::string> taken;
  std::string saved_as;
};

class UnusedDownloadName : public testing::TestWithParam<NameCase> {};

TEST_P(UnusedDownloadName, NeverReplacesATakenName) {
  const NameCase& c = GetParam();
  const auto name = unused_download_name(download_file_name(c.suggested),
                                         [&](const std::string& candidate) { return c.taken.contains(candidate); });
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, c.saved_as);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusedDownloadName,
    testing::Values(
        NameCase{"free_name_kept", "victim.txt", {"other.txt"}, "victim.txt"},
        NameCase{"numbered_before_the_extension", "victim.txt", {"victim.txt"}, "victim (1).txt"},
        NameCase{
            "first_free_number", "victim.txt", {"victim.txt", "victim (1).txt", "victim (2).txt"}, "victim (3).txt"},
        NameCase{"gap_filled", "victim.txt", {"victim.txt", "victim (2).txt"}, "victim (1).txt"},
        NameCase{"last_extension_only", "archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        NameCase{"no_extension", "README", {"README"}, "README (1)"},
        NameCase{"leading_dot_is_no_extension", ".profile", {".profile"}, ".profile (1)"},
        NameCase{"trailing_dot_is_no_extension", "notes.", {"notes."}, "notes. (1)"},
        NameCase{"path_separators_flattened", "../../.bashrc", {}, ".._.._.bashrc"},
        NameCase{"backslashes_flattened", "..\\evil.exe", {}, ".._evil.exe"},
        NameCase{"parent_name", "..", {}, "download"}, NameCase{"folder_name", ".", {"download"}, "download (1)"},
        NameCase{"empty_name", "", {}, "download"},
        NameCase{"engine_text_kept",
                 "r\xC3\xA9sum\xC3\xA9 (final).pdf",
                 {"r\xC3\xA9sum\xC3\xA9 (final).pdf"},
                 "r\xC3\xA9sum\xC3\xA9 (final) (1).pdf"}),
    [](const testing::TestParamInfo<NameCase>& param_info) { return std::string(param_info.param.name); });

TEST(UnusedDownloadName, GivesUpAfterTheLastNumberInsteadOfReplacing) {
  int asked = 0;
  const auto name = unused_download_name("victim.txt", [&](const std::string&) {
    ++asked;
    return true;
  });
  EXPECT_FALSE(name);
  EXPECT_EQ(asked, kMaxNumberedDownloadNames + 1);
}

}  // namespace
