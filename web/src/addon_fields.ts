// The installed addons as GET /api/addons lists them, and the inputs of an addon's declared settings by
// field type (passwords hidden with a show toggle, switches as checkboxes, text areas, numbers).

import { h } from "./dom";
import { checkbox, textInput } from "./forms";
import { t, type Key } from "./i18n/index";

export interface AddonField {
  key: string;
  label: string;
  fieldType: string;
  required: boolean;
  defaultValue: string | null;
  description?: string | null;
}

export interface AddonInfo {
  id: string;
  name: string;
  description: string;
  author: string;
  email: string;
  date: string;
  addonType: string;
  builtin: boolean;
  modified: boolean;
  enabled: boolean;
  configFields: AddonField[];
  userConfig: Record<string, string>;
}

// One setting as its type asks; `prefix` goes in front of the key in the input's name.
export function settingInput(spec: AddonField, value: string, prefix = "config."): { node: HTMLElement; read: () => string } {
  const name = `${prefix}${spec.key}`;
  switch (spec.fieldType) {
    case "boolean": {
      const box = checkbox(name, value === "true");
      return { node: box, read: () => (box.checked ? "true" : "false") };
    }
    case "number":
    case "integer": {
      const input = h("input", { type: "number", value, attrs: { name, ...(spec.fieldType === "number" ? { step: "any" } : {}) } });
      return { node: input, read: () => input.value };
    }
    case "textarea": {
      const area = h("textarea", { value, attrs: { name, rows: "3" } });
      return { node: area, read: () => area.value };
    }
    case "password": {
      const input = h("input", { type: "password", value, attrs: { name, autocomplete: "off" } });
      const toggle = h("button", { type: "button", className: "reveal", text: t("Show") });
      toggle.addEventListener("click", () => {
        const hidden = input.type === "password";
        input.type = hidden ? "text" : "password";
        toggle.textContent = t(hidden ? "Hide" : "Show");
      });
      return { node: h("span", { className: "secret" }, [input, toggle]), read: () => input.value };
    }
    default: {
      const input = textInput(name, value);
      return { node: input, read: () => input.value };
    }
  }
}

// The settings of `fields` into `host` with their values (else their defaults), or the `empty` hint;
// returns the reader of the values as key → text.
export function settingsView(host: HTMLElement, fields: AddonField[], values: Record<string, string>,
                             { prefix = "config.", empty = "This provider has no settings." as Key | null } = {}): () => Record<string, string> {
  const readers: [string, () => string][] = [];
  const rows = fields.map((spec) => {
    const built = settingInput(spec, values[spec.key] ?? spec.defaultValue ?? "", prefix);
    readers.push([spec.key, built.read]);
    const label = h("span", { text: spec.required ? `${spec.label || spec.key} *` : spec.label || spec.key });
    const hint = spec.description ? h("small", { className: "hint", text: spec.description }) : null;
    return h("label", { className: "field text" }, [label, built.node, hint]);
  });
  host.replaceChildren(...rows);
  if (rows.length === 0 && empty) host.append(h("p", { className: "hint", text: t(empty) }));
  return () => Object.fromEntries(readers.map(([key, read]) => [key, read()]));
}

// The declared settings of `id` among `addons`; without the addon every stored value shows as text
// under its key, so nothing is lost on saving.
export function fieldsOf(addons: AddonInfo[] | null, id: string, values: Record<string, string>): AddonField[] {
  const addon = addons?.find((a) => a.id === id);
  if (addon) return addon.configFields;
  return Object.keys(values).map((key) => ({ key, label: key, fieldType: "text", required: false, defaultValue: null }));
}
