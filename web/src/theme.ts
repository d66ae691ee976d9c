// Theme and colour mode. The page's head script applies the choice before the bundle runs; this keeps
// "system" in step with the browser's dark-mode preference and stores a new choice.

export const THEMES = ["default", "frost", "aurora", "nebula", "anime", "cosmos", "cyber", "inkpaint"] as const;
export const MODES = ["light", "dark", "system"] as const;
export type Theme = (typeof THEMES)[number];
export type Mode = (typeof MODES)[number];

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function store(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage off: the choice lasts for this page
  }
}

const darkQuery = window.matchMedia("(prefers-color-scheme: dark)");

export function currentTheme(): Theme {
  const value = document.documentElement.getAttribute("data-window-theme");
  return (THEMES as readonly string[]).includes(value ?? "") ? (value as Theme) : "default";
}

export function currentMode(): Mode {
  const value = stored("quarn.colormode");
  return (MODES as readonly string[]).includes(value ?? "") ? (value as Mode) : "system";
}

let mode: Mode = "system";

function applyMode(): void {
  const dark = mode === "dark" || (mode === "system" && darkQuery.matches);
  document.documentElement.classList.toggle("dark", dark);
  document.documentElement.classList.toggle("light", !dark);
}

// Reads what the head script chose (the URL's choice wins over the stored one) and stores it.
export function initTheme(params: URLSearchParams): void {
  const requested = params.get("colormode");
  mode = (MODES as readonly string[]).includes(requested ?? "") ? (requested as Mode) : currentMode();
  const legacy = stored("quarn.mode");
  if (!requested && !stored("quarn.colormode") && (legacy === "light" || legacy === "dark")) mode = legacy;
  store("quarn.colormode", mode);
  store("quarn.theme", currentTheme());
  applyMode();
  darkQuery.addEventListener("change", applyMode);
}

export function setTheme(theme: Theme): void {
  document.documentElement.setAttribute("data-window-theme", theme);
  store("quarn.theme", theme);
}

export function setMode(next: Mode): void {
  mode = next;
  store("quarn.colormode", mode);
  applyMode();
}

export function activeMode(): Mode {
  return mode;
}
