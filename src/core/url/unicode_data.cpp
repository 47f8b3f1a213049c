#include "core/url/unicode_data.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace ervo::url::unicode {
namespace {

// How the code points of one mapping run map: `mapped` to the `length` code points at `value` in mapping_pool,
// `delta` each to itself plus `value`, `alternating` the first and every second one to itself plus `value` while
// the others are valid.
enum class MappingKind : std::uint8_t { valid, ignored, mapped, delta, alternating, disallowed };

struct MappingRun {
  char32_t first;
  MappingKind kind;
  std::uint8_t length;
  std::int32_t value;
};

struct PropertyRun {
  char32_t first;
  std::uint8_t value;
};

struct Decomposition {
  char32_t code_point;
  std::uint16_t offset;
  std::uint8_t length;
};

struct Composition {
  char32_t first;
  char32_t second;
  char32_t composite;
};

using enum MappingKind;
#include "core/url/idna_tables.inc"

// The run that holds `code_point`: the last one whose first code point is not above it. Every table starts at U+0000.
template <typename Run>
const Run& run_of(std::span<const Run> table, char32_t code_point) {
  auto after = std::upper_bound(table.begin(), table.end(), code_point,
                                [](char32_t value, const Run& run) { return value < run.first; });
  return *(after - 1);
}

std::uint8_t property(std::span<const PropertyRun> table, char32_t code_point) {
  return run_of(table, code_point).value;
}

// The code points below direct_limit (the alphabets of most host names) are looked up in arrays made from the run
// tables at compile time, without a search.
constexpr char32_t direct_limit = 0x800;

struct DirectTables {
  std::array<std::uint16_t, direct_limit> mapping_run{};
  std::array<std::uint8_t, direct_limit> bidi_class{};
  std::array<std::uint8_t, direct_limit> combining_class{};
  std::array<bool, direct_limit> mark{};
};

// Walks the runs of each table once, in order: a search per code point would cost compilers too many steps.
constexpr DirectTables direct_tables = [] {
  DirectTables tables;
  std::size_t mapping = 0;
  std::size_t bidi = 0;
  std::size_t combining = 0;
  std::size_t mark = 0;
  auto advance = [](const auto& runs, std::size_t& run, char32_t code_point) {
    while (run + 1 < std::size(runs) && runs[run + 1].first <= code_point) ++run;
  };
  for (char32_t code_point = 0; code_point < direct_limit; ++code_point) {
    advance(mapping_runs, mapping, code_point);
    advance(bidi_class_runs, bidi, code_point);
    advance(combining_class_runs, combining, code_point);
    advance(mark_runs, mark, code_point);
    tables.mapping_run[code_point] = static_cast<std::uint16_t>(mapping);
    tables.bidi_class[code_point] = bidi_class_runs[bidi].value;
    tables.combining_class[code_point] = combining_class_runs[combining].value;
    tables.mark[code_point] = mark_runs[mark].value != 0;
  }
  return tables;
}();

const MappingRun& mapping_run_of(char32_t code_point) {
  if (code_point < direct_limit) return mapping_runs[direct_tables.mapping_run[code_point]];
  return run_of<MappingRun>(mapping_runs, code_point);
}

}  // namespace

std::string_view version() { return unicode_version; }

IdnaStatus idna_status(char32_t code_point) {
  const MappingRun& run = mapping_run_of(code_point);
  switch (run.kind) {
    case MappingKind::valid:
      return IdnaStatus::valid;
    case MappingKind::ignored:
      return IdnaStatus::ignored;
    case MappingKind::mapped:
    case MappingKind::delta:
      return IdnaStatus::mapped;
    case MappingKind::alternating:
      return (code_point - run.first) % 2 == 0 ? IdnaStatus::mapped : IdnaStatus::valid;
    case MappingKind::disallowed:
      break;
  }
  return IdnaStatus::disallowed;
}

void append_idna_mapping(char32_t code_point, std::u32string& out) {
  const MappingRun& run = mapping_run_of(code_point);
  switch (run.kind) {
    case MappingKind::ignored:
      return;
    case MappingKind::mapped:
      out.append(mapping_pool + run.value, run.length);
      return;
    case MappingKind::delta:
      out += static_cast<char32_t>(static_cast<std::int32_t>(code_point) + run.value);
      return;
    case MappingKind::alternating:
      if ((code_point - run.first) % 2 == 0) {
        out += static_cast<char32_t>(static_cast<std::int32_t>(code_point) + run.value);
      } else {
        out += code_point;
      }
      return;
    case MappingKind::valid:
    case MappingKind::disallowed:
      break;
  }
  out += code_point;
}

BidiClass bidi_class(char32_t code_point) {
  if (code_point < direct_limit) return static_cast<BidiClass>(direct_tables.bidi_class[code_point]);
  return static_cast<BidiClass>(property(bidi_class_runs, code_point));
}

JoiningType joining_type(char32_t code_point) {
  return static_cast<JoiningType>(property(joining_type_runs, code_point));
}

std::uint8_t canonical_combining_class(char32_t code_point) {
  if (code_point < direct_limit) return direct_tables.combining_class[code_point];
  return property(combining_class_runs, code_point);
}

bool is_mark(char32_t code_point) {
  if (code_point < direct_limit) return direct_tables.mark[code_point];
  return property(mark_runs, code_point) != 0;
}

std::u32string_view canonical_decomposition(char32_t code_point) {
  const Decomposition* end = std::end(decompositions);
  const Decomposition* found =
      std::lower_bound(std::begin(decompositions), end, code_point,
                       [](const Decomposition& entry, char32_t value) { return entry.code_point < value; });
  if (found == end || found->code_point != code_point) return {};
  return {decomposition_pool + found->offset, found->length};
}

char32_t primary_composite(char32_t first, char32_t second) {
  const Composition* end = std::end(compositions);
  const Composition* found =
      std::lower_bound(std::begin(compositions), end, std::pair(first, second), [](const Composition& entry, auto key) {
        return entry.first < key.first || (entry.first == key.first && entry.second < key.second);
      });
  if (found == end || found->first != first || found->second != second) return 0;
  return found->composite;
}

}  // namespace ervo::url::unicode
