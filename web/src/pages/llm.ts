// LLM Configuration: for each of the seven purposes whether an LLM does it, which installed "llm" addon,
// that addon's settings, the failure limits and, where the purpose has one, the output language (GET and
// PUT /api/llm; the addons from GET /api/addons). After a save the form shows what the server stored:
// raised limits, a cleared blank provider.

import { get } from "../api";
import { fieldsOf, settingsView, type AddonInfo } from "../addon_fields";
import { h } from "../dom";
import { checkbox, field, formPage, numberInput, selectInput, textInput, wholeNumber } from "../forms";
import { t, type Key } from "../i18n/index";

interface Selection {
  enabled: boolean;
  provider?: string | null;
  config: Record<string, string>;
  maxFailures: number;
  retryCooldownSecs: number;
  outputLanguage?: string;
}

type Purpose = "terminal" | "git" | "gitConflict" | "chat" | "voicePolish" | "codeAnalysis" | "translation";
type LlmForm = Record<Purpose, Selection>;

const PURPOSES: [Purpose, Key][] = [
  ["terminal", "Terminal state classification"],
  ["git", "Git commit messages"],
  ["gitConflict", "Git conflict resolution"],
  ["chat", "Chat"],
  ["voicePolish", "Voice text polishing"],
  ["codeAnalysis", "Code analysis"],
  ["translation", "Translation"],
];

function purposeView(purpose: Purpose, title: Key, entry: Selection, addons: AddonInfo[] | null) {
  const enabled = checkbox(`${purpose}.enabled`, entry.enabled);
  const llms = (addons ?? []).filter((a) => a.addonType === "llm");
  const current = entry.provider ?? "";
  const provider = selectInput(`${purpose}.provider`,
                               [["", t("None")], ...llms.map((a): [string, string] => [a.id, a.name || a.id])], current);
  const settings = h("div", { className: "provider-settings" });
  // Without a provider there is nothing to set, unless settings are stored anyway.
  const show = (id: string, values: Record<string, string>) =>
    settingsView(settings, fieldsOf(addons, id, values), values, { prefix: `${purpose}.config.`, empty: id ? "This provider has no settings." : null });
  let readSettings = show(current, entry.config);
  provider.addEventListener("change", () => {
    readSettings = show(provider.value, provider.value === current ? entry.config : {});
  });
  const failures = numberInput(`${purpose}.maxFailures`, entry.maxFailures);
  const cooldown = numberInput(`${purpose}.retryCooldownSecs`, entry.retryCooldownSecs);
  const language = entry.outputLanguage === undefined ? null : textInput(`${purpose}.outputLanguage`, entry.outputLanguage);
  const node = h("fieldset", { className: "llm-purpose", attrs: { "data-purpose": purpose } }, [
    h("legend", { text: t(title) }),
    field("Use an LLM for this purpose", enabled),
    field("Provider", provider),
    settings,
    field("Maximum failures", failures),
    field("Retry cooldown (seconds)", cooldown),
    language ? field("Output language", language) : null,
  ]);
  const read = (): Selection => {
    const out: Selection = {
      enabled: enabled.checked,
      provider: provider.value === "" ? null : provider.value,
      config: readSettings(),
      maxFailures: wholeNumber(failures),
      retryCooldownSecs: wholeNumber(cooldown),
    };
    if (language) out.outputLanguage = language.value;
    return out;
  };
  return { node, read };
}

// A save carries the form as it was shown before the user's edits: the server stores only the purposes
// that differ from it, so a purpose another browser saved meanwhile is not written back.
type LlmSave = LlmForm & { shown?: LlmForm };

export async function llmPage(main: HTMLElement): Promise<void> {
  const addons = await get<AddonInfo[]>("/api/addons").catch(() => null);
  await formPage<LlmSave>(main, "/api/llm", (form) => {
    const views = PURPOSES.map(([purpose, title]) => [purpose, purposeView(purpose, title, form[purpose], addons)] as const);
    const read = () => Object.fromEntries(views.map(([purpose, view]) => [purpose, view.read()])) as LlmForm;
    const shown = read();
    return { nodes: views.map(([, view]) => view.node), read: () => ({ ...read(), shown }) };
  }, "llm");
}
