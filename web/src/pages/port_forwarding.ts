// Port Forwarding: the settings (proxy range, whether new forwards are allowed, idle time-out) and the
// running forwards, each with a Stop button, with a field to forward a local port.

import { get, post } from "../api";
import { h, notify } from "../dom";
import { checkbox, field, formPage, numberInput, wholeNumber } from "../forms";
import { t } from "../i18n/index";

interface PortForward {
  targetPort: number;
  proxyPort: number;
  activeConnections: number;
}

interface ForwardingSettings {
  portRangeStart: number;
  portRangeEnd: number;
  enabled: boolean | null;
  idleTimeoutMinutes: number | null;
  forwards?: PortForward[];
}

function settingsView(form: ForwardingSettings) {
  const start = numberInput("portRangeStart", form.portRangeStart);
  const end = numberInput("portRangeEnd", form.portRangeEnd);
  const enabled = checkbox("enabled", form.enabled ?? true);
  const idle = numberInput("idleTimeoutMinutes", form.idleTimeoutMinutes ?? 0);
  return {
    nodes: [
      field("Port range start", start),
      field("Port range end", end),
      field("Allow new forwards", enabled),
      field("Idle time-out in minutes (0: never)", idle),
    ],
    read: (): ForwardingSettings => ({
      portRangeStart: wholeNumber(start),
      portRangeEnd: wholeNumber(end),
      enabled: enabled.checked,
      idleTimeoutMinutes: wholeNumber(idle),
    }),
  };
}

export async function portForwardingPage(main: HTMLElement): Promise<void> {
  await formPage<ForwardingSettings>(main, "/api/port-forwarding", settingsView, "port-forwarding-settings");
  const target = numberInput("targetPort", 0);
  target.value = "";
  const list = h("div", { className: "forwards" });
  const refresh = async (): Promise<void> => {
    let forwards: PortForward[];
    try {
      forwards = (await get<ForwardingSettings>("/api/port-forwarding")).forwards ?? [];
    } catch (error) {
      notify((error as Error).message, "error");
      return;
    }
    if (forwards.length === 0) {
      list.replaceChildren(h("p", { className: "empty", text: t("No port is forwarded.") }));
      return;
    }
    const rows = forwards.map((forward) =>
      h("tr", { attrs: { "data-proxy-port": String(forward.proxyPort) } }, [
        h("td", { text: String(forward.targetPort) }),
        h("td", { text: String(forward.proxyPort) }),
        h("td", { text: String(forward.activeConnections) }),
        h("td", {}, [
          h("button", {
            type: "button",
            text: t("Stop"),
            on: {
              click: async () => {
                try {
                  await post(`/api/port-forwarding/${forward.proxyPort}/stop`);
                } catch (error) {
                  notify((error as Error).message, "error");
                }
                await refresh();
              },
            },
          }),
        ]),
      ]),
    );
    list.replaceChildren(
      h("table", {}, [
        h("thead", {}, [
          h("tr", {}, [h("th", { text: t("Target port") }), h("th", { text: t("Proxy port") }), h("th", { text: t("Open connections") }), h("th")]),
        ]),
        h("tbody", {}, rows),
      ]),
    );
  };
  const create = h("form", { className: "card port-forward-create" }, [
    field("Target port", target),
    h("div", { className: "actions" }, [h("button", { type: "submit", className: "primary", text: t("Forward port") })]),
  ]);
  create.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      const created = await post<PortForward>("/api/port-forwarding", { targetPort: wholeNumber(target) });
      notify(t("Forwarded to proxy port {port}", { port: String(created.proxyPort) }));
    } catch (error) {
      notify((error as Error).message, "error");
    }
    await refresh();
  });
  main.append(create, h("div", { className: "card" }, [list]));
  await refresh();
}
