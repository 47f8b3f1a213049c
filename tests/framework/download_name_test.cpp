// The names under which downloads are saved: never one that is taken, numbered as browsers number them.
#include "framework/download_name.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using ervo::framework::download_file_name;
using ervo::framework::kMaxNumberedDownloadNames;
using ervo::framework::name_length;
using ervo::framework::NameLimit;
using ervo::framework::NameUnit;
using ervo::framework::unused_download_name;

// Linux file systems take 255 bytes; WebKitGTK adds ".wkdownload~" (12 bytes) for its partial file's backup.
constexpr NameLimit kLinuxEngine{255, NameUnit::utf8_byte, 12};

// One suggested name, the names already present in the folder and the name expected in the end.
struct NameCase {
  // Becomes part of the test's name, so it must be unique within the suite and consist of letters,
  // digits and underscores.
  const char* name;
  std::string suggested;
  // Compared with each candidate exactly, byte for byte.
  std::set<std::string> taken;
  std::string saved_as;
};

// Adds nothing to the base class, which hands the case to the test body through GetParam().
class UnusedDownloadName : public testing::TestWithParam<NameCase> {};

TEST_P(UnusedDownloadName, NeverReplacesATakenName) {
  const NameCase& c = GetParam();
  // The two steps run in this order: download_file_name first turns the suggestion into a plain
  // file name, then unused_download_name numbers it if it is taken. A suggestion of `.` thus
  // becomes `download`, and `download (1)` when that exists.
  const auto name = unused_download_name(download_file_name(c.suggested), kLinuxEngine,
                                         [&](const std::string& candidate) { return c.taken.contains(candidate); });
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, c.saved_as);
}

// The number goes before the last dot, so `archive.tar.gz` becomes `archive.tar (1).gz`; a dot at
// the very start or end does not begin an extension. The lowest free number wins: with the plain
// name and (2) taken, the result is (1). Each separator becomes an underscore, which turns
// `../../.bashrc` into the single name `.._.._.bashrc`.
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
  // The predicate calls every name taken, so the search has to end by its own limit and return
  // nothing.
  const auto name = unused_download_name("victim.txt", kLinuxEngine, [&](const std::string&) {
    ++asked;
    return true;
  });
  EXPECT_FALSE(name);
  // The plain name is asked about first, then the numbers from 1 to the limit, hence the one extra
  // call.
  EXPECT_EQ(asked, kMaxNumberedDownloadNames + 1);
}

// The count is in pieces, not bytes: 150 times a two-byte character gives 300 bytes.
std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text.append(piece);
  return text;
}

// A family emoji: man, ZWJ, woman, ZWJ, girl (18 bytes, one grapheme cluster).
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

// Like NameCase, but with a limit of its own and a number of refusals in place of a set of taken
// names.
struct CutCase {
  const char* name;
  std::string suggested;
  NameLimit limit;
  int taken_count;  // this many of the first names tried are taken
  std::string saved_as;
};

// A separate fixture, since a parameterised suite takes one parameter type.
class LongDownloadName : public testing::TestWithParam<CutCase> {};

// Every name the engine writes (the download's and its partial files') must fit the file system's limit, or nothing
// is saved at all.
TEST_P(LongDownloadName, IsCutToFitWithItsExtensionAndWholeGraphemeClusters) {
  const CutCase& c = GetParam();
  std::set<std::string> taken;
  const auto name = unused_download_name(c.suggested, c.limit, [&](const std::string& candidate) {
    // The set's size serves as the counter, which works because the names tried differ from one
    // another. With a taken_count of 2, the plain name and (1) are refused and (2) is accepted.
    if (static_cast<int>(taken.size()) < c.taken_count) {
      taken.insert(candidate);
      return true;
    }
    return false;
  });
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, c.saved_as);
  // The engine's suffix counts towards the limit: with kLinuxEngine the name itself may have 255 -
  // 12 = 243 bytes.
  EXPECT_LE(name_length(*name, c.limit.unit) + c.limit.engine_suffix_length, c.limit.max_length);
  // The refused names had to fit too, as each of them would have been used had it been free.
  for (const std::string& tried : taken) {
    EXPECT_LE(name_length(tried, c.limit.unit) + c.limit.engine_suffix_length, c.limit.max_length) << tried;
  }
}

// Of the 243 bytes kLinuxEngine leaves, `.txt` takes 4, so the stem gets 239, and 235 once ` (1)`
// is added. Whole units are then counted: 119 two-byte characters, 59 four-byte ones, 79 accented
// letters of 3 bytes (78 when numbered), 29 flags of 8 bytes, 13 families of 18. With UTF-16 units
// and no suffix, 255 - 4 = 251 leaves room for 125 surrogate pairs. In the endless cluster, 243 -
// 8 for ` (3).txt` leaves 235: the `a` and 117 accents. An extension too long to keep is cut as
// part of the stem.
INSTANTIATE_TEST_SUITE_P(
    Cases, LongDownloadName,
    testing::Values(
        CutCase{"fits_unchanged", repeated("a", 239) + ".txt", kLinuxEngine, 0, repeated("a", 239) + ".txt"},
        CutCase{"ascii_cut_before_extension", repeated("a", 296) + ".txt", kLinuxEngine, 0,
                repeated("a", 239) + ".txt"},
        CutCase{"numbered_cut_further", repeated("a", 296) + ".txt", kLinuxEngine, 1, repeated("a", 235) + " (1).txt"},
        CutCase{"whole_two_byte_characters", repeated("\xC3\xA9", 150) + ".pdf", kLinuxEngine, 0,
                repeated("\xC3\xA9", 119) + ".pdf"},
        CutCase{"whole_four_byte_characters", repeated("\xF0\x9F\x98\x80", 70) + ".zip", kLinuxEngine, 0,
                repeated("\xF0\x9F\x98\x80", 59) + ".zip"},
        CutCase{"ill_formed_bytes_count_one_each", repeated("\xFF", 300), kLinuxEngine, 0, repeated("\xFF", 243)},
        CutCase{"overlong_extension_cut_like_a_stem", "a." + repeated("b", 300), kLinuxEngine, 0,
                "a." + repeated("b", 241)},
        CutCase{"utf16_units_count_one_per_character", repeated("\xC3\xA9", 300) + ".pdf",
                NameLimit{255, NameUnit::utf16_unit, 0}, 0, repeated("\xC3\xA9", 251) + ".pdf"},
        CutCase{"utf16_surrogate_pairs_count_two", repeated("\xF0\x9F\x98\x80", 200) + ".pdf",
                NameLimit{255, NameUnit::utf16_unit, 0}, 0, repeated("\xF0\x9F\x98\x80", 125) + ".pdf"},
        // Whole grapheme clusters: a cut by code points would leave a bare "e", half a flag, part of a family.
        CutCase{"letters_keep_their_combining_accents", repeated("e\xCC\x81", 100) + ".txt", kLinuxEngine, 0,
                repeated("e\xCC\x81", 79) + ".txt"},
        CutCase{"accents_numbered", repeated("e\xCC\x81", 100) + ".txt", kLinuxEngine, 2,
                repeated("e\xCC\x81", 78) + " (2).txt"},
        CutCase{"flags_stay_whole", repeated("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 40) + ".txt", kLinuxEngine, 0,
                repeated("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 29) + ".txt"},
        CutCase{"emoji_sequences_stay_whole", repeated(kFamily, 20) + ".txt", kLinuxEngine, 0,
                repeated(kFamily, 13) + ".txt"},
        CutCase{"utf16_accents", repeated("e\xCC\x81", 200) + ".pdf", NameLimit{255, NameUnit::utf16_unit, 0}, 0,
                repeated("e\xCC\x81", 125) + ".pdf"},
        // One cluster longer than any name (outside input can make one of any length): cut by code points, since
        // no whole cluster fits.
        CutCase{"one_endless_cluster_cut_by_code_points", "a" + repeated("\xCC\x81", 100000) + ".txt", kLinuxEngine, 3,
                "a" + repeated("\xCC\x81", 117) + " (3).txt"}),
    [](const testing::TestParamInfo<CutCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
