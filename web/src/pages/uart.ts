// UART: the serial ports offered to clients as terminal profiles (GET and PUT /api/uart), with the
// device paths present on this machine offered for the port field.

import { get } from "../api";
import { RowList, formPage, numberInput, selectInput, textInput, wholeNumber } from "../forms";
import { h } from "../dom";
import { t } from "../i18n/index";

interface UartPort {
  id: string;
  name: string;
  port: string;
  baudRate: number;
  dataBits: number;
  stopBits: string;
  parity: string;
  flowControl: string;
  terminalType: string;
  encoding?: string | null;
}

interface UartForm {
  ports: UartPort[];
}

const TERMINAL_TYPES = ["vt100", "vt220", "xterm", "linux", "ansi"];
const same = (values: string[]): [string, string][] => values.map((v) => [v, v]);

// The machine's serial device paths as choices of the port field; none when they cannot be listed.
export async function serialPortList(path: string, id: string): Promise<HTMLDataListElement> {
  let ports: string[] = [];
  try {
    ports = await get<string[]>(path);
  } catch {
    // the field still takes any path
  }
  return h("datalist", { attrs: { id } }, ports.map((p) => h("option", { value: p })));
}

function nextId(ports: UartPort[], taken: Set<string>): string {
  for (let n = ports.length + 1; ; n++) if (!taken.has(`uart-${n}`)) return `uart-${n}`;
}

function build(form: UartForm, ports: HTMLDataListElement) {
  const taken = new Set(form.ports.map((p) => p.id));
  const list = new RowList<UartPort>(
    "uart-ports",
    ["ID", "Name", "Device", "Baud rate", "Data bits", "Stop bits", "Parity", "Flow control", "Terminal type", "Encoding"],
    form.ports,
    (p) => {
      taken.add(p.id);
      const id = textInput("id", p.id);
      const name = textInput("name", p.name);
      const port = textInput("port", p.port);
      port.setAttribute("list", ports.id);
      const baud = numberInput("baudRate", p.baudRate);
      const dataBits = selectInput("dataBits", same(["5", "6", "7", "8"]), String(p.dataBits));
      const stopBits = selectInput("stopBits", [["one", "1"], ["two", "2"]], p.stopBits);
      const parity = selectInput("parity", [["none", t("None")], ["odd", t("Odd")], ["even", t("Even")]], p.parity);
      const flow = selectInput("flowControl",
        [["none", t("None")], ["software", t("Software (XON/XOFF)")], ["hardware", t("Hardware (RTS/CTS)")]], p.flowControl);
      const type = selectInput("terminalType", same(TERMINAL_TYPES), p.terminalType);
      const encoding = textInput("encoding", p.encoding ?? "");
      encoding.placeholder = "utf8";
      return {
        cells: [id, name, port, baud, dataBits, stopBits, parity, flow, type, encoding],
        read: (): UartPort => ({
          id: id.value, name: name.value, port: port.value, baudRate: wholeNumber(baud),
          dataBits: Number(dataBits.value), stopBits: stopBits.value, parity: parity.value,
          flowControl: flow.value, terminalType: type.value,
          encoding: encoding.value.trim() === "" ? null : encoding.value,
        }),
      };
    },
    () => ({
      id: nextId(form.ports, taken), name: "", port: ports.options[0]?.value ?? "", baudRate: 115200, dataBits: 8,
      stopBits: "one", parity: "none", flowControl: "none", terminalType: "vt100",
    }),
    "Add port",
  );
  return {
    nodes: [list.node, ports, h("p", { className: "hint" }, [h("a", { href: "?section=device", text: t("Device Settings") })])],
    read: (): UartForm => ({ ports: list.read() }),
  };
}

export async function uartPage(main: HTMLElement): Promise<void> {
  const ports = await serialPortList("/api/uart/serial-ports", "uart-serial-ports");
  return formPage<UartForm>(main, "/api/uart", (form) => build(form, ports), "uart");
}
