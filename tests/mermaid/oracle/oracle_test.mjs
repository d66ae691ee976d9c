// Compares what our grammars read with the reference parser in headless Chromium, over the corpus folders
// given: each kind's records as its db gives them (flowchart nodes, edges and subgraphs; sequence
// participants, messages, notes and frames; classes and relations; state transitions and composites; ER
// entities and relationships; pie slices; gantt, journey and timeline tasks; mindmap nodes; git commits
// and branches; quadrant and XY chart data), reduced to the fields ours have. The reference runs from its
// bundle on disk in a blank page, without network. Known dialect differences are listed in allow.json
// by file; any other difference fails, and so does an allowed one that is no longer seen.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { parseArgs } from "node:util";

const args = parseArgs({
  options: {
    modules: { type: "string" }, chromium: { type: "string" }, dump: { type: "string" }, corpus: { type: "string", multiple: true },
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
const optionalLines = (text) => (text === undefined || text === null ? [] : lines(text));
// Numbers as 32-bit floats, which is what ours are.
const f32 = (value) => (value === null || value === undefined ? null : Math.fround(Number(value)));

// The reference's records of each kind, reduced to the fields ours have, in our numbering.
const REFERENCE = {
  flowchart(raw) {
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
  },

  // Messages are one list of typed entries: arrows, notes, activations and frame starts, sections and ends.
  sequence(raw) {
    const SOLID = [0, 3, 5, 24, 33], DASHED = [1, 4, 6, 25, 34];
    const STARTS = { 10: 0, 12: 1, 15: 2, 19: 3, 32: 3, 27: 4, 30: 5, 22: 6 };
    const SECTIONS = [13, 20, 28], ENDS = [11, 14, 16, 21, 23, 29, 31];
    const PLACEMENT = { 0: 1, 1: 2, 2: 0 };
    const participants = Object.values(raw.actors).map((a) => ({ id: a.name, label: lines(a.description),
      actor: a.type === "actor" }));
    const messages = [], notes = [], frames = [], open = [];
    raw.messages.forEach((m, i) => {
      if (SOLID.includes(m.type) || DASHED.includes(m.type)) {
        messages.push({ from: m.from, to: m.to, label: optionalLines(m.message), dashed: DASHED.includes(m.type),
          activate: Boolean(m.activate), deactivate: raw.messages[i + 1]?.type === 18 });
      } else if (m.type === 2) {
        const placement = PLACEMENT[m.placement] ?? -1;
        notes.push({ participants: placement === 0 && m.from !== m.to ? [m.from, m.to] : [m.from],
          lines: lines(m.message), at: messages.length, placement });
      } else if (m.type in STARTS) {
        open.push({ kind: STARTS[m.type], label: optionalLines(m.message), sections: [["", messages.length]],
          start: messages.length, end: 0 });
      } else if (SECTIONS.includes(m.type) && open.length) {
        open.at(-1).sections.push([String(m.message ?? "").trim(), messages.length]);
      } else if (ENDS.includes(m.type) && open.length) {
        const frame = open.pop();
        frame.end = messages.length;
        frames.push(frame);
      }
    });
    return { participants, messages, notes, frames };
  },

  // Attributes and methods are listed apart; ours keep one member list, so both are compared sorted.
  class(raw) {
    const member = (m) => String(m.text).replace(/^\\/, "").replace(" : ", " ");
    const classes = Object.values(raw.classes).map((c) => ({ id: c.id, label: lines(c.label),
      annotation: c.annotations?.[0] ?? null, members: [...c.members, ...c.methods].map(member).sort() }));
    const kind = ({ type1, type2, lineType }) => {
      if (type1 === 1) return lineType === 1 ? 3 : 0;
      if (type2 === 3) return lineType === 1 ? 4 : 5;
      if (type1 === 2) return 1;
      if (type1 === 0) return 2;
      if (type1 === "none" && type2 === "none") return lineType === 1 ? 7 : 6;
      return -1;
    };
    const mult = (text) => (text === undefined || text === "none" ? null : text);
    const relations = raw.relations.map((r) => ({ from: r.id1, to: r.id2, from_mult: mult(r.relationTitle1),
      to_mult: mult(r.relationTitle2), label: optionalLines(r.title), kind: kind(r.relation) }));
    return { classes, relations };
  },

  // Start and end pseudo-states are per composite there ("X_start"); ours are the shared "[*]" and "[*]end".
  state(raw) {
    const id = (s) => (s.start === true || /_start$/.test(s.id) ? "[*]" : /_end$/.test(s.id) ? "[*]end" : s.id);
    const transitions = [], composites = [], labels = {};
    const walk = (doc) => {
      for (const stmt of doc) {
        if (stmt.stmt === "relation") {
          transitions.push({ from: id(stmt.state1), to: id(stmt.state2), label: optionalLines(stmt.description) });
        } else if (stmt.stmt === "state") {
          if (stmt.description) labels[stmt.id] = lines(stmt.description);
          if (stmt.doc) {
            const children = new Set();
            for (const inner of stmt.doc) {
              if (inner.stmt === "relation") [inner.state1, inner.state2].forEach((s) => children.add(id(s)));
              else if (inner.stmt === "state") children.add(id(inner));
            }
            composites.push({ id: stmt.id, children: [...children].sort() });
            walk(stmt.doc);
          }
        }
      }
    };
    walk(raw.root.doc);
    return { transitions, composites: composites.sort(byId), labels };
  },

  er(raw) {
    const CARDS = { ONLY_ONE: 0, ZERO_OR_ONE: 1, ONE_OR_MORE: 2, ZERO_OR_MORE: 3 };
    const KEYS = { PK: 0, FK: 1, UK: 2 };
    const names = Object.fromEntries(Object.entries(raw.entities).map(([name, e]) => [e.id, name]));
    const entities = Object.entries(raw.entities).map(([name, e]) => ({ name, attributes: e.attributes.map((a) => ({
      type: a.type, name: a.name, keys: a.keys.map((k) => KEYS[k] ?? -1), comment: a.comment || null })) }));
    const relations = raw.relationships.map((r) => ({ from: names[r.entityA] ?? r.entityA,
      to: names[r.entityB] ?? r.entityB, from_card: CARDS[r.relSpec.cardB] ?? 4, to_card: CARDS[r.relSpec.cardA] ?? 4,
      identifying: r.relSpec.relType === "IDENTIFYING", label: optionalLines(r.roleA) }));
    return { entities, relations };
  },

  pie: (raw) => ({ title: optionalLines(raw.title),
    slices: Object.entries(raw.sections).map(([label, value]) => ({ label: lines(label), value: f32(value) })) }),

  // Days from the earliest dated task; a milestone is drawn at its start, which is all ours keep of it.
  gantt(raw) {
    const DAY = 86_400_000;
    const origin = Math.min(...raw.tasks.map((t) => t.startTime));
    return { title: optionalLines(raw.title), sections: raw.sections.map((s) => lines(s)),
      tasks: raw.tasks.map((t) => ({ label: lines(t.task), section: raw.sections.indexOf(t.section),
        start: f32((t.startTime - origin) / DAY), duration: f32((t.endTime - t.startTime) / DAY),
        done: Boolean(t.done), active: Boolean(t.active), crit: Boolean(t.crit) })) };
  },

  journey: (raw) => ({ title: optionalLines(raw.title), sections: raw.sections,
    tasks: raw.tasks.map((t) => ({ label: t.task.trim(), actors: t.people.map((p) => p.trim()).filter(Boolean),
      section: Math.max(0, raw.sections.indexOf(t.section)), score: f32(t.score) })) }),

  // Sections are periods without events in ours, listed before their own periods.
  timeline(raw) {
    const periods = [];
    const period = (t) => ({ label: lines(t.task), events: t.events.map((e) => lines(e)) });
    raw.tasks.filter((t) => !raw.sections.includes(t.section)).forEach((t) => periods.push(period(t)));
    for (const section of raw.sections) {
      periods.push({ label: lines(section), events: [] });
      raw.tasks.filter((t) => t.section === section).forEach((t) => periods.push(period(t)));
    }
    return { title: optionalLines(raw.title), periods };
  },

  mindmap(raw) {
    const SHAPES = { 0: 0, 1: 1, 2: 0, 3: 5, 6: 7 };
    const nodes = [];
    const walk = (node, depth) => {
      nodes.push({ label: lines(node.descr), depth, shape: SHAPES[node.type] ?? -1 });
      node.children.forEach((child) => walk(child, depth + 1));
    };
    walk(raw.root, 0);
    return { nodes };
  },

  // Commits with their branch; generated ids are not compared, only the ones the source gives.
  gitgraph(raw) {
    const branchOf = Object.fromEntries(raw.commits.map((c) => [c.id, c.branch]));
    const commits = raw.commits.map((c) => {
      if (c.type === 3) return { merge: branchOf[c.parents[1]], branch: c.branch, tag: c.tags[0] ?? null };
      if (c.type === 4) return { cherry_pick: (c.tags.find((t) => t.startsWith("cherry-pick:")) ?? "").slice(12),
        branch: c.branch };
      return { commit: /^\d+-[0-9a-f]{7}$/.test(c.id) ? null : c.id, branch: c.branch, tag: c.tags[0] ?? null };
    });
    return { branches: raw.branches, commits };
  },

  // Points come back placed on the plot; the plot's own rectangle turns them back into 0..1.
  quadrant(raw) {
    const q = raw.data;
    const left = Math.min(...q.quadrants.map((r) => r.x)), right = Math.max(...q.quadrants.map((r) => r.x + r.width));
    const top = Math.min(...q.quadrants.map((r) => r.y)), bottom = Math.max(...q.quadrants.map((r) => r.y + r.height));
    const axis = (i) => optionalLines(q.axisLabels[i]?.text);
    const round = (v) => Math.round(v * 1e4) / 1e4;
    return { title: optionalLines(raw.title), axes: [axis(0), axis(1), axis(2), axis(3)],
      quadrants: q.quadrants.map((r) => optionalLines(r.text.text)),
      points: q.points.map((p) => ({ label: lines(p.text.text), x: round((p.x - left) / (right - left)),
        y: round((bottom - p.y) / (bottom - top)) })).reverse() };
  },

  xychart(raw) {
    const d = raw.data;
    const range = d.yAxis.type === "linear" && raw.source.includes("-->");
    return { title: optionalLines(raw.title), x_title: optionalLines(d.xAxis.title), y_title: optionalLines(d.yAxis.title),
      categories: d.xAxis.categories ?? [], y_min: range ? f32(d.yAxis.min) : null, y_max: range ? f32(d.yAxis.max) : null,
      series: d.plots.map((p) => ({ kind: p.type, values: p.data.map(([, v]) => f32(v)) })) };
  },
};

// Ours, reduced the same way. Git graph commands are played through the lanes as our layout does it.
const OURS = {
  flowchart: (out) => ({ nodes: out.nodes.map(({ id, lines, shape }) => ({ id, lines, shape })),
    edges: out.edges.map(({ from, to, start, end, line, label }) => ({ from, to, start, end, line, label })),
    subgraphs: out.subgraphs.map((s) => ({ id: s.id, title: s.title, members: [...s.members].sort() })).sort(byId) }),
  sequence: ({ participants, messages, notes, frames }) => ({ participants, messages, notes, frames }),
  class: (out) => ({ classes: out.classes.map((c) => ({ ...c, members: [...c.members].sort() })),
    relations: out.relations }),
  state(out) {
    const composites = [], labels = {};
    const walk = (states) => states.forEach((s) => {
      if (s.label.join("\n") !== s.id) labels[s.id] = s.label;
      if (s.children.length) {
        composites.push({ id: s.id, children: s.children.map((c) => c.id).sort() });
        walk(s.children);
      }
    });
    walk(out.states);
    return { transitions: out.transitions, composites: composites.sort(byId), labels };
  },
  er: ({ entities, relations }) => ({ entities, relations }),
  pie: ({ title, slices }) => ({ title, slices: slices.map((s) => ({ ...s, value: f32(s.value) })) }),
  gantt: ({ title, sections, tasks }) => ({ title, sections,
    tasks: tasks.map((t) => ({ ...t, start: f32(t.start), duration: f32(t.duration) })) }),
  journey: ({ title, sections, tasks }) => ({ title, sections, tasks: tasks.map((t) => ({ ...t, score: f32(t.score) })) }),
  timeline: ({ title, periods }) => ({ title, periods }),
  mindmap: ({ nodes }) => ({ nodes }),
  gitgraph(out) {
    const branches = ["main"], commits = [];
    let current = "main";
    for (const c of out.commands) {
      if (c.commit) commits.push({ commit: c.id, branch: current, tag: c.tag });
      else if (c.branch !== undefined) { if (!branches.includes(c.branch)) branches.push(c.branch); }
      else if (c.checkout !== undefined) current = branches.includes(c.checkout) ? c.checkout : "main";
      else if (c.merge !== undefined) commits.push({ merge: c.merge, branch: current, tag: null });
      else if (c.cherry_pick !== undefined) commits.push({ cherry_pick: c.cherry_pick, branch: current });
    }
    return { branches, commits };
  },
  quadrant: ({ title, axes, quadrants, points }) => ({ title, axes, quadrants,
    points: points.map((p) => ({ label: p.label, x: Math.round(p.x * 1e4) / 1e4, y: Math.round(p.y * 1e4) / 1e4 })) }),
  xychart: ({ title, x_title, y_title, categories, y_min, y_max, series }) => ({ title, x_title, y_title, categories,
    y_min: f32(y_min), y_max: f32(y_max), series: series.map((s) => ({ kind: s.kind, values: s.values.map(f32) })) }),
};

// The reference's diagram type names, as ours.
const KINDS = { flowchart: "flowchart", "flowchart-v2": "flowchart", graph: "flowchart", sequence: "sequence",
  classDiagram: "class", class: "class", stateDiagram: "state", state: "state", er: "er", erDiagram: "er",
  pie: "pie", gantt: "gantt", journey: "journey", timeline: "timeline", mindmap: "mindmap", gitGraph: "gitgraph",
  quadrantChart: "quadrant", xychart: "xychart" };

function ours(file) {
  const out = JSON.parse(execFileSync(args.dump, [file], { encoding: "utf8" }));
  if (out.error) return out;
  return { kind: out.kind, record: OURS[out.kind](out) };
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
  const files = args.corpus.flatMap((dir) => fs.readdirSync(dir).filter((f) => f.endsWith(".mmd")).sort()
    .map((f) => path.join(dir, f)));
  if (files.length === 0) throw new Error("no corpus files");
  for (const file of files) {
    const name = path.basename(file);
    const text = fs.readFileSync(file, "utf8");
    // Each kind's db, read through its getters into plain values (maps as objects, dates as milliseconds).
    const raw = await page.evaluate(async (source) => {
      const plain = (v) => (v instanceof Map ? Object.fromEntries([...v].map(([k, x]) => [k, plain(x)]))
        : v instanceof Set ? [...v].map(plain) : v instanceof Date ? v.getTime() : Array.isArray(v) ? v.map(plain)
        : v && typeof v === "object" ? Object.fromEntries(Object.entries(v).filter(([, x]) => typeof x !== "function")
          .map(([k, x]) => [k, plain(x)])) : v);
      try {
        const diagram = await globalThis.mermaid.mermaidAPI.getDiagramFromText(source);
        const db = diagram.db;
        const title = db.getDiagramTitle?.() ?? db.getCommonDb?.()?.getDiagramTitle?.() ?? "";
        const get = {
          flowchart: () => ({ vertices: Object.values(plain(db.getVertices())), edges: plain(db.getEdges()),
            subgraphs: plain(db.getSubGraphs()) }),
          sequence: () => ({ messages: plain(db.getMessages()), actors: plain(db.getActors()) }),
          classDiagram: () => ({ classes: plain(db.getClasses()), relations: plain(db.getRelations()) }),
          stateDiagram: () => ({ root: plain(db.getRootDocV2()) }),
          er: () => ({ entities: plain(db.getEntities()), relationships: plain(db.getRelationships()) }),
          pie: () => ({ sections: plain(db.getSections()) }),
          gantt: () => ({ sections: plain(db.getSections()), tasks: plain(db.getTasks()) }),
          journey: () => ({ sections: plain(db.getSections()), tasks: plain(db.getTasks()) }),
          timeline: () => ({ sections: plain(db.getSections()), tasks: plain(db.getTasks()) }),
          mindmap: () => ({ root: plain(db.getMindmap()) }),
          gitGraph: () => ({ commits: plain(db.getCommitsArray()),
            branches: plain(db.getBranchesAsObjArray()).map((b) => b.name) }),
          quadrantChart: () => ({ data: plain(db.getQuadrantData()) }),
          xychart: () => ({ data: plain(db.getXYChartData()) }),
        };
        const type = diagram.type.startsWith("flowchart") || diagram.type === "graph" ? "flowchart"
          : diagram.type.startsWith("stateDiagram") ? "stateDiagram" : diagram.type;
        if (!get[type]) return { error: `no getters for ${diagram.type}` };
        return { type, title, source, ...get[type]() };
      } catch (error) {
        return { error: String(error?.message ?? error) };
      }
    }, text);
    const mine = ours(file);
    let found;
    if (raw.error || mine.error) {
      // The reference's message spans lines; it is printed, the difference names only the outcome.
      if (raw.error && !mine.error) console.log(`${name}: the reference fails: ${raw.error.split("\n")[0]}`);
      found = (raw.error && mine.error) ? [] : [`parse: ours ${mine.error ?? "ok"}, reference ${raw.error ? "error" : "ok"}`];
    } else if (KINDS[raw.type] !== mine.kind) {
      found = [`kind: ours ${mine.kind}, reference ${raw.type}`];
    } else {
      found = differences(mine.record, REFERENCE[mine.kind](raw));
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
