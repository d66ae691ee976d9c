// Dynamic DNS: whether the server keeps a public name pointing at its address, through which provider
// addon, how often and for which address family, the provider's own settings, and a sync on demand
// (GET and PUT /api/ddns, GET /api/ddns/interfaces, POST /api/ddns/sync; the installed providers from
// GET /api/addons when the server has it).

import { get, post } from "../api";
import { h, notify } from "../dom";
import { fieldsOf, settingsView, type AddonInfo } from "../addon_fields";
import { checkbox, field, formPage, numberInput, selectInput, textInput, wholeNumber } from "../forms";
import { t } from "../i18n/index";

interface SyncStatus {
  lastSync: string | null;
  lastIp: string | null;
  nextSync: string | null;
  syncing: boolean;
}

interface DdnsForm {
  enabled: boolean;
  provider: string;
  config: Record<string, string>;
  pollingIntervalMinutes: number;
  ipFamily: string;
  networkInterface: string | null;
  syncStatus: SyncStatus;
  ddnsDomain: string;
}

interface SyncResult {
  success: boolean;
  lastIp: string | null;
  error: string | null;
}

interface NetworkInterface {
  id: string;
  name: string;
  ipv4Addresses: string[];
  ipv6Addresses: string[];
}

const FAMILIES: [string, string][] = [
  ["ipv4", "IPv4"],
  ["ipv6", "IPv6"],
  ["dual", "IPv4 + IPv6"],
];

function build(form: DdnsForm, addons: AddonInfo[] | null, interfaces: NetworkInterface[]) {
  const enabled = checkbox("enabled", form.enabled);
  const providers = (addons ?? []).filter((a) => a.addonType === "ddns" || a.addonType === "dns");
  const provider: HTMLInputElement | HTMLSelectElement = addons
    ? selectInput("provider", [["", t("None")], ...providers.map((a): [string, string] => [a.id, a.name || a.id])], form.provider)
    : textInput("provider", form.provider);
  const interval = numberInput("pollingIntervalMinutes", form.pollingIntervalMinutes);
  const family = selectInput("ipFamily", FAMILIES, form.ipFamily);
  const networkInterface = selectInput(
    "networkInterface",
    [["", t("Automatic")], ...interfaces.map((i): [string, string] => [i.id, [i.name, ...i.ipv4Addresses, ...i.ipv6Addresses].join(" · ")])],
    form.networkInterface ?? "",
  );
  const settings = h("div", { className: "provider-settings" });
  let readSettings = settingsView(settings, fieldsOf(addons, form.provider, form.config), form.config);
  provider.addEventListener("change", () => {
    const values = provider.value === form.provider ? form.config : {};
    readSettings = settingsView(settings, fieldsOf(addons, provider.value, values), values);
  });
  const nodes: (HTMLElement | null)[] = [
    field("Keep the DNS name up to date", enabled),
    field("Provider", provider),
    field("Polling interval (minutes)", interval),
    field("IP version", family),
    field("Network interface", networkInterface),
    form.ddnsDomain ? h("p", { className: "hint domain", text: form.ddnsDomain }) : null,
    h("h2", { text: t("Provider settings") }),
    settings,
  ];
  return {
    nodes: nodes.filter((node): node is HTMLElement => node !== null),
    read: (): DdnsForm => ({
      enabled: enabled.checked,
      provider: provider.value,
      config: readSettings(),
      pollingIntervalMinutes: wholeNumber(interval),
      ipFamily: family.value,
      networkInterface: networkInterface.value === "" ? null : networkInterface.value,
      syncStatus: form.syncStatus,
      ddnsDomain: form.ddnsDomain,
    }),
  };
}

function syncCard(): HTMLElement {
  const result = h("p", { className: "sync-result", attrs: { role: "status" } });
  const button = h("button", { type: "button", className: "sync", text: t("Sync now") });
  button.addEventListener("click", async () => {
    button.disabled = true;
    result.textContent = t("Syncing…");
    try {
      const answer = await post<SyncResult>("/api/ddns/sync");
      result.className = `sync-result ${answer.success ? "ok" : "error"}`;
      if (!answer.success) result.textContent = t("Sync failed: {error}", { error: answer.error ?? "" });
      else if (answer.lastIp) result.textContent = t("Synced, address {ip}", { ip: answer.lastIp });
      else result.textContent = t("Synced");
    } catch (error) {
      result.textContent = "";
      notify((error as Error).message, "error");
    } finally {
      button.disabled = false;
    }
  });
  return h("div", { className: "card ddns-sync" }, [button, result]);
}

export async function ddnsPage(main: HTMLElement): Promise<void> {
  const [addons, interfaces] = await Promise.all([
    get<AddonInfo[]>("/api/addons").catch(() => null),
    get<NetworkInterface[]>("/api/ddns/interfaces").catch(() => [] as NetworkInterface[]),
  ]);
  await formPage<DdnsForm>(main, "/api/ddns", (form) => build(form, addons, interfaces), "ddns");
  main.append(syncCard());
}
