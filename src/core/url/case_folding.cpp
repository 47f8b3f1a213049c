/*
 * Folds code points by the included table and groups those with the same folding into classes.
 * Single lookups search the table directly; the classes are built from it once, on first use, and
 * only read afterwards.
 */
#include "core/url/case_folding.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace ervo::url::unicode {
namespace {

struct CaseFoldingEntry {
  char32_t from;
  char32_t to;
};

#include "core/url/case_folding.inc"

CaseClasses make_case_classes() {
  std::map<char32_t, std::u32string> by_folding;
  for (const CaseFoldingEntry& entry : simple_case_folding_entries) {
    std::u32string& members = by_folding[entry.to];
    // The folding joins its own class once, at the first entry that leads to it.
    if (members.empty()) members += entry.to;
    members += entry.from;
  }
  CaseClasses result;
  for (auto& [folding, members] : by_folding) {
    std::ranges::sort(members);
    // The size before the push below is the index this class will get.
    for (const char32_t member : members) result.members.emplace_back(member, result.classes.size());
    result.classes.push_back(std::move(members));
  }
  std::ranges::sort(result.members);
  return result;
}

}  // namespace

char32_t simple_case_fold(char32_t code_point) {
  const CaseFoldingEntry* end = std::end(simple_case_folding_entries);
  // The binary search needs the table in ascending order of `from`.
  const CaseFoldingEntry* it =
      std::lower_bound(std::begin(simple_case_folding_entries), end, code_point,
                       [](const CaseFoldingEntry& e, char32_t value) { return e.from < value; });
  return it != end && it->from == code_point ? it->to : code_point;
}

std::optional<std::size_t> CaseClasses::class_of(char32_t code_point) const {
  // Index 0 sorts before any other, so the search cannot pass the code point's own pair.
  auto it = std::ranges::lower_bound(members, std::pair<char32_t, std::size_t>(code_point, 0));
  if (it == members.end() || it->first != code_point) return std::nullopt;
  return it->second;
}

const CaseClasses& case_classes() {
  static const CaseClasses classes = make_case_classes();
  return classes;
}

}  // namespace ervo::url::unicode
