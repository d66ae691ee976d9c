// Compares the flowchart grammar with the reference parser in headless Chromium, over the corpus: node
// ids, labels and shapes, edges with their ends, strokes and labels, subgraph titles and members. The
// reference runs from its bundle on disk in a blank page, without network. Known dialect differences
// are listed in allow.json; any other difference fails.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { parseArgs } from "node:util";

const args = parseArgs({
  options: {
    modules: { type: "string" }, chromium: { type: "string" }, dump: { type: "string" }, corpus: { type: "string" },
  },
}).values;
const require = createRequire(path.join(path.resolve(args.modules), "noop.js"));
const puppeteer = require("puppeteer-core");
const bundle = path.join(args.modules, "mermaid", "dist", "mermaid.min.js");
const allow = JSON.parse(fs.readFileSync(new URL("./allow.json", import.meta.url), "utf8"));

// The reference keeps label markup as written; both sides' labels go through the same line splitting.
function lines(text) {
  let t = String(text ?? "");
  if (t.length > 1 && t.startsWith('"') && t.endsWith('"')) t = t.slice(1, -1);
  for (const br of ["<br/>", "<br />", "<br>", "<BR/>", "<BR>"]) t = t.split(br).join("\n");
  const entities = [["&lt;", "<"], ["&gt;", ">"], ["&quot;", '"'], ["&num;", "#"], ["&semi;", ";"],
    ["&colon;", ":"], ["&amp;", "&"], ["&nbsp;", " "]];
  return t.split("\n").map((piece) => {
    for (const [entity, plain] of entities) piece = piece.split(entity).join(plain);
    return piece.trim();
  }).filter((piece) => piece.length > 0);
}

const SHAPES = {
  undefined: 0, square: 0, round: 1, stadium: 2, subroutine: 3, cylinder: 4, circle: 5, diamond: 6, hexagon: 7,
  lean_right: 8, lean_left: 9, trapezoid: 10, inv_trapezoid: 11, odd: 12,
};
const MARKERS = { point: 1, circle: 2, cross: 3, open: 0 };
const STROKES = { normal: 0, dotted: 1, thick: 2 };

// Subgraphs are compared by id: ours are listed by their opening lines, the reference's by their ends.
const byId = (a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

function reference(raw) {
  const nodes = raw.vertices.map((v) => ({ id: v.id, lines: lines(v.text ?? v.id), shape: SHAPES[v.type] ?? -1 }));
  const edges = raw.edges.map((e) => {
    const [kind, marker] = e.type.startsWith("double_arrow_") ? ["double", e.type.slice(13)] : ["single", e.type.slice(6)];
    const end = MARKERS[marker] ?? -1;
    return { from: e.start, to: e.end, start: kind === "double" ? end : 0, end, line: STROKES[e.stroke] ?? -1,
      label: lines(e.text) };
  });
  const subgraphIds = new Set(raw.subgraphs.map((s) => s.id));
  const subgraphs = raw.subgraphs.map((s) => ({ id: s.id, title: lines(s.title),
    members: s.nodes.filter((n) => !subgraphIds.has(n)).sort() })).sort(byId);
  return { nodes, edges, subgraphs };
}

function ours(file) {
  const out = JSON.parse(execFileSync(args.dump, [file], { encoding: "utf8" }));
  if (out.error) return out;
  return { nodes: out.nodes.map(({ id, lines, shape }) => ({ id, lines, shape })),
    edges: out.edges.map(({ from, to, start, end, line, label }) => ({ from, to, start, end, line, label })),
    subgraphs: out.subgraphs.map((s) => ({ id: s.id, title: s.title, members: [...s.members].sort() })).sort(byId) };
}

function differences(a, b, where = "") {
  if (JSON.stringify(a) === JSON.stringify(b)) return [];
  if (Array.isArray(a) && Array.isArray(b) && a.length !== b.length && a.every((x) => x?.id !== undefined) &&
      b.every((x) => x?.id !== undefined)) {
    // Lists of records with ids: the ids found on one side only, then the shared records by id.
    const ids = (list) => list.map((x) => x.id);
    const onlyOurs = ids(a).filter((id) => !ids(b).includes(id));
    const onlyTheirs = ids(b).filter((id) => !ids(a).includes(id));
    const found = [];
    if (onlyOurs.length) found.push(`${where}: only ours ${JSON.stringify(onlyOurs)}`);
    if (onlyTheirs.length) found.push(`${where}: only the reference ${JSON.stringify(onlyTheirs)}`);
    for (const item of a) {
      const other = b.find((x) => x.id === item.id);
      if (other) found.push(...differences(item, other, `${where}[${JSON.stringify(item.id)}]`));
    }
    return found;
  }
  if (Array.isArray(a) && Array.isArray(b) && a.length === b.length)
    return a.flatMap((item, i) => differences(item, b[i], `${where}[${i}]`));
  if (a && b && typeof a === "object" && typeof b === "object" && !Array.isArray(a) && !Array.isArray(b))
    return [...new Set([...Object.keys(a), ...Object.keys(b)])].flatMap((k) => differences(a[k], b[k], `${where}.${k}`));
  return [`${where}: ours ${JSON.stringify(a)}, reference ${JSON.stringify(b)}`];
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-mermaid-oracle-"));
fs.chmodSync(profile, 0o700);
const flags = ["--disable-gpu", "--no-first-run", "--no-default-browser-check", "--disable-dev-shm-usage"];
if (process.getuid && process.getuid() === 0) flags.push("--no-sandbox");
const browser = await puppeteer.launch({ executablePath: args.chromium, headless: true, userDataDir: profile, args: flags });
let failed = 0;
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(60_000);
  await page.setRequestInterception(true);
  page.on("request", (request) => (request.url().startsWith("data:") || request.url() === "about:blank"
    ? request.continue() : request.abort()));
  await page.setContent("<!doctype html><html><body></body></html>");
  await page.addScriptTag({ content: fs.readFileSync(bundle, "utf8") });
  await page.evaluate(() => globalThis.mermaid.initialize({ startOnLoad: false, securityLevel: "strict" }));
  const files = fs.readdirSync(args.corpus).filter((f) => f.endsWith(".mmd")).sort();
  if (files.length === 0) throw new Error("no corpus files");
  for (const name of files) {
    const text = fs.readFileSync(path.join(args.corpus, name), "utf8");
    const raw = await page.evaluate(async (source) => {
      try {
        const diagram = await globalThis.mermaid.mermaidAPI.getDiagramFromText(source);
        const db = diagram.db;
        const vertices = db.getVertices();
        return { vertices: vertices instanceof Map ? [...vertices.values()] : Object.values(vertices),
          edges: db.getEdges(), subgraphs: db.getSubGraphs() };
      } catch (error) {
        return { error: String(error?.message ?? error) };
      }
    }, text);
    const mine = ours(path.join(args.corpus, name));
    let found;
    if (raw.error || mine.error) {
      found = (raw.error && mine.error) ? [] : [`parse: ours ${mine.error ?? "ok"}, reference ${raw.error ?? "ok"}`];
    } else {
      found = differences(mine, reference(raw));
    }
    const allowed = new Set((allow[name] ?? []).map((entry) => entry.difference));
    for (const difference of found) {
      if (allowed.has(difference)) continue;
      failed++;
      console.error(`${name}: ${difference}`);
    }
    for (const entry of allow[name] ?? [])
      if (!found.includes(entry.difference)) {
        failed++;
        console.error(`${name}: allowed difference no longer seen: ${entry.difference}`);
      }
    console.log(`${name}: ${found.length} difference(s), ${allowed.size} allowed`);
  }
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
