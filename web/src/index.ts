// The Web UI's entry: the shell (sidebar of sections, header with the help button, language and theme
// choice) and the page of the section chosen by the address.

import { get } from "./api";
import { h } from "./dom";
import { LANGUAGES, chooseLanguage, language, setLanguage, t, type Key, type Language } from "./i18n/index";
import { addonsPage } from "./pages/addons";
import { certificatesPage } from "./pages/certificates";
import { ddnsPage } from "./pages/ddns";
import { devicePage } from "./pages/device";
import { environmentPage } from "./pages/environment";
import { helpPage } from "./pages/help";
import { llmPage } from "./pages/llm";
import { llmStatsPage } from "./pages/llm_stats";
import { mcpPage } from "./pages/mcp";
import { portForwardingPage } from "./pages/port_forwarding";
import { remoteDesktopPage } from "./pages/remote_desktop";
import { serverPage } from "./pages/server";
import { staticHttpPage } from "./pages/static_http";
import { terminalPage } from "./pages/terminal";
import { uartPage } from "./pages/uart";
import { voicePage } from "./pages/voice";
import { MODES, THEMES, activeMode, currentTheme, initTheme, setMode, setTheme, type Mode, type Theme } from "./theme";

interface Section {
  id: string;
  label: Key;
  title: Key;
  page?: (main: HTMLElement) => void | Promise<void>;
}

// The sidebar in its order; sections without a page come with a later version and show disabled.
const SECTIONS: Section[] = [
  { id: "server", label: "Server", title: "Server Settings", page: serverPage },
  { id: "certificates", label: "Certificates & TLS", title: "Certificates & TLS", page: certificatesPage },
  { id: "terminal", label: "Terminal", title: "Terminal Analysis", page: terminalPage },
  { id: "uart", label: "UART", title: "UART", page: uartPage },
  { id: "addons", label: "Addons", title: "Addons", page: addonsPage },
  { id: "llm", label: "LLM", title: "LLM Configuration", page: llmPage },
  { id: "voice", label: "Voice", title: "Voice Recognition", page: voicePage },
  { id: "environment", label: "Environment", title: "Environment Variables", page: environmentPage },
  { id: "mcp", label: "MCP", title: "MCP Server", page: mcpPage },
  { id: "ddns", label: "DDNS", title: "Dynamic DNS", page: ddnsPage },
  { id: "port-forwarding", label: "Port Forwarding", title: "Port Forwarding", page: portForwardingPage },
  { id: "static-http", label: "Static HTTP", title: "Static HTTP Services", page: staticHttpPage },
  { id: "remote-desktop", label: "Remote Desktop", title: "Remote Desktop", page: remoteDesktopPage },
  { id: "llm-stats", label: "LLM Stats", title: "LLM Usage Statistics", page: llmStatsPage },
];
// Outside the sidebar: help through the header's button, the device page through the UART page.
const HELP: Section = { id: "help", label: "Help", title: "Help Documentation", page: helpPage };
const DEVICE: Section = { id: "device", label: "Device", title: "Device Settings", page: devicePage };

const LANGUAGE_NAMES: Record<Language, string> = {
  en: "English", "zh-CN": "简体中文", "zh-TW": "繁體中文", de: "Deutsch", es: "Español", fr: "Français",
  ja: "日本語", ko: "한국어", nl: "Nederlands", pl: "Polski", pt: "Português", ru: "Русский", th: "ไทย",
  vi: "Tiếng Việt", ar: "العربية", id: "Bahasa Indonesia", ms: "Bahasa Melayu", uk: "Українська",
};

const MODE_LABELS: Record<Mode, Key> = { light: "Light", dark: "Dark", system: "System" };

function picker<T extends string>(name: string, values: readonly T[], current: T, label: (v: T) => string,
                                  onChange: (v: T) => void): HTMLSelectElement {
  const select = h("select", { attrs: { name, "aria-label": name } },
                   values.map((v) => h("option", { value: v, text: label(v) })));
  select.value = current;
  select.addEventListener("change", () => onChange(select.value as T));
  return select;
}

function render(root: HTMLElement, params: URLSearchParams): void {
  const requested = params.get("section");
  const current =
    [HELP, DEVICE].find((s) => s.id === requested) ?? SECTIONS.find((s) => s.id === requested && s.page) ?? SECTIONS[0];
  const nav = h(
    "nav",
    {},
    SECTIONS.map((s) => {
      if (!s.page) return h("span", { className: "disabled", text: t(s.label), title: t("Coming in a later version") });
      const link = h("a", { text: t(s.label), href: `?section=${s.id}`, attrs: { "data-section": s.id } });
      if (s === current) link.classList.add("active");
      return link;
    }),
  );
  const rerender = (): void => render(root, new URLSearchParams(location.search));
  const sidebar = h("aside", { className: "sidebar" }, [
    h("header", {}, [
      h("div", {}, [h("div", { className: "title", text: "quarn" }), h("div", { className: "subtitle", text: t("Configuration") })]),
      h("a", { className: "help-button", href: "?section=help", text: "?", title: t("Help"), attrs: { "aria-label": t("Help") } }),
    ]),
    nav,
    h("footer", {}, [
      picker("language", LANGUAGES, language(), (code) => LANGUAGE_NAMES[code], (code) => {
        setLanguage(code);
        rerender();
      }),
      picker("theme", THEMES, currentTheme(), (v) => v, (v: Theme) => setTheme(v)),
      picker("colormode", MODES, activeMode(), (v) => t(MODE_LABELS[v]), (v: Mode) => setMode(v)),
    ]),
  ]);
  const main = h("main", {}, [h("h1", { text: t(current.title) })]);
  if (current.id === "uart") main.append(h("p", { text: t("Manage serial terminal profiles backed by local UART ports") }));
  root.replaceChildren(sidebar, main);
  document.title = `${t(current.title)} · quarn`;
  void current.page?.(main);
  void showSectionProblems(main, current.id);
}

interface SectionProblem {
  section: string;
  feature: string;
  message: string;
}

// A feature the server switched off at start because its settings fail their checks: said on its own
// page, and all of them on the server page (the notifications have no page of their own).
async function showSectionProblems(main: HTMLElement, page: string): Promise<void> {
  let problems: SectionProblem[];
  try {
    problems = await get<SectionProblem[]>("/api/config/problems");
  } catch {
    return;
  }
  const shown = problems.filter((p) => p.section === page || page === "server");
  if (shown.length === 0) return;
  const notes = shown.map((p) =>
    h("p", { className: "section-off", attrs: { "data-section": p.section } }, [
      page === "server" ? `${p.section}: ` : "",
      t("Off since the server started: {reason}", { reason: p.message }),
    ]),
  );
  const banner = h("div", { className: "card warning section-problems", attrs: { role: "alert" } }, [
    ...notes,
    h("p", { className: "hint", text: t("server.json keeps the setting as written; saving a valid setting here turns it back on.") }),
  ]);
  main.querySelector("h1")?.after(banner);
}

const root = document.getElementById("app");
if (root && !root.querySelector(".unsupported")) {
  const params = new URLSearchParams(location.search);
  chooseLanguage(params);
  initTheme(params);
  render(root, params);
}
