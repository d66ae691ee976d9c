// Voice Recognition: the speech settings (provider, its settings, the microphone, and the companion's
// address, model folder, device and token) and the companion itself: its model state, start and stop,
// and loading or unloading its model (GET and PUT /api/voice, GET /api/voice/model and the model and
// server actions). The companion is reached only through the server.

import { get, post, put } from "../api";
import { h, notify } from "../dom";
import { RowList, checkbox, field, numberInput, selectInput, textInput, wholeNumber } from "../forms";
import { t, type Key } from "../i18n/index";

interface ModelStatus {
  status: string;
  model_id?: string;
  device?: string;
  message?: string;
}

interface VoiceConfig {
  enabled: boolean;
  loadOnStartup: boolean;
  provider: string;
  providerConfig: Record<string, string>;
  server: {
    port: number;
    host: string;
    modelPath: string;
    modelId: string;
    modelRelativePath: string;
    device: string;
    accessTokenValue: string | null;
  };
  modelStatus: ModelStatus;
  availableDevices: string[];
  asrServerReachable: boolean;
  inputDevice: string;
}

interface Setting {
  key: string;
  value: string;
}

const STATES: Record<string, Key> = {
  not_loaded: "Not loaded",
  loading: "Loading…",
  loaded: "Loaded",
  error: "Failed",
};

function settingsForm(form: VoiceConfig, onSaved: (saved: VoiceConfig) => void): HTMLFormElement {
  const enabled = checkbox("enabled", form.enabled);
  const loadOnStartup = checkbox("loadOnStartup", form.loadOnStartup);
  const provider = textInput("provider", form.provider);
  const inputDevice = textInput("inputDevice", form.inputDevice);
  const settings = new RowList<Setting>(
    "provider-config",
    ["Name", "Value"],
    Object.entries(form.providerConfig).map(([key, value]) => ({ key, value })),
    (s) => {
      const key = textInput("settingKey", s.key);
      const value = textInput("settingValue", s.value);
      return { cells: [key, value], read: () => ({ key: key.value.trim(), value: value.value }) };
    },
    () => ({ key: "", value: "" }),
    "Add setting",
  );
  const s = form.server;
  const host = textInput("host", s.host);
  const port = numberInput("port", s.port);
  const modelPath = textInput("modelPath", s.modelPath);
  const modelId = textInput("modelId", s.modelId);
  const modelRelativePath = textInput("modelRelativePath", s.modelRelativePath);
  const device = selectInput("device", ["auto", ...form.availableDevices].map((d): [string, string] => [d, d === "auto" ? t("Automatic") : d]), s.device);
  const token = h("input", { type: "password", value: s.accessTokenValue ?? "", attrs: { name: "accessToken", autocomplete: "off" } });
  const node = h("form", { className: "card voice-settings" }, [
    field("Enable voice input", enabled),
    field("Start the speech companion with the server", loadOnStartup),
    field("Provider", provider),
    field("Microphone", inputDevice),
    h("h2", { text: t("Provider settings") }),
    settings.node,
    h("h2", { text: t("Speech companion") }),
    field("Address", host),
    field("Port", port),
    field("Models folder", modelPath),
    field("Model", modelRelativePath),
    field("Model ID", modelId),
    field("Device", device),
    field("Access token", token),
    h("p", { className: "hint", text: t("An empty access token removes it.") }),
    h("div", { className: "actions" }, [h("button", { type: "submit", className: "primary", text: t("Save") })]),
  ]);
  node.addEventListener("submit", async (event) => {
    event.preventDefault();
    const providerConfig = Object.fromEntries(settings.read().filter((e) => e.key !== "").map((e) => [e.key, e.value]));
    try {
      const saved = await put<VoiceConfig>("/api/voice", {
        enabled: enabled.checked,
        loadOnStartup: loadOnStartup.checked,
        provider: provider.value,
        providerConfig,
        server: {
          port: wholeNumber(port),
          host: host.value,
          modelPath: modelPath.value,
          modelId: modelId.value,
          modelRelativePath: modelRelativePath.value,
          device: device.value,
          accessToken: token.value,
        },
        inputDevice: inputDevice.value,
      });
      notify(t("Saved"));
      onSaved(saved);
    } catch (error) {
      notify((error as Error).message, "error");
    }
  });
  return node;
}

function companionCard() {
  const state = h("dl", { className: "facts model-state" });
  const show = (status: ModelStatus, reachable?: boolean): void => {
    const rows: [Key, string, string][] = [["Model state", "status", t(STATES[status.status] ?? "Not loaded")]];
    if (status.model_id) rows.push(["Model", "model-id", status.model_id]);
    if (status.device) rows.push(["Device", "device", status.device]);
    if (status.message) rows.push(["Detail", "message", status.message]);
    if (reachable !== undefined) rows.push(["Companion reachable", "reachable", t(reachable ? "Yes" : "No")]);
    state.replaceChildren(...rows.flatMap(([label, className, value]) => [h("dt", { text: t(label) }), h("dd", { className, text: value })]));
  };
  const action = (className: string, label: Key, path: string, answersStatus: boolean): HTMLButtonElement => {
    const button = h("button", { type: "button", className, text: t(label) });
    button.addEventListener("click", async () => {
      button.disabled = true;
      try {
        const answer = await post<ModelStatus>(path);
        show(answersStatus ? answer : await get<ModelStatus>("/api/voice/model"));
      } catch (error) {
        notify((error as Error).message, "error");
      } finally {
        button.disabled = false;
      }
    });
    return button;
  };
  const node = h("section", { className: "card voice-companion" }, [
    h("h2", { text: t("Speech companion") }),
    state,
    h("div", { className: "actions" }, [
      action("start", "Start", "/api/voice/server/start", true),
      action("stop", "Stop", "/api/voice/server/stop", true),
      action("load", "Load model", "/api/voice/model/load", false),
      action("unload", "Unload model", "/api/voice/model/unload", false),
    ]),
  ]);
  return { node, show };
}

interface ModelAvailability {
  id: string;
  available: boolean;
  path?: string;
}

// The catalogue's models as found in the models folder.
function modelsCard() {
  const body = h("tbody");
  const node = h("section", { className: "card voice-models" }, [
    h("h2", { text: t("Models") }),
    h("table", {}, [h("thead", {}, [h("tr", {}, [h("th", { text: t("Model") }), h("th", { text: t("Available") }), h("th", { text: t("Folder") })])]), body]),
  ]);
  const load = async (): Promise<void> => {
    try {
      const scan = await get<{ models: ModelAvailability[] }>("/api/voice/models");
      body.replaceChildren(...scan.models.map((model) =>
        h("tr", { attrs: { "data-model": model.id } }, [
          h("td", { text: model.id }),
          h("td", { className: "available", text: t(model.available ? "Yes" : "No") }),
          h("td", { className: "path", text: model.path ?? "" }),
        ])));
    } catch (error) {
      notify((error as Error).message, "error");
    }
  };
  return { node, load };
}

export async function voicePage(main: HTMLElement): Promise<void> {
  let form: VoiceConfig;
  try {
    form = await get<VoiceConfig>("/api/voice");
  } catch (error) {
    notify((error as Error).message, "error");
    return;
  }
  const companion = companionCard();
  const models = modelsCard();
  let settings: HTMLFormElement;
  const showSettings = (value: VoiceConfig): void => {
    const next = settingsForm(value, (saved) => {
      showSettings(saved);
      // The models folder may have changed.
      void models.load();
    });
    if (settings) settings.replaceWith(next);
    settings = next;
    companion.show(value.modelStatus, value.asrServerReachable);
  };
  showSettings(form);
  main.append(settings!, companion.node, models.node);
  await models.load();
}
