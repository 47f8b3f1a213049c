#include "core/grapheme_clusters.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text.hpp"

namespace ervo::grapheme {
namespace {

// Grapheme_Cluster_Break values, as the generator names them.
enum Break : std::uint8_t {
  Other,
  CR,
  LF,
  Control,
  Extend,
  ZWJ,
  Regional_Indicator,
  Prepend,
  SpacingMark,
  L,
  V,
  T,
  LV,
  LVT
};
// Indic_Conjunct_Break values.
enum ConjunctBreak : std::uint8_t { incb_None, incb_Linker, incb_Consonant, incb_Extend };

struct GraphemeRun {
  char32_t first;
  char32_t last;
  Break break_value;
  bool extended_pictographic;
  ConjunctBreak conjunct_break;
};

#include "core/grapheme_tables.inc"

struct Properties {
  Break break_value = Other;
  bool extended_pictographic = false;
  ConjunctBreak conjunct_break = incb_None;
};

Properties properties_of(char32_t code_point) {
  const auto* run = std::ranges::upper_bound(grapheme_runs, code_point, {}, &GraphemeRun::first);
  if (run == std::begin(grapheme_runs)) return {};
  --run;
  if (code_point > run->last) return {};
  return {run->break_value, run->extended_pictographic, run->conjunct_break};
}

bool is_control(Break value) { return value == CR || value == LF || value == Control; }

// What the rules that look further back than one character need to know of the cluster so far.
struct Context {
  Properties previous;
  int regional_indicators = 0;            // how many Regional_Indicator in a row end the cluster (GB12, GB13)
  bool pictographic_then_extend = false;  // the cluster ends in \p{ExtPict} Extend* (GB11)
  bool pictographic_then_zwj = false;     // ... followed by ZWJ
  bool consonant_then_extend = false;     // it ends in InCB=Consonant [InCB=Extend InCB=Linker]* (GB9c)
  bool consonant_then_linker = false;     // ... with at least one InCB=Linker among those
};

// Whether there is no boundary between the end of `context` and `next`: UAX #29 rules GB3 to GB999, in order.
bool no_break_before(const Context& context, const Properties& next) {
  const Break before = context.previous.break_value;
  const Break after = next.break_value;
  if (before == CR && after == LF) return true;                                               // GB3
  if (is_control(before) || is_control(after)) return false;                                  // GB4, GB5
  if (before == L && (after == L || after == V || after == LV || after == LVT)) return true;  // GB6
  if ((before == LV || before == V) && (after == V || after == T)) return true;               // GB7
  if ((before == LVT || before == T) && after == T) return true;                              // GB8
  if (after == Extend || after == ZWJ) return true;                                           // GB9
  if (after == SpacingMark) return true;                                                      // GB9a
  if (before == Prepend) return true;                                                         // GB9b
  if (context.consonant_then_linker && next.conjunct_break == incb_Consonant) return true;    // GB9c
  if (context.pictographic_then_zwj && next.extended_pictographic) return true;               // GB11
  if (before == Regional_Indicator && after == Regional_Indicator) {
    return context.regional_indicators % 2 == 1;  // GB12, GB13
  }
  return false;  // GB999
}

Context extended(Context context, const Properties& next) {
  const bool continues_conjunct = next.conjunct_break == incb_Extend || next.conjunct_break == incb_Linker;
  context.consonant_then_linker = next.conjunct_break == incb_Linker
                                      ? (context.consonant_then_extend || context.consonant_then_linker)
                                      : (continues_conjunct && context.consonant_then_linker);
  context.consonant_then_extend =
      next.conjunct_break == incb_Consonant ||
      (continues_conjunct && (context.consonant_then_extend || context.consonant_then_linker));
  context.pictographic_then_zwj = next.break_value == ZWJ && context.pictographic_then_extend;
  context.pictographic_then_extend =
      next.extended_pictographic || (next.break_value == Extend && context.pictographic_then_extend);
  context.regional_indicators = next.break_value == Regional_Indicator ? context.regional_indicators + 1 : 0;
  context.previous = next;
  return context;
}

}  // namespace

std::string_view unicode_version() { return grapheme_unicode_version; }

std::size_t cluster_end(std::string_view text, std::size_t at) {
  const text::Utf8Unit first = text::utf8_unit_at(text, at);
  if (!first.well_formed) return at + first.length;
  Context context = extended(Context{}, properties_of(first.code_point));
  std::size_t end = at + first.length;
  while (end < text.size()) {
    const text::Utf8Unit next = text::utf8_unit_at(text, end);
    if (!next.well_formed) break;
    const Properties properties = properties_of(next.code_point);
    if (!no_break_before(context, properties)) break;
    context = extended(context, properties);
    end += next.length;
  }
  return end;
}

}  // namespace ervo::grapheme
