// Device Settings: the bridged device's power source, serial baud rate and encoding (GET and PUT
// /api/device), the serial ports present, whether the server runs with raised rights, and the bridge
// boards on USB.

import { get } from "../api";
import { field, formPage, numberInput, selectInput, textInput, wholeNumber } from "../forms";
import { h } from "../dom";
import { t } from "../i18n/index";
import { bridgeSection } from "./bridge";
import { serialPortList } from "./uart";

interface DeviceForm {
  powerSource: string;
  baudRate: number;
  encoding?: string | null;
}

interface Elevation {
  elevated: boolean;
  windows: boolean;
}

function build(form: DeviceForm) {
  const power = selectInput("powerSource", [["5v_usb", t("5 V over USB")], ["dc_12v", t("12 V DC")]], form.powerSource);
  const baud = numberInput("baudRate", form.baudRate);
  const encoding = textInput("encoding", form.encoding ?? "");
  encoding.placeholder = "utf8";
  return {
    nodes: [field("Power source", power), field("Serial baud rate", baud), field("Serial encoding", encoding)],
    read: (): DeviceForm => ({
      powerSource: power.value,
      baudRate: wholeNumber(baud),
      encoding: encoding.value.trim() === "" ? null : encoding.value,
    }),
  };
}

export async function devicePage(main: HTMLElement): Promise<void> {
  await formPage<DeviceForm>(main, "/api/device", build, "device");
  const ports = await serialPortList("/api/device/serial-ports", "device-serial-ports");
  const found = Array.from(ports.options, (option) => option.value);
  let rights = "";
  try {
    const elevation = await get<Elevation>("/api/system/elevation");
    rights = elevation.elevated ? t("The server runs with administrator rights.") : t("The server runs with the rights of your user.");
  } catch {
    // shown without the line
  }
  main.append(
    h("div", { className: "card serial-ports" }, [
      h("h2", { text: t("Serial ports") }),
      found.length
        ? h("ul", {}, found.map((p) => h("li", {}, [h("code", { text: p })])))
        : h("p", { className: "empty", text: t("No serial ports were found.") }),
      rights ? h("p", { className: "elevation", text: rights }) : null,
    ]),
  );
  await bridgeSection(main);
}
