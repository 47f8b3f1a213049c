// Times node's built-in URL on the inputs that url_vs_node_bench writes: for each input class, `new URL(input, base)`
// over all its inputs, repeated for at least the given time. Prints one JSON object: class name -> {seconds, rounds}.
import { readFileSync } from "node:fs";

const [inputsPath, minimumSeconds] = process.argv.slice(2);
const classes = JSON.parse(readFileSync(inputsPath, "utf8"));
const results = {};
let sink = 0;
for (const { name, inputs } of classes) {
  const round = () => {
    for (const [input, base] of inputs) {
      try {
        sink += (base === null ? new URL(input) : new URL(input, base)).href.length;
      } catch {
        sink += 1;
      }
    }
  };
  for (let i = 0; i < 3; ++i) round();
  let rounds = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < Number(minimumSeconds)) {
    round();
    ++rounds;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  results[name] = { seconds: elapsed, rounds };
}
results.sink = sink;
console.log(JSON.stringify(results));
