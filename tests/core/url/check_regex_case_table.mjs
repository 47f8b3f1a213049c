// Checks regex_case_table.json against node's own RegExp: for each row, whether new RegExp("^(?:" + pattern + ")$",
// flags) matches the subject, or null when it throws a SyntaxError. Prints the rows that disagree and exits 1 if any
// does, save the rows whose fifth item notes that node is known to answer otherwise. Run by hand where node is at hand (the C++ test reads the same table and needs no node):
//
//   node tests/core/url/check_regex_case_table.mjs
import { readFileSync } from "node:fs";

const table = JSON.parse(readFileSync(new URL("regex_case_table.json", import.meta.url), "utf8"));
let disagreements = 0;
let rows = 0;
for (const row of table) {
  if (row.length < 4) continue;
  ++rows;
  const [pattern, flags, subject, expected, knownDifference] = row;
  let actual;
  try {
    actual = new RegExp("^(?:" + pattern + ")$", flags).test(subject);
  } catch (error) {
    if (!(error instanceof SyntaxError)) throw error;
    actual = null;
  }
  const text = `/${pattern}/${flags} on ${JSON.stringify(subject)}: node ${actual}, table ${expected}`;
  if (actual !== expected && knownDifference) {
    console.log(`known difference: ${text} (${knownDifference})`);
  } else if (actual !== expected || knownDifference) {
    ++disagreements;
    console.log(`disagrees: ${text}${knownDifference ? " (noted as a difference, but node agrees)" : ""}`);
  }
}
console.log(`${rows} rows, ${disagreements} disagreeing, node ${process.version}`);
process.exit(disagreements === 0 ? 0 : 1);
