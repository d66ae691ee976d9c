// Addons: every installed addon as a card with its type and its built-in and modified marks; its
// settings by field type with the enabled switch, its script in a plain editor (saved as an override of
// a built-in, or reset to the shipped one), export as "{id}.zip", deletion of uploaded ones, and install
// of a package from a zip file (the addon routes).

import { del, get, postBytes, put } from "../api";
import { settingsView, type AddonInfo } from "../addon_fields";
import { h, notify } from "../dom";
import { checkbox, field } from "../forms";
import { t } from "../i18n/index";

interface AddonDetail extends AddonInfo {
  source: string;
}

const path = (id: string, rest = ""): string => `/api/addons/${encodeURIComponent(id)}${rest}`;

function failed(error: unknown): void {
  notify((error as Error).message, "error");
}

function settingsForm(addon: AddonInfo, refresh: (next: AddonInfo) => void): HTMLElement {
  const enabled = checkbox("enabled", addon.enabled);
  const settings = h("div", { className: "addon-settings" });
  const read = settingsView(settings, addon.configFields, addon.userConfig, { prefix: "", empty: "This addon has no settings." });
  const form = h("form", { className: "addon-config" }, [
    field("Enabled", enabled),
    settings,
    h("div", { className: "actions" }, [h("button", { type: "submit", className: "primary", text: t("Save") })]),
  ]);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      refresh(await put<AddonDetail>(path(addon.id, "/config"), { enabled: enabled.checked, userConfig: read() }));
      notify(t("Saved"));
    } catch (error) {
      failed(error);
    }
  });
  return form;
}

function sourceEditor(addon: AddonInfo, refresh: (next: AddonInfo) => void): HTMLElement {
  const area = h("textarea", { className: "addon-source", attrs: { name: "source", rows: "18", spellcheck: "false", wrap: "off" } });
  const save = h("button", { type: "button", className: "primary save-source", text: t("Save source") });
  const host = h("div", { className: "addon-source-editor" }, [area, h("div", { className: "actions" }, [save])]);
  area.disabled = true;
  get<{ source: string }>(path(addon.id, "/source")).then(
    (answer) => {
      area.value = answer.source;
      area.disabled = false;
    },
    failed,
  );
  save.addEventListener("click", async () => {
    try {
      refresh(await put<AddonDetail>(path(addon.id, "/source"), { source: area.value }));
      notify(t("Saved"));
    } catch (error) {
      failed(error);
    }
  });
  return host;
}

function card(addon: AddonInfo, list: () => Promise<void>): HTMLElement {
  const node = h("article", { className: "card addon", attrs: { "data-id": addon.id } });
  const render = (current: AddonInfo, open: { settings?: boolean; source?: boolean } = {}): void => {
    const marks = [
      h("span", { className: "badge type", text: current.addonType }),
      current.builtin ? h("span", { className: "badge builtin", text: t("Built-in") }) : null,
      current.modified ? h("span", { className: "badge modified", text: t("Modified") }) : null,
    ];
    const refresh = (next: AddonInfo): void => render(next, { settings: true });
    const settings = h("details", { className: "addon-settings-section" }, [h("summary", { text: t("Settings") })]);
    settings.open = Boolean(open.settings);
    const fillSettings = (): void => {
      if (settings.open && settings.childElementCount === 1) settings.append(settingsForm(current, refresh));
    };
    settings.addEventListener("toggle", fillSettings);
    fillSettings();
    const source = h("details", { className: "addon-source-section" }, [h("summary", { text: t("Source") })]);
    source.open = Boolean(open.source);
    const fillSource = (): void => {
      if (source.open && source.childElementCount === 1) source.append(sourceEditor(current, (next) => render(next, { source: true })));
    };
    source.addEventListener("toggle", fillSource);
    fillSource();
    const actions: HTMLElement[] = [
      h("a", { className: "button export", text: t("Export"), href: path(current.id, "/export"), attrs: { download: `${current.id}.zip` } }),
    ];
    if (current.builtin && current.modified) {
      actions.push(h("button", {
        type: "button", className: "reset", text: t("Reset"),
        on: {
          click: async () => {
            if (!confirm(t("Reset {name} to its built-in script?", { name: current.name || current.id }))) return;
            try {
              render(await del<AddonDetail>(path(current.id, "/source")), { source: source.open });
              notify(t("Saved"));
            } catch (error) {
              failed(error);
            }
          },
        },
      }));
    }
    if (!current.builtin) {
      actions.push(h("button", {
        type: "button", className: "delete", text: t("Delete"),
        on: {
          click: async () => {
            if (!confirm(t("Delete {name}?", { name: current.name || current.id }))) return;
            try {
              await del<undefined>(path(current.id));
              await list();
            } catch (error) {
              failed(error);
            }
          },
        },
      }));
    }
    const parts: (HTMLElement | null)[] = [
      h("header", {}, [h("h2", { text: current.name || current.id }), h("code", { className: "addon-id", text: current.id }), ...marks]),
      current.description ? h("p", { className: "description", text: current.description }) : null,
      current.author ? h("p", { className: "hint author", text: t("By {author}", { author: current.author }) }) : null,
      settings,
      source,
      h("div", { className: "actions" }, actions),
    ];
    node.replaceChildren(...parts.filter((part): part is HTMLElement => part !== null));
  };
  render(addon);
  return node;
}

function installCard(onInstalled: (addon: AddonInfo) => Promise<void>): HTMLElement {
  const input = h("input", { type: "file", attrs: { name: "package", accept: ".zip,application/zip" } });
  input.addEventListener("change", async () => {
    const file = input.files?.[0];
    if (!file) return;
    try {
      const addon = await postBytes<AddonInfo>("/api/addons/upload", await file.arrayBuffer(), "application/zip");
      await onInstalled(addon);
      notify(t("Installed {name}", { name: addon.name || addon.id }));
    } catch (error) {
      failed(error);
    } finally {
      input.value = "";
    }
  });
  // The server refuses a package under a built-in's id: it would run with that addon's stored settings.
  const hint = h("p", { className: "hint builtin-ids", text: t("A package cannot take the id of a built-in addon.") });
  return h("div", { className: "card addon-install" }, [field("Install addon from a zip file", input), hint]);
}

export async function addonsPage(main: HTMLElement): Promise<void> {
  const cards = h("div", { className: "addon-list" });
  const list = async (): Promise<void> => {
    try {
      const addons = await get<AddonInfo[]>("/api/addons");
      addons.sort((a, b) => Number(b.builtin) - Number(a.builtin) || (a.name || a.id).localeCompare(b.name || b.id));
      cards.replaceChildren(...addons.map((addon) => card(addon, list)));
    } catch (error) {
      failed(error);
    }
  };
  main.append(installCard(list), cards);
  await list();
}
