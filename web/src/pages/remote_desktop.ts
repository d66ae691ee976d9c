// Remote Desktop: the switch, whether the screen server may inject input (and asking for it), the
// Android tool paths it uses, its service and the recording consent, and the stream settings. Each card
// is read once when the page is shown and shows the answer of each action; what the screen server could
// not do comes back inside a 200 answer and is shown as a warning in its card.

import { get, post, put } from "../api";
import { h, notify } from "../dom";
import { checkbox, field, selectInput, textInput } from "../forms";
import { t, type Key } from "../i18n/index";

interface RemoteDesktopConfig {
  enabled: boolean;
  platform: string;
  arch: string;
  requiresPermission: boolean;
  permissionGranted: boolean | null;
}

interface PermissionResult {
  granted: boolean;
  message: string;
}

interface PathInfo {
  value: string | null;
  origin: string;
  valid: boolean;
  detail: string;
}

interface ConfiguredPaths {
  androidSdkPath: string | null;
  androidStudioPath: string | null;
}

interface ScreenPaths {
  sdk: PathInfo;
  agentDir: PathInfo;
  configured: ConfiguredPaths;
  error: string | null;
  pushError: string | null;
}

interface ScreenService {
  installed: boolean;
  running: boolean;
  message: string;
}

interface ScreenInput {
  uinputExists: boolean;
  uinputAccessible: boolean;
  detail: string;
  error: string | null;
}

interface ConsentReset {
  cleared: boolean;
  error: string | null;
}

interface EncoderEntry {
  id: string;
  label: string;
  available: boolean;
  reason: string;
}

interface ConfiguredStream {
  encoder: string | null;
  fps: number | null;
  maxResolution: string | null;
  bitrateMbps: number | null;
  virtualDisplay: boolean;
}

interface ScreenEncoder {
  entries: EncoderEntry[];
  configured: ConfiguredStream;
  current: string | null;
  fps: number | null;
  maxResolution: string | null;
  bitrateKbps: number | null;
  error: string | null;
  pushError: string | null;
}

// The values the server accepts, with what the screen server uses when a setting is left unset.
const ENCODERS = ["auto", "vendor", "d3d12", "mf"];
const FPS = [15, 30, 60];
const RESOLUTIONS = ["4k", "2.5k", "2k"];
const BITRATES = [50, 45, 40, 35, 30, 25, 20, 15, 10, 5, 3];
const DEFAULTS = { encoder: "auto", fps: "60", maxResolution: "4k" };

const ORIGINS: Record<string, Key> = { auto: "Automatic", env: "Environment", override: "Setting" };

const yesNo = (value: boolean): string => t(value ? "Yes" : "No");

// A card with its title, a warning line for what the screen server reported and a body. `busy` marks
// the card while its request runs, so that a reader (or a test) can tell a filled card from a pending one.
class Card {
  readonly node: HTMLElement;
  readonly body: HTMLElement;
  private readonly warning: HTMLElement;
  private running = 0;

  constructor(className: string, title: Key, tag: "section" | "form" = "section") {
    this.warning = h("p", { className: "card-warning", attrs: { role: "alert" } });
    this.warning.hidden = true;
    this.body = h("div", { className: "card-body" });
    this.node = h(tag, { className: `card remote-desktop ${className}` }, [h("h2", { text: t(title) }), this.warning, this.body]);
  }

  warn(text: string | null): void {
    this.warning.textContent = text ?? "";
    this.warning.hidden = !text;
  }

  // Runs `work` with the card marked busy; a failed request shows the route's text as a notification.
  async run<T>(work: () => Promise<T>): Promise<T | undefined> {
    if (this.running++ === 0) this.node.setAttribute("aria-busy", "true");
    try {
      return await work();
    } catch (error) {
      notify((error as Error).message, "error");
      return undefined;
    } finally {
      if (--this.running === 0) this.node.removeAttribute("aria-busy");
    }
  }
}

function facts(rows: [Key, string, string][]): HTMLElement {
  return h("dl", { className: "facts" }, rows.flatMap(([label, className, value]) => [
    h("dt", { text: t(label) }),
    h("dd", { className, text: value }),
  ]));
}

function switchCard(onChange: (config: RemoteDesktopConfig) => void) {
  const card = new Card("rd-switch", "Remote Desktop");
  let config: RemoteDesktopConfig | null = null;
  const enabled = checkbox("enabled", false);
  const platform = h("span", { className: "platform" });
  card.body.append(field("Enable remote desktop", enabled), field("Platform", platform));
  const show = (value: RemoteDesktopConfig): void => {
    config = value;
    enabled.checked = value.enabled;
    platform.textContent = `${value.platform} · ${value.arch}`;
  };
  enabled.addEventListener("change", () => {
    if (!config) return;
    const wanted = enabled.checked;
    enabled.disabled = true;
    void card
      .run(async () => {
        const { platform: os, arch, requiresPermission, permissionGranted } = config!;
        show(await put<RemoteDesktopConfig>("/api/remote-desktop", { enabled: wanted, platform: os, arch, requiresPermission, permissionGranted }));
        onChange(config!);
      })
      .finally(() => {
        enabled.disabled = false;
        if (config) enabled.checked = config.enabled;
      });
  });
  return { node: card.node, card, show };
}

function inputCard() {
  const card = new Card("rd-input", "Input permission");
  const state = h("div", { className: "input-state" });
  const button = h("button", { type: "button", className: "request-permission", text: t("Request permission") });
  const result = h("p", { className: "permission-result", attrs: { role: "status" } });
  card.body.append(state, h("div", { className: "actions" }, [button, result]));

  const show = (granted: boolean | null, input: ScreenInput): void => {
    card.warn(input.error);
    const permission = granted === null ? t("Unknown") : yesNo(granted);
    const rows: [Key, string, string][] = [["Input injection allowed", "permission", permission]];
    if (!input.error) {
      rows.push(["Input device present", "uinput-exists", yesNo(input.uinputExists)],
                ["Input device accessible", "uinput-accessible", yesNo(input.uinputAccessible)],
                ["Detail", "detail", input.detail]);
    }
    state.replaceChildren(facts(rows));
  };
  const read = async (config?: RemoteDesktopConfig): Promise<void> => {
    const [remote, input] = await Promise.all([
      config ? Promise.resolve(config) : get<RemoteDesktopConfig>("/api/remote-desktop"),
      get<ScreenInput>("/api/screen/input"),
    ]);
    show(remote.permissionGranted, input);
  };
  const load = (config?: RemoteDesktopConfig): Promise<unknown> => card.run(() => read(config));

  // The screen server may take minutes to answer: the button stays busy meanwhile, a second press sends
  // nothing, and the rest of the page stays usable.
  let asking = false;
  button.addEventListener("click", () => {
    if (asking) return;
    asking = true;
    button.disabled = true;
    button.textContent = t("Requesting…");
    result.replaceChildren();
    void card.run(async () => {
      try {
        const answer = await post<PermissionResult>("/api/remote-desktop/request-permission");
        result.dataset.granted = String(answer.granted);
        result.replaceChildren(
          h("span", { className: "granted", text: t(answer.granted ? "Granted" : "Not granted") }),
          " ",
          h("span", { className: "message", text: answer.message }),
        );
      } finally {
        asking = false;
        button.disabled = false;
        button.textContent = t("Request permission");
      }
      await read();
    });
  });
  return { node: card.node, load };
}

function pathCard() {
  const card = new Card("rd-paths", "Android tools", "form");
  const sdk = textInput("androidSdkPath", "");
  const studio = textInput("androidStudioPath", "");
  const sdkInfo = h("div", { className: "path-info sdk" });
  const studioInfo = h("div", { className: "path-info agent-dir" });
  card.body.append(
    field("Android SDK path", sdk), sdkInfo,
    field("Android Studio path", studio), studioInfo,
    h("p", { className: "hint", text: t("Leave a path empty to let the screen server find it.") }),
    h("div", { className: "actions" }, [h("button", { type: "submit", className: "primary", text: t("Save") })]),
  );
  const info = (host: HTMLElement, path: PathInfo | null): void => {
    if (!path) {
      host.replaceChildren();
      return;
    }
    host.dataset.valid = String(path.valid);
    host.replaceChildren(facts([
      ["In use", "value", path.value ?? t("None")],
      ["Found by", "origin", t(ORIGINS[path.origin] ?? "Automatic")],
      ["Valid", "valid", yesNo(path.valid)],
      ["Detail", "detail", path.detail],
    ]));
  };
  const show = (paths: ScreenPaths): void => {
    sdk.value = paths.configured.androidSdkPath ?? "";
    studio.value = paths.configured.androidStudioPath ?? "";
    const failed = paths.error ?? paths.pushError;
    card.warn(failed);
    info(sdkInfo, failed ? null : paths.sdk);
    info(studioInfo, failed ? null : paths.agentDir);
  };
  const orNull = (input: HTMLInputElement): string | null => input.value.trim() || null;
  card.node.addEventListener("submit", (event) => {
    event.preventDefault();
    void card.run(async () => {
      show(await put<ScreenPaths>("/api/screen/paths", { androidSdkPath: orNull(sdk), androidStudioPath: orNull(studio) }));
      notify(t("Saved"));
    });
  });
  const load = (): Promise<unknown> => card.run(async () => show(await get<ScreenPaths>("/api/screen/paths")));
  return { node: card.node, load };
}

function serviceCard() {
  const card = new Card("rd-service", "Screen service and consent");
  const status = h("div", { className: "service-status" });
  const consent = h("p", { className: "consent-result", attrs: { role: "status" } });
  const button = (className: string, label: Key, action: () => Promise<void>): HTMLButtonElement =>
    h("button", { type: "button", className, text: t(label), on: { click: () => void card.run(action) } });
  let enabled = true;
  const show = (service: ScreenService): void => {
    // Without the screen server the flags say nothing; its message is the reason.
    card.warn(enabled ? null : service.message);
    status.replaceChildren(enabled ? facts([
      ["Installed", "installed", yesNo(service.installed)],
      ["Running", "running", yesNo(service.running)],
      ["Detail", "message", service.message],
    ]) : "");
  };
  const act = (path: string) => async (): Promise<void> => show(await post<ScreenService>(path));
  card.body.append(
    status,
    h("div", { className: "actions" }, [
      button("install", "Install", act("/api/screen/service/install")),
      button("remove", "Remove", act("/api/screen/service/remove")),
      button("reset-consent", "Reset recording consent", async () => {
        const answer = await post<ConsentReset>("/api/screen/consent/reset");
        card.warn(answer.error);
        consent.textContent = answer.error ? "" : t(answer.cleared ? "Recording consent cleared" : "No recording consent was stored");
      }),
    ]),
    consent,
  );
  const load = (remoteEnabled: boolean): Promise<unknown> => {
    enabled = remoteEnabled;
    consent.textContent = "";
    return card.run(async () => show(await get<ScreenService>("/api/screen/service")));
  };
  return { node: card.node, load };
}

function streamCard() {
  const card = new Card("rd-stream", "Stream", "form");
  const fields = h("div", { className: "stream-fields" });
  const entries = h("ul", { className: "encoder-entries" });
  const current = h("p", { className: "current-stream hint" });
  card.body.append(fields, entries, current,
                   h("div", { className: "actions" }, [h("button", { type: "submit", className: "primary", text: t("Save") })]));
  let read: () => ConfiguredStream = () => ({ encoder: null, fps: null, maxResolution: null, bitrateMbps: null, virtualDisplay: false });

  const choice = (name: string, values: string[], label: (v: string) => string, fallback: string, value: string | null) =>
    selectInput(name, [["", t("Default ({value})", { value: label(fallback) })], ...values.map((v): [string, string] => [v, label(v)])], value ?? "");
  const show = (answer: ScreenEncoder): void => {
    const known = new Map(answer.entries.map((entry) => [entry.id, entry]));
    const encoderLabel = (id: string): string => {
      const entry = known.get(id);
      if (!entry) return id;
      return entry.available ? entry.label : `${entry.label} (${t("Not available")})`;
    };
    const c = answer.configured;
    const encoder = choice("encoder", ENCODERS, encoderLabel, DEFAULTS.encoder, c.encoder);
    const fps = choice("fps", FPS.map(String), (v) => `${v} fps`, DEFAULTS.fps, c.fps === null ? null : String(c.fps));
    const resolution = choice("maxResolution", RESOLUTIONS, (v) => v, DEFAULTS.maxResolution, c.maxResolution);
    const bitrate = selectInput("bitrateMbps", [["", t("Default ({value})", { value: t("Automatic") })],
                                                ...BITRATES.map((v): [string, string] => [String(v), `${v} Mbit/s`])],
                                c.bitrateMbps === null ? "" : String(c.bitrateMbps));
    const virtualDisplay = checkbox("virtualDisplay", c.virtualDisplay);
    fields.replaceChildren(field("Encoder", encoder), field("Frame rate", fps), field("Largest resolution", resolution),
                           field("Bitrate", bitrate), field("Virtual display", virtualDisplay));
    const number = (select: HTMLSelectElement): number | null => (select.value === "" ? null : Number(select.value));
    // Every key goes with every save: the server clears a setting whose key is left out.
    read = () => ({
      encoder: encoder.value || null,
      fps: number(fps),
      maxResolution: resolution.value || null,
      bitrateMbps: number(bitrate),
      virtualDisplay: virtualDisplay.checked,
    });

    const failed = answer.error ?? answer.pushError;
    card.warn(failed);
    entries.replaceChildren(...answer.entries.map((entry) =>
      h("li", { className: entry.available ? "available" : "unavailable", attrs: { "data-id": entry.id } }, [
        h("span", { className: "label", text: entry.label }),
        " · ",
        h("span", { className: "availability", text: t(entry.available ? "Available" : "Not available") }),
        entry.reason ? h("span", { className: "reason", text: ` · ${entry.reason}` }) : null,
      ])));
    current.replaceChildren();
    if (!failed && answer.current) {
      const parts = [answer.current, answer.fps === null ? null : `${answer.fps} fps`, answer.maxResolution,
                     answer.bitrateKbps === null ? null : `${answer.bitrateKbps} kbit/s`];
      current.append(h("span", { text: `${t("In use")}: ` }), h("span", { className: "value", text: parts.filter(Boolean).join(" · ") }));
    }
  };
  card.node.addEventListener("submit", (event) => {
    event.preventDefault();
    void card.run(async () => {
      show(await put<ScreenEncoder>("/api/screen/encoder", read()));
      notify(t("Saved"));
    });
  });
  const load = (): Promise<unknown> => card.run(async () => show(await get<ScreenEncoder>("/api/screen/encoder")));
  return { node: card.node, load };
}

export async function remoteDesktopPage(main: HTMLElement): Promise<void> {
  const input = inputCard();
  const paths = pathCard();
  const service = serviceCard();
  const stream = streamCard();
  // The other cards follow the switch: while remote desktop is off they show why instead of values.
  const loadOthers = (config: RemoteDesktopConfig): Promise<unknown> =>
    Promise.all([input.load(config), paths.load(), service.load(config.enabled), stream.load()]);
  const remote = switchCard((config) => void loadOthers(config));
  main.append(remote.node, input.node, paths.node, service.node, stream.node);
  main.setAttribute("aria-busy", "true");
  try {
    const config = await remote.card.run(async () => {
      const value = await get<RemoteDesktopConfig>("/api/remote-desktop");
      remote.show(value);
      return value;
    });
    if (config) await loadOthers(config);
  } finally {
    main.removeAttribute("aria-busy");
  }
}
