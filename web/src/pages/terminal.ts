// Terminal Analysis: the observer's switches and delays, its screen patterns, its LLM provider and the
// environment variables given to terminals (GET and PUT /api/terminal).

import { RowList, checkbox, field, formPage, numberInput, selectInput, textInput, wholeNumber } from "../forms";
import { h } from "../dom";
import { t, type Key } from "../i18n/index";

interface Pattern {
  id: string;
  kind: string;
  substrings: string[];
  enabled: boolean;
}

interface EnvVar {
  name: string;
  value: string;
  enabled: boolean;
}

interface TerminalForm {
  enabled: boolean;
  autoConfirm: boolean;
  analysisDelaySeconds: number;
  confirmationGraceSeconds: number;
  notifyOnCompletion: boolean;
  patterns: Pattern[];
  llmProvider?: string | null;
  envVars: EnvVar[];
}

const KINDS: [string, Key][] = [
  ["confirmation", "Confirmation"],
  ["selection", "Selection"],
  ["completion", "Completion"],
  ["ignore", "Ignore"],
];

function build(form: TerminalForm) {
  const enabled = checkbox("enabled", form.enabled);
  const autoConfirm = checkbox("autoConfirm", form.autoConfirm);
  const delay = numberInput("analysisDelaySeconds", form.analysisDelaySeconds);
  const grace = numberInput("confirmationGraceSeconds", form.confirmationGraceSeconds);
  const notifyDone = checkbox("notifyOnCompletion", form.notifyOnCompletion);
  const provider = textInput("llmProvider", form.llmProvider ?? "");
  let serial = 0;
  const patterns = new RowList<Pattern>(
    "patterns",
    ["ID", "Kind", "Texts (one per line)", "On"],
    form.patterns,
    (p) => {
      const id = textInput("patternId", p.id);
      const kind = selectInput("patternKind", KINDS.map(([v, label]) => [v, t(label)]), p.kind);
      const texts = h("textarea", { value: p.substrings.join("\n"), attrs: { name: "patternSubstrings", rows: "2" } });
      const on = checkbox("patternEnabled", p.enabled);
      return {
        cells: [id, kind, texts, on],
        read: () => ({ id: id.value, kind: kind.value, substrings: texts.value.split("\n"), enabled: on.checked }),
      };
    },
    () => ({ id: `pattern-${Date.now().toString(36)}-${++serial}`, kind: "confirmation", substrings: [], enabled: true }),
    "Add pattern",
  );
  const envVars = new RowList<EnvVar>(
    "env-vars",
    ["Name", "Value", "On"],
    form.envVars,
    (v) => {
      const name = textInput("envName", v.name);
      const value = textInput("envValue", v.value);
      const on = checkbox("envEnabled", v.enabled);
      return { cells: [name, value, on], read: () => ({ name: name.value, value: value.value, enabled: on.checked }) };
    },
    () => ({ name: "", value: "", enabled: true }),
    "Add variable",
  );
  return {
    nodes: [
      field("Analyse terminal screens", enabled),
      field("Confirm prompts automatically", autoConfirm),
      field("Analysis delay (seconds)", delay),
      field("Confirmation grace (seconds)", grace),
      field("Notify when a command completes", notifyDone),
      field("LLM provider", provider),
      h("h2", { text: t("Screen patterns") }),
      h("p", { className: "hint", text: t("Patterns without an ID or without texts are left out when saving.") }),
      patterns.node,
      h("h2", { text: t("Environment variables for terminals") }),
      envVars.node,
    ],
    read: (): TerminalForm => ({
      enabled: enabled.checked,
      autoConfirm: autoConfirm.checked,
      analysisDelaySeconds: wholeNumber(delay),
      confirmationGraceSeconds: wholeNumber(grace),
      notifyOnCompletion: notifyDone.checked,
      patterns: patterns.read(),
      llmProvider: provider.value.trim() === "" ? null : provider.value,
      envVars: envVars.read(),
    }),
  };
}

export function terminalPage(main: HTMLElement): Promise<void> {
  return formPage<TerminalForm>(main, "/api/terminal", build, "terminal");
}
