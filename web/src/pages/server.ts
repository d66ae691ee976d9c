// Server Settings: the form of GET and PUT /api/server, its checks before saving and "Generate Key";
// and the relay hubs' keys (GET /api/relay/pins): each hub's pinned key and, when the hub presented
// another one, that key with a button to accept it (POST /api/relay/pins/accept).

import { get, post, put } from "../api";
import { h, notify } from "../dom";
import { t, type Key } from "../i18n/index";
import { pairingPreview } from "./pairing_preview";
import { generateSecretKey } from "../secret_key";

interface NetworkInterface {
  id: string;
  name: string;
  ipv4Addresses: string[];
  ipv6Addresses: string[];
}

export interface ServerForm {
  serverId: string;
  port: number;
  configPort: number;
  staticHttpPortStart: number;
  staticHttpPortEnd: number;
  staticHttpBindAddress: string;
  name: string;
  secretKey: string;
  relayAddress: string;
  relaySecretKey: string;
  relayStrictTls: boolean;
  relayCaPem: string;
  certPath: string;
  keyPath: string;
  logToFile: boolean;
  autostart: boolean;
  autostartSupported: boolean;
  platform: string;
  ddnsDomain: string;
  networkInterfaces: NetworkInterface[];
  pairingKeyHex: string;
}

const isStoredForm = (key: string): boolean => key.startsWith("sha256:") || key.startsWith("enc-v");

// The first failed check's message, or nothing.
export function checkServerForm(form: ServerForm): string | null {
  const key = form.secretKey;
  if (key === "") return t("Secret key is required.");
  if (!isStoredForm(key) && (key.length < 12 || key.length > 16)) return t("Secret key must be 12-16 characters.");
  if (form.relayAddress !== "" && form.relaySecretKey === "")
    return t("Upstream relay secret key is required when a relay address is set.");
  const relayKey = form.relaySecretKey;
  if (relayKey !== "" && !isStoredForm(relayKey) && (relayKey.length < 12 || relayKey.length > 16))
    return t("Upstream relay secret key must be 12-16 characters.");
  return null;
}

type Field = { key: keyof ServerForm; label: Key; kind: "text" | "number" | "check" | "area" | "bind" };

const FIELDS: Field[] = [
  { key: "name", label: "Server name", kind: "text" },
  { key: "serverId", label: "Server ID", kind: "text" },
  { key: "port", label: "Client port", kind: "number" },
  { key: "configPort", label: "Configuration port", kind: "number" },
  { key: "secretKey", label: "Secret key", kind: "text" },
  { key: "relayAddress", label: "Relay address", kind: "text" },
  { key: "relaySecretKey", label: "Relay secret key", kind: "text" },
  { key: "relayStrictTls", label: "Verify the relay strictly", kind: "check" },
  { key: "relayCaPem", label: "Relay root CA", kind: "area" },
  { key: "staticHttpPortStart", label: "Static HTTP first port", kind: "number" },
  { key: "staticHttpPortEnd", label: "Static HTTP last port", kind: "number" },
  { key: "staticHttpBindAddress", label: "Static HTTP bind address", kind: "bind" },
  { key: "certPath", label: "Certificate file", kind: "text" },
  { key: "keyPath", label: "Key file", kind: "text" },
  { key: "logToFile", label: "Log to file", kind: "check" },
  { key: "autostart", label: "Start at login", kind: "check" },
];

interface RelayPin {
  hub: string;
  pinned: string | null;
  presented: string | null;
  configured: boolean;
}

interface RelayPins {
  file: string;
  hubs: RelayPin[];
}

function relayPinsCard(): HTMLElement {
  const node = h("section", { className: "card relay-pins" });
  node.hidden = true;
  const show = (pins: RelayPins): void => {
    node.hidden = false;
    const rows = pins.hubs.map((pin) => {
      const facts = [
        h("dt", { text: t("Relay address") }),
        h("dd", { className: "hub", text: pin.hub }),
        h("dt", { text: t("Pinned key") }),
        h("dd", { className: "pinned", text: pin.pinned ?? t("None") }),
      ];
      const presented = pin.presented;
      if (presented !== null) {
        facts.push(h("dt", { text: t("Key the hub presents now") }), h("dd", { className: "presented", text: presented }));
      }
      const accept =
        presented !== null
          ? h("button", {
              type: "button",
              className: "accept-key",
              text: t("Accept the new key"),
              on: {
                click: async () => {
                  if (!confirm(t("Accept the new key of {hub}? Only when you know that the hub's identity changed.", { hub: pin.hub }))) return;
                  try {
                    show(await post<RelayPins>("/api/relay/pins/accept", { hub: pin.hub, key: presented }));
                    notify(t("Saved"));
                  } catch (error) {
                    notify((error as Error).message, "error");
                  }
                },
              },
            })
          : null;
      return h("div", { className: `relay-pin${presented !== null ? " changed" : ""}`, attrs: { "data-hub": pin.hub } }, [
        h("dl", { className: "facts" }, facts),
        accept,
      ]);
    });
    node.replaceChildren(
      h("h2", { text: t("Relay hub keys") }),
      ...rows,
      h("p", { className: "hint", text: t("Each hub's key is pinned at the first connection, in {file}.", { file: pins.file }) }),
    );
  };
  get<RelayPins>("/api/relay/pins").then((pins) => {
    if (pins.hubs.length > 0) show(pins);
  }, () => undefined);
  return node;
}

export async function serverPage(main: HTMLElement): Promise<void> {
  let form: ServerForm;
  try {
    form = await get<ServerForm>("/api/server");
  } catch (error) {
    notify((error as Error).message, "error");
    return;
  }
  const inputs = new Map<keyof ServerForm, HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement>();
  const rows = FIELDS.filter((field) => field.key !== "autostart" || form.autostartSupported).map((field) => {
    const value = form[field.key];
    let input: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;
    if (field.kind === "check") input = h("input", { type: "checkbox", checked: Boolean(value) });
    else if (field.kind === "area") input = h("textarea", { value: String(value ?? "") });
    else if (field.kind === "bind")
      input = h("select", {}, [h("option", { value: "local", text: "local" }), h("option", { value: "any", text: "any" })]);
    else input = h("input", { type: field.kind === "number" ? "number" : "text", value: String(value ?? "") });
    if (input instanceof HTMLSelectElement) input.value = String(value);
    input.name = field.key;
    inputs.set(field.key, input);
    const extra =
      field.key === "secretKey"
        ? h("button", {
            type: "button",
            className: "generate",
            text: t("Generate Key"),
            on: {
              click: () => {
                if (confirm(t("Generate New Secret Key?"))) (input as HTMLInputElement).value = generateSecretKey();
              },
            },
          })
        : null;
    return h("label", { className: `field ${field.kind}` }, [h("span", { text: t(field.label) }), input, extra]);
  });
  const read = (): ServerForm => {
    const next: Record<string, unknown> = { ...form };
    for (const [key, input] of inputs) {
      const field = FIELDS.find((f) => f.key === key)!;
      if (field.kind === "check") next[key] = (input as HTMLInputElement).checked;
      else if (field.kind === "number") next[key] = Number(input.value);
      else next[key] = input.value;
    }
    return next as unknown as ServerForm;
  };
  const save = h("button", {
    type: "submit",
    className: "primary",
    text: t("Save"),
  });
  const formNode = h("form", { className: "card" }, [...rows, h("div", { className: "actions" }, [save])]);
  formNode.addEventListener("submit", async (event) => {
    event.preventDefault();
    const next = read();
    const problem = checkServerForm(next);
    if (problem) {
      notify(problem, "error");
      return;
    }
    try {
      form = await put<ServerForm>("/api/server", next);
      notify(t("Saved"));
    } catch (error) {
      notify((error as Error).message, "error");
    }
  });
  const secret = inputs.get("secretKey") as HTMLInputElement;
  main.append(formNode, pairingPreview(form, () => secret.value, inputs as Map<string, { value: string }>), relayPinsCard());
}
