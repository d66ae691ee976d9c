// Our parse and layout of generated flowcharts against the reference's parse, layout and drawing of the
// same 200-node chart in headless Chromium (its bundle from disk, no network), alternating rounds in one
// run and keeping the best of each; prints the figures, the ratios and the load average.
//
//   node compare.mjs --bench build/bench/mermaid/layout_bench --modules <oracle node_modules> --chromium C

import { execFileSync } from "node:child_process";
import os from "node:os";
import { parseArgs } from "node:util";

import { openReference } from "./reference.mjs";

const args = parseArgs({
  options: { bench: { type: "string" }, modules: { type: "string" }, chromium: { type: "string" },
    rounds: { type: "string", default: "3" } },
}).values;

function ours() {
  const out = execFileSync(args.bench, ["--benchmark_filter=BM_ParseLayout", "--benchmark_format=json",
    "--benchmark_min_time=0.5"], { encoding: "utf8", maxBuffer: 1 << 24 });
  const times = {};
  for (const b of JSON.parse(out).benchmarks) times[b.name.split("/")[1]] = b.real_time;  // ms
  return times;
}

const chart = execFileSync(args.bench, ["--chart", "200"], { encoding: "utf8" });
const reference = await openReference(args.modules, args.chromium);
const best = { ref: Infinity };
try {
  for (let round = 0; round < Number(args.rounds); round++) {
    const mine = ours();
    for (const [n, ms] of Object.entries(mine)) best[n] = Math.min(best[n] ?? Infinity, ms);
    best.ref = Math.min(best.ref, await reference.render(chart));
  }
} finally {
  await reference.close();
}
const fmt = (ms) => `${ms.toFixed(2)} ms`;
console.log(`load average ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
for (const n of ["50", "200", "800", "2000"]) console.log(`ours, ${n} nodes: ${fmt(best[n])}`);
console.log(`reference, 200 nodes (parse, layout and SVG in Chromium): ${fmt(best.ref)}`);
console.log(`800 / 200: ${(best["800"] / best["200"]).toFixed(1)}x (target at most 20x)`);
console.log(`reference / ours at 200 nodes: ${(best.ref / best["200"]).toFixed(1)}x`);
