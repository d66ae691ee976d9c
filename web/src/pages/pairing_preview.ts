// The server page's pairing preview (connection URL, QR code, share string) and the relay-share paste.

import qrcode from "qrcode-generator";

import { getText } from "../api";
import { h, notify } from "../dom";
import { t } from "../i18n/index";
import { decodeShareString, encodeQrSecret, encodeShareString, fromHex, hostForUrl } from "../pairing";
import type { ServerForm } from "./server";

const SERVER_TYPE = "ostrel-terminal-server";

// UTF-8 bytes as one character each: the QR library's byte mode takes the low byte of each character.
function utf8Chars(text: string): string {
  return Array.from(new TextEncoder().encode(text), (b) => String.fromCharCode(b)).join("");
}

function drawQr(canvas: HTMLCanvasElement, text: string): void {
  const code = qrcode(0, "M");
  code.addData(utf8Chars(text), "Byte");
  code.make();
  const cells = code.getModuleCount();
  const scale = 4;
  const margin = 4;
  canvas.width = canvas.height = (cells + 2 * margin) * scale;
  const context = canvas.getContext("2d");
  if (!context) return;
  context.fillStyle = "#ffffff";
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.fillStyle = "#000000";
  for (let row = 0; row < cells; row++)
    for (let col = 0; col < cells; col++)
      if (code.isDark(row, col)) context.fillRect((col + margin) * scale, (row + margin) * scale, scale, scale);
}

// `inputs` are the form's fields the paste fills; `secretKey` reads the key currently typed in.
export function pairingPreview(form: ServerForm, secretKey: () => string,
                               inputs: Map<string, { value: string }>): HTMLElement {
  const key = fromHex(form.pairingKeyHex) ?? new Uint8Array(16);
  const interfaces = form.networkInterfaces.filter((i) => i.ipv4Addresses.length + i.ipv6Addresses.length > 0);
  const kind = h("select", { attrs: { name: "pairingType" } }, [
    h("option", { value: "ip", text: t("IP address") }),
    form.ddnsDomain ? h("option", { value: "domain", text: form.ddnsDomain }) : null,
  ]);
  const iface = h("select", { attrs: { name: "pairingInterface" } },
                  interfaces.map((i) => h("option", { value: i.id, text: i.name })));
  const version = h("select", { attrs: { name: "pairingVersion" } }, [
    h("option", { value: "4", text: "IPv4" }),
    h("option", { value: "6", text: "IPv6" }),
  ]);
  const url = h("code", { className: "pairing-url" });
  const canvas = h("canvas", { className: "pairing-qr", title: t("Click to copy the share string") });
  let host = "";
  const refresh = (): void => {
    if (kind.value === "domain") host = form.ddnsDomain;
    else {
      const chosen = interfaces.find((i) => i.id === iface.value);
      host = (version.value === "6" ? chosen?.ipv6Addresses : chosen?.ipv4Addresses)?.[0] ?? "";
    }
    iface.disabled = version.disabled = kind.value === "domain";
    url.textContent = host ? `wss://${hostForUrl(host)}:${form.port}` : "";
    canvas.hidden = host === "";
    if (!host) return;
    const record = {
      type: SERVER_TYPE, name: form.name, host, port: form.port, secret_key: encodeQrSecret(secretKey(), key),
    };
    drawQr(canvas, JSON.stringify(record));
    canvas.dataset.record = JSON.stringify(record);
  };
  for (const control of [kind, iface, version]) control.addEventListener("change", refresh);
  canvas.addEventListener("click", async () => {
    const share = encodeShareString(
      { name: form.name, host, port: form.port, secretKey: secretKey(), caPem: await getText("/api/certificates/root-ca") }, key);
    try {
      await navigator.clipboard.writeText(share);
      notify(t("Share string copied to clipboard"));
    } catch {
      notify(t("Failed to copy share string"), "error");
    }
  });

  const paste = h("button", { type: "button", className: "paste-relay", text: t("Paste relay share") });
  const readShare = async (): Promise<ReturnType<typeof decodeShareString>> => {
    try {
      return decodeShareString(await navigator.clipboard.readText(), key);
    } catch {
      return null;
    }
  };
  paste.addEventListener("click", async () => {
    const link = await readShare();
    if (!link) {
      notify(t("The clipboard does not contain a valid server share string"), "error");
      return;
    }
    const set = (name: string, value: string): void => {
      const input = inputs.get(name);
      if (input) input.value = value;
    };
    set("relayAddress", link.address);
    set("relaySecretKey", link.secretKey);
    set("relayCaPem", link.caPem);
  });
  // Offered more visibly while the clipboard holds a share string.
  window.addEventListener("focus", async () => paste.classList.toggle("ready", (await readShare()) !== null));
  refresh();
  return h("div", { className: "card pairing" }, [
    h("h2", { text: t("Pair the desktop application") }),
    h("div", { className: "pairing-controls" }, [kind, iface, version]),
    url,
    canvas,
    h("div", { className: "actions" }, [paste]),
  ]);
}
