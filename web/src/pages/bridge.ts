// The bridge board on the device page: the boards on USB, each one's card route, power rail and LEDs
// read back from its lines, its controls, and a firmware flash whose status is polled until it ends.

import { get, post } from "../api";
import { h, notify } from "../dom";
import { checkbox, field, selectInput, textInput } from "../forms";
import { t } from "../i18n/index";

interface BridgeInfo {
  sn: string;
  product: string | null;
  manufacturer: string | null;
  release: number | null;
}

interface BridgeStatus {
  sn: string;
  sd_route: string;
  power_source: string;
  led_usb_pc: boolean;
  led_usb_pd: boolean;
}

interface FlashTaskStatus {
  state: string;
  bytesWritten: number;
  totalBytes: number;
  error: string | null;
}

const POWER_SOURCES: [string, string][] = [["usb5v", "usb5v"], ["usb_pd", "usb_pd"], ["dc12v", "dc12v"]];
const ROUTES: [string, string][] = [["host", "host"], ["sbc", "sbc"]];
const POLL_MS = 500;

const base = (sn: string) => `/api/ostrel-bridge/${encodeURIComponent(sn)}`;

function led(name: string, lit: boolean): HTMLElement {
  return h("span", { className: `led${lit ? " lit" : ""}`, attrs: { "data-led": name } }, [name]);
}

function boardCard(info: BridgeInfo): HTMLElement {
  const sn = info.sn;
  const route = h("code", { className: "sd-route" });
  const power = h("code", { className: "power-source" });
  const leds = h("span", { className: "leds" });
  const powerChoice = selectInput("source", POWER_SOURCES, "usb5v");
  const routeChoice = selectInput("route", ROUTES, "host");
  const image = textInput("imagePath", "");
  const verify = checkbox("verify", false);
  const progress = h("p", { className: "flash-status" });

  const refresh = async () => {
    try {
      const status = await get<BridgeStatus>(`${base(sn)}/status`);
      route.textContent = status.sd_route;
      power.textContent = status.power_source;
      powerChoice.value = status.power_source;
      routeChoice.value = status.sd_route;
      leds.replaceChildren(led("USB PC", status.led_usb_pc), led("USB PD", status.led_usb_pd));
    } catch (error) {
      notify((error as Error).message, "error");
    }
  };

  // Sends one control and reads the lines back.
  const control = (suffix: string, body?: () => unknown) => async () => {
    try {
      await post(`${base(sn)}/${suffix}`, body?.());
      notify(t("Saved"));
    } catch (error) {
      notify((error as Error).message, "error");
    }
    await refresh();
  };

  const showFlash = (status: FlashTaskStatus) => {
    const counts = status.totalBytes ? ` ${status.bytesWritten} / ${status.totalBytes}` : "";
    progress.dataset.state = status.state;
    progress.textContent = `${t("Flash status")}: ${status.state}${counts}${status.error ? ` — ${status.error}` : ""}`;
  };

  // `following`: a flash was seen running, so the lines it moved are read back once it ends. (At load the
  // card reads them itself; reading them again later would undo a choice made in the meantime.)
  const poll = async (following = true) => {
    try {
      const status = await get<FlashTaskStatus>(`${base(sn)}/flash/status`);
      showFlash(status);
      if (status.state === "preparing" || status.state === "writing") setTimeout(poll, POLL_MS);
      else if (following) await refresh();
    } catch (error) {
      notify((error as Error).message, "error");
    }
  };

  const flash = async () => {
    try {
      showFlash(await post<FlashTaskStatus>(`${base(sn)}/flash`, { imagePath: image.value, verify: verify.checked }));
      setTimeout(poll, POLL_MS);
    } catch (error) {
      notify((error as Error).message, "error");
    }
  };

  const button = (label: Parameters<typeof t>[0], className: string, action: () => void) =>
    h("button", { type: "button", className, text: t(label), on: { click: action } });

  const title = [info.product, info.manufacturer].filter(Boolean).join(" · ");
  const card = h("div", { className: "bridge", attrs: { "data-sn": sn } }, [
    h("h3", {}, [h("code", { text: sn }), title ? ` ${title}` : ""]),
    h("p", { className: "bridge-status" }, [`${t("TF card")}: `, route, `  ${t("Power")}: `, power, `  ${t("LEDs")}: `, leds]),
    h("div", { className: "bridge-controls" }, [
      field("Power", powerChoice, button("Apply", "apply-power", control("power", () => ({ source: powerChoice.value })))),
      field("TF card", routeChoice, button("Apply", "apply-route", control("sd-route", () => ({ route: routeChoice.value })))),
      h("div", { className: "row-actions" }, [
        button("Reset SBC", "reset", control("reset")),
        button("Power off", "power-off", control("power-off")),
      ]),
    ]),
    h("div", { className: "bridge-flash" }, [
      field("Firmware image", image),
      field("Verify after writing", verify),
      h("div", { className: "row-actions" }, [button("Flash", "flash", flash)]),
      progress,
    ]),
  ]);
  void refresh();
  void poll(false);
  return card;
}

// The bridge card of the device page, appended to `main`.
export async function bridgeSection(main: HTMLElement): Promise<void> {
  const list = h("div", { className: "bridges" });
  const load = async () => {
    try {
      const bridges = await get<BridgeInfo[]>("/api/ostrel-bridge");
      list.replaceChildren(
        ...(bridges.length ? bridges.map(boardCard) : [h("p", { className: "empty", text: t("No Ostrel Bridge is connected.") })]),
      );
    } catch (error) {
      list.replaceChildren(h("p", { className: "error", text: (error as Error).message }));
    }
  };
  main.append(
    h("div", { className: "card ostrel-bridge" }, [
      h("h2", { text: t("Ostrel Bridge") }),
      list,
      h("div", { className: "row-actions" }, [h("button", { type: "button", className: "refresh", text: t("Refresh"), on: { click: () => void load() } })]),
    ]),
  );
  await load();
}
