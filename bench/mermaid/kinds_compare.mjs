// Our parse and layout of the generated sequence, class and gantt diagrams, and the reference's parse,
// layout and drawing of the same 200-class diagram in headless Chromium, alternating rounds in one run and
// keeping the best of each; prints the figures, the growth ratios and the load average.
//
//   node kinds_compare.mjs --bench build/bench/mermaid/kinds_bench --modules <oracle node_modules> --chromium C

import { execFileSync } from "node:child_process";
import os from "node:os";
import { parseArgs } from "node:util";

import { openReference } from "./reference.mjs";

const args = parseArgs({
  options: { bench: { type: "string" }, modules: { type: "string" }, chromium: { type: "string" },
    rounds: { type: "string", default: "3" } },
}).values;

function ours() {
  const out = execFileSync(args.bench, ["--benchmark_format=json", "--benchmark_min_time=0.5"],
    { encoding: "utf8", maxBuffer: 1 << 24 });
  return Object.fromEntries(JSON.parse(out).benchmarks.map((b) => [b.name, b.real_time]));  // ms
}

const chart = execFileSync(args.bench, ["--chart", "class", "200"], { encoding: "utf8" });
const reference = await openReference(args.modules, args.chromium);
const best = { ref: Infinity };
try {
  for (let round = 0; round < Number(args.rounds); round++) {
    for (const [name, ms] of Object.entries(ours())) best[name] = Math.min(best[name] ?? Infinity, ms);
    best.ref = Math.min(best.ref, await reference.render(chart));
  }
} finally {
  await reference.close();
}
const fmt = (ms) => `${ms.toFixed(3)} ms`;
const growth = (kind, small, large, target) => console.log(`${kind} ${small} / ${large}: ${fmt(best[`BM_${kind}/${small}`])} / ` +
  `${fmt(best[`BM_${kind}/${large}`])}, ${(best[`BM_${kind}/${large}`] / best[`BM_${kind}/${small}`]).toFixed(1)}x ` +
  `(target at most ${target}x)`);
console.log(`load average ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
growth("Sequence", 100, 400, 6);
growth("Class", 50, 200, 20);
growth("Gantt", 100, 1000, 12);
console.log(`reference, 200 classes (parse, layout and SVG in Chromium): ${fmt(best.ref)}`);
console.log(`reference / ours at 200 classes: ${(best.ref / best["BM_Class/200"]).toFixed(1)}x`);
