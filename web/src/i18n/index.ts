// Languages: the choice at start (the `lang` parameter, else the stored choice, else the browser's),
// and the lookup of a text in the chosen table, then English, then the key itself. One table per
// language beside this file; a key missing from a table shows in English.

import { ar } from "./ar";
import { de } from "./de";
import { es } from "./es";
import { fr } from "./fr";
import { id } from "./id";
import { ja } from "./ja";
import { ko } from "./ko";
import { ms } from "./ms";
import { nl } from "./nl";
import { pl } from "./pl";
import { pt } from "./pt";
import { ru } from "./ru";
import { th } from "./th";
import { uk } from "./uk";
import { vi } from "./vi";
import { zhCN } from "./zh-CN";
import { zhTW } from "./zh-TW";

import type { Key } from "./keys";

export type { Key };
export type Table = Readonly<Record<Key, string>>;

export const LANGUAGES = [
  "en", "zh-CN", "zh-TW", "de", "es", "fr", "ja", "ko", "nl", "pl", "pt", "ru", "th", "vi", "ar", "id", "ms", "uk",
] as const;
export type Language = (typeof LANGUAGES)[number];

const TABLES: Record<Language, Partial<Table>> = {
  en: {}, "zh-CN": zhCN, "zh-TW": zhTW, de, es, fr, ja, ko, nl, pl, pt, ru, th, vi, ar, id, ms, uk,
};

const STORAGE_KEY = "quarn.lang";

// A language tag or locale name ("pt-BR", "de_DE", "zh-HK") as one of the 18 codes; "_" counts as "-".
export function resolveLanguage(text: string): Language {
  const value = text.trim().toLowerCase().replace(/_/g, "-");
  const exact = LANGUAGES.find((code) => code.toLowerCase() === value);
  if (exact) return exact;
  const primary = value.split("-")[0];
  if (primary === "zh") return /tw|hk|mo/.test(value) ? "zh-TW" : "zh-CN";
  return LANGUAGES.find((code) => code.toLowerCase() === primary) ?? "en";
}

function stored(): string | null {
  try {
    return localStorage.getItem(STORAGE_KEY);
  } catch {
    return null;
  }
}

let current: Language = "en";

export function chooseLanguage(params: URLSearchParams): Language {
  const requested = params.get("lang");
  const saved = stored();
  if (requested !== null) current = resolveLanguage(requested);
  else if (saved && (LANGUAGES as readonly string[]).includes(saved)) current = saved as Language;
  else current = resolveLanguage(navigator.language ?? "");
  setLanguage(current);
  return current;
}

export function setLanguage(language: Language): void {
  current = language;
  try {
    localStorage.setItem(STORAGE_KEY, language);
  } catch {
    // storage off: the choice lasts for this page
  }
  document.documentElement.lang = language;
}

export function language(): Language {
  return current;
}

// The text for `key` (its English form) with each {name} placeholder's first occurrence filled.
export function t(key: Key, values: Record<string, string> = {}): string {
  let text = TABLES[current][key] ?? key;
  for (const [name, value] of Object.entries(values)) text = text.replace(`{${name}}`, value);
  return text;
}

export function tableFor(language: Language): Partial<Table> {
  return TABLES[language];
}
