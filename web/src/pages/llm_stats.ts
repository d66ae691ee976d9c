// LLM Usage Statistics: the four filters of GET /api/llm/stats (time range, category, addon), the totals,
// a bar chart of the tokens per time bucket drawn as our own SVG, and the tables by addon, category and
// model.

import { get } from "../api";
import { h, notify } from "../dom";
import { field, textInput } from "../forms";
import { language, t, type Key } from "../i18n/index";

interface Group {
  requestCount: number;
  totalTokens: number;
  inputTokens: number;
  outputTokens: number;
  successCount: number;
  avgDurationMs: number;
}

interface Stats {
  summary: {
    totalRequests: number;
    successCount: number;
    errorCount: number;
    totalInputTokens: number;
    totalOutputTokens: number;
    totalTokens: number;
    avgDurationMs: number;
    estimatedCount: number;
  };
  byAddon: (Group & { addonName: string })[];
  byCategory: (Group & { category: string })[];
  byModel: (Group & { modelName: string })[];
  timeSeries: (Group & { bucket: string })[];
}

const SUMMARY: [keyof Stats["summary"], Key][] = [
  ["totalRequests", "Requests"],
  ["successCount", "Successful"],
  ["errorCount", "Errors"],
  ["totalInputTokens", "Input tokens"],
  ["totalOutputTokens", "Output tokens"],
  ["totalTokens", "Total tokens"],
  ["avgDurationMs", "Average duration (ms)"],
  ["estimatedCount", "Estimated token counts"],
];

const SVG = "http://www.w3.org/2000/svg";

function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number>, text?: string): SVGElementTagNameMap[K] {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

function formatted(value: number, fraction = 0): string {
  return new Intl.NumberFormat(language(), { maximumFractionDigits: fraction }).format(value);
}

// Tokens per bucket as bars, the largest value and the first and last bucket as labels.
function chart(series: Stats["timeSeries"]): Element {
  if (series.length === 0) return h("p", { className: "hint", text: t("No requests recorded.") });
  const width = 720;
  const height = 220;
  const top = 16;
  const bottom = 28;
  const left = 8;
  const plot = height - top - bottom;
  const max = Math.max(1, ...series.map((row) => row.totalTokens));
  const slot = (width - left * 2) / series.length;
  const bar = Math.max(1, slot * 0.8);
  const root = svg("svg", { class: "stats-chart", viewBox: `0 0 ${width} ${height}`, role: "img", "aria-label": t("Tokens over time") });
  root.append(svg("line", { x1: left, x2: width - left, y1: top + plot, y2: top + plot, class: "axis" }));
  series.forEach((row, index) => {
    const barHeight = (row.totalTokens / max) * plot;
    const rect = svg("rect", {
      x: left + index * slot + (slot - bar) / 2, y: top + plot - barHeight, width: bar, height: barHeight, class: "bar",
      "data-bucket": row.bucket, "data-value": row.totalTokens,
    });
    rect.append(svg("title", {}, `${row.bucket}: ${formatted(row.totalTokens)}`));
    root.append(rect);
  });
  root.append(svg("text", { x: left, y: top - 4, class: "label" }, formatted(max)));
  root.append(svg("text", { x: left, y: height - 8, class: "label" }, series[0].bucket));
  if (series.length > 1) root.append(svg("text", { x: width - left, y: height - 8, class: "label end" }, series[series.length - 1].bucket));
  return root;
}

function table<R extends Group>(title: Key, first: Key, rows: R[], name: (row: R) => string, className: string): HTMLElement {
  const headings: Key[] = [first, "Requests", "Successful", "Input tokens", "Output tokens", "Total tokens", "Average duration (ms)"];
  const body = rows.map((row) =>
    h("tr", {}, [
      h("td", { text: name(row) }),
      ...[row.requestCount, row.successCount, row.inputTokens, row.outputTokens, row.totalTokens].map((value) =>
        h("td", { className: "number", text: formatted(value), attrs: { "data-value": String(value) } })),
      h("td", { className: "number", text: formatted(row.avgDurationMs, 1), attrs: { "data-value": String(row.avgDurationMs) } }),
    ]));
  return h("section", { className: `card stats-table ${className}` }, [
    h("h2", { text: t(title) }),
    rows.length === 0
      ? h("p", { className: "hint", text: t("No requests recorded.") })
      : h("table", {}, [h("thead", {}, [h("tr", {}, headings.map((text) => h("th", { text: t(text) })))]), h("tbody", {}, body)]),
  ]);
}

// A datetime-local value as milliseconds since the epoch, or nothing when empty or unreadable.
function millis(input: HTMLInputElement): string | null {
  if (!input.value) return null;
  const value = new Date(input.value).getTime();
  return Number.isNaN(value) ? null : String(value);
}

export async function llmStatsPage(main: HTMLElement): Promise<void> {
  const from = h("input", { type: "datetime-local", attrs: { name: "fromMs" } });
  const to = h("input", { type: "datetime-local", attrs: { name: "toMs" } });
  const category = textInput("category", "");
  const addon = textInput("addon", "");
  const categories = h("datalist", { attrs: { id: "stats-categories" } });
  const addons = h("datalist", { attrs: { id: "stats-addons" } });
  category.setAttribute("list", "stats-categories");
  addon.setAttribute("list", "stats-addons");
  const filters = h("form", { className: "card stats-filters" }, [
    field("From", from), field("To", to), field("Category", category), field("Addon", addon), categories, addons,
    h("div", { className: "actions" }, [h("button", { type: "submit", className: "primary", text: t("Apply") })]),
  ]);
  const results = h("div", { className: "stats-results" });
  const load = async (): Promise<void> => {
    const query = new URLSearchParams();
    const fromMs = millis(from);
    const toMs = millis(to);
    if (fromMs) query.set("fromMs", fromMs);
    if (toMs) query.set("toMs", toMs);
    if (category.value) query.set("category", category.value);
    if (addon.value) query.set("addon", addon.value);
    main.setAttribute("aria-busy", "true");
    try {
      const stats = await get<Stats>(`/api/llm/stats${query.size ? `?${query}` : ""}`);
      if (!query.size) {
        categories.replaceChildren(...stats.byCategory.map((row) => h("option", { value: row.category })));
        addons.replaceChildren(...stats.byAddon.map((row) => h("option", { value: row.addonName })));
      }
      results.replaceChildren(
        h("section", { className: "card stats-summary" }, [
          h("dl", {}, SUMMARY.map(([key, label]) =>
            h("div", { className: "stat" }, [
              h("dt", { text: t(label) }),
              h("dd", {
                text: formatted(stats.summary[key], key === "avgDurationMs" ? 1 : 0),
                attrs: { "data-key": key, "data-value": String(stats.summary[key]) },
              }),
            ]))),
        ]),
        h("section", { className: "card stats-series" }, [h("h2", { text: t("Tokens over time") }), chart(stats.timeSeries)]),
        table("By addon", "Addon", stats.byAddon, (row) => row.addonName, "by-addon"),
        table("By category", "Category", stats.byCategory, (row) => row.category, "by-category"),
        table("By model", "Model", stats.byModel, (row) => row.modelName, "by-model"),
      );
    } catch (error) {
      notify((error as Error).message, "error");
    } finally {
      main.removeAttribute("aria-busy");
    }
  };
  filters.addEventListener("submit", (event) => {
    event.preventDefault();
    void load();
  });
  main.append(filters, results);
  await load();
}
