// Voice Recognition: the speech settings (provider, its settings, the microphone, and the companion's
// address, model folder, device and token), the companion itself (its model state, start and stop,
// loading or unloading its model), the models with their downloads, and a live transcription test of
// the microphone. The companion is reached only through the server.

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
  companionProgram: string | null;
  addonAddress: string | null;
}

const COMPANION_ADDON = "ostrel-voice";

// The port of an address such as "https://127.0.0.1:8398", the scheme's own when none is written.
function portOf(address: string): number | null {
  try {
    const url = new URL(address);
    return Number(url.port || (url.protocol === "https:" ? 443 : 80));
  } catch {
    return null;
  }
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
  // The companion's addon follows the companion's port unless its own address says otherwise.
  const addonAddress = typeof form.addonAddress === "string" ? form.addonAddress : null;
  const addonPort = addonAddress !== null ? portOf(addonAddress) : null;
  const mismatch =
    form.provider === COMPANION_ADDON && addonAddress !== null && addonPort !== form.server.port
      ? h("p", {
          className: "warning address-mismatch",
          text: t("The voice addon posts to {address}, but the speech companion is set to listen on port {port}.", {
            address: addonAddress,
            port: String(form.server.port),
          }),
        })
      : null;
  const node = h("form", { className: "card voice-settings" }, [
    mismatch,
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
  const missing = h("p", {
    className: "warning companion-missing",
    text: t("Voice input needs the speech companion quarn-voice. The server looks for it next to quarn-server and in ~/.ostrelterminal/bin/, and found it in neither."),
  });
  missing.hidden = true;
  const show = (status: ModelStatus, reachable?: boolean, program?: string | null): void => {
    // Older answers leave the field out: nothing is said then.
    if (program !== undefined) missing.hidden = program !== null;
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
    missing,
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

interface DownloadProgress {
  status: string;
  progress?: number;
  message?: string;
}

interface ModelAvailability {
  id: string;
  available: boolean;
  path?: string;
  download?: DownloadProgress;
}

const DOWNLOAD_STATES: Record<string, Key> = { queued: "Queued", downloading: "Downloading", failed: "Failed" };

function downloadText(download: DownloadProgress): string {
  let text = t(DOWNLOAD_STATES[download.status] ?? "Failed");
  if (download.progress !== undefined) text += ` ${download.progress}%`;
  if (download.message) text += `: ${download.message}`;
  return text;
}

// The catalogue's models as found in the models folder, each missing one with a download from the hub
// chosen above the table; the list is read again each second while a download is queued or running.
function modelsCard(folder: () => string) {
  const body = h("tbody");
  const source = selectInput("source", [["huggingface", "Hugging Face"], ["modelscope", "ModelScope"]], "huggingface");
  const node = h("section", { className: "card voice-models" }, [
    h("h2", { text: t("Models") }),
    field("Download from", source),
    h("table", {}, [
      h("thead", {}, [
        h("tr", {}, [h("th", { text: t("Model") }), h("th", { text: t("Available") }), h("th", { text: t("Folder") }), h("th")]),
      ]),
      body,
    ]),
  ]);
  let timer: number | undefined;
  const download = async (id: string): Promise<void> => {
    try {
      await post<ModelAvailability>(`/api/voice/models/${encodeURIComponent(id)}/download`, { directory: folder(), source: source.value });
    } catch (error) {
      notify((error as Error).message, "error");
    }
    await load();
  };
  const row = (model: ModelAvailability): HTMLTableRowElement => {
    const busy = model.download !== undefined && model.download.status !== "failed";
    const action = h("td", { className: "download" });
    if (model.download) action.append(h("span", { className: `progress ${model.download.status}`, text: downloadText(model.download) }));
    if (!model.available && !busy) {
      const button = h("button", { type: "button", className: "download", text: t("Download") });
      button.addEventListener("click", () => {
        button.disabled = true;
        void download(model.id);
      });
      action.append(button);
    }
    return h("tr", { attrs: { "data-model": model.id } }, [
      h("td", { text: model.id }),
      h("td", { className: "available", text: t(model.available ? "Yes" : "No") }),
      h("td", { className: "path", text: model.path ?? "" }),
      action,
    ]);
  };
  const load = async (): Promise<void> => {
    window.clearTimeout(timer);
    try {
      const scan = await get<{ models: ModelAvailability[] }>("/api/voice/models");
      body.replaceChildren(...scan.models.map(row));
      if (scan.models.some((m) => m.download && m.download.status !== "failed") && node.isConnected)
        timer = window.setTimeout(() => void load(), 1000);
    } catch (error) {
      notify((error as Error).message, "error");
    }
  };
  return { node, load };
}

// Collects 1024 captured samples at the context's rate, resamples them to 16 kHz by linear
// interpolation (the position carries over from block to block, so 16000 samples leave per second of
// capture) and posts each block with the count captured so far.
const CAPTURE_WORKLET = `
class QuarnCapture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.step = sampleRate / 16000;
    this.block = new Float32Array(1024);
    this.fill = 0;
    this.at = 0;
    this.last = 0;
    this.captured = 0;
  }
  process(inputs) {
    const input = inputs[0];
    if (!input || input.length === 0) return true;
    const frames = input[0].length;
    for (let i = 0; i < frames; i++) {
      let sum = 0;
      for (const channel of input) sum += channel[i];
      this.block[this.fill++] = sum / input.length;
      if (this.fill === 1024) this.flush();
    }
    return true;
  }
  flush() {
    const out = [];
    for (; this.at < 1023; this.at += this.step) {
      const i = Math.floor(this.at);
      const x0 = i < 0 ? this.last : this.block[i];
      out.push(x0 + (this.block[i + 1] - x0) * (this.at - i));
    }
    this.at -= 1024;
    this.last = this.block[1023];
    this.fill = 0;
    this.captured += 1024;
    const samples = Float32Array.from(out);
    this.port.postMessage({ samples, captured: this.captured }, [samples.buffer]);
  }
}
registerProcessor("quarn-capture", QuarnCapture);
`;

interface LiveResult {
  type: string;
  committed?: string;
  unstable?: string;
  text?: string;
  message?: string;
}

// The microphone sent to the companion through the server's live-transcription WebSocket: "final"
// texts are appended, a "partial" shows its committed text and its unstable tail apart.
function liveCard() {
  const finals = h("span", { className: "live-final" });
  const committed = h("span", { className: "live-committed" });
  const unstable = h("span", { className: "live-unstable" });
  const error = h("p", { className: "live-error" });
  error.hidden = true;
  const start = h("button", { type: "button", className: "live-start", text: t("Start") });
  const stop = h("button", { type: "button", className: "live-stop", text: t("Stop") });
  stop.disabled = true;
  const node = h("section", { className: "card voice-live" }, [
    h("h2", { text: t("Live transcription") }),
    h("p", { className: "live-text" }, [finals, committed, unstable]),
    error,
    h("div", { className: "actions" }, [start, stop]),
  ]);
  let end: (() => void) | undefined;
  const show = (result: LiveResult): void => {
    if (result.type === "partial") {
      committed.textContent = result.committed ?? "";
      unstable.textContent = result.unstable ?? "";
    } else if (result.type === "final") {
      finals.textContent = `${finals.textContent ?? ""}${finals.textContent ? " " : ""}${result.text ?? ""}`;
      committed.textContent = "";
      unstable.textContent = "";
    } else if (result.type === "error") {
      error.textContent = result.message ?? "";
      error.hidden = false;
    }
  };
  start.addEventListener("click", async () => {
    start.disabled = true;
    error.hidden = true;
    try {
      const media = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1 } });
      const context = new AudioContext();
      const module = URL.createObjectURL(new Blob([CAPTURE_WORKLET], { type: "text/javascript" }));
      await context.audioWorklet.addModule(module);
      URL.revokeObjectURL(module);
      const socket = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/api/voice/transcribe/live`);
      socket.binaryType = "arraybuffer";
      const capture = new AudioWorkletNode(context, "quarn-capture");
      const silent = context.createGain();
      silent.gain.value = 0;
      capture.port.onmessage = (event: MessageEvent<{ samples: Float32Array<ArrayBuffer>; captured: number }>) => {
        node.dataset.captured = String(event.data.captured);
        node.dataset.rate = String(context.sampleRate);
        if (socket.readyState === WebSocket.OPEN) socket.send(event.data.samples);
      };
      socket.onmessage = (event: MessageEvent) => {
        if (typeof event.data === "string") show(JSON.parse(event.data) as LiveResult);
      };
      const source = context.createMediaStreamSource(media);
      end = () => {
        // A block the worklet posted after the stop is neither counted nor sent.
        capture.port.onmessage = null;
        source.disconnect();
        capture.disconnect();
        media.getTracks().forEach((track) => track.stop());
        void context.close();
        socket.close();
        end = undefined;
        start.disabled = false;
        stop.disabled = true;
      };
      socket.onclose = () => end?.();
      socket.onopen = () => {
        source.connect(capture).connect(silent).connect(context.destination);
        stop.disabled = false;
      };
    } catch (failure) {
      show({ type: "error", message: (failure as Error).message });
      start.disabled = false;
    }
  });
  stop.addEventListener("click", () => end?.());
  return { node };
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
  const models = modelsCard(() => form.server.modelPath);
  const live = liveCard();
  let settings: HTMLFormElement;
  const showSettings = (value: VoiceConfig): void => {
    const next = settingsForm(value, (saved) => {
      form = saved;
      showSettings(saved);
      // The models folder may have changed.
      void models.load();
    });
    if (settings) settings.replaceWith(next);
    settings = next;
    companion.show(value.modelStatus, value.asrServerReachable, value.companionProgram);
  };
  showSettings(form);
  main.append(settings!, companion.node, models.node, live.node);
  await models.load();
}
