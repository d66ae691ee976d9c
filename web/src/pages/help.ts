// Help Documentation: a short document per section and the open-source licences.

import { h } from "../dom";
import { t, type Key } from "../i18n/index";

// Each topic with its screenshot among the help media (made by scripts/web_screenshots.sh).
const TOPICS: [Key, string, Key][] = [
  ["Server", "help-server.jpg", "The server's name, its ports and the secret key that clients log in with. The key is 12 to 16 characters; Generate Key draws a new one. The pairing code shows the address and key for the desktop application: scan it, or click it to copy a share string that also carries the root CA. A relay's share string pasted here fills the relay fields."],
  ["Certificates & TLS", "help-certificates.jpg", "The server's own root CA signs the certificate that clients see. Download the root CA to trust it on another machine. Additional names (host names or IP addresses) are added to the certificate's automatic ones; saving them issues a new certificate at once. Wildcards are not accepted."],
  ["Terminal", "help-terminal.jpg", "The terminal observer watches each session's screen. Patterns are texts that mark a confirmation prompt, a selection, a finished command or a screen to ignore; patterns without an ID or without texts are dropped on saving. The variables listed here are given to every new terminal."],
  ["UART", "help-uart.jpg", "Each serial port listed here is offered to clients as a terminal profile. The device field suggests the serial devices present on this machine. Saving updates the profiles of every connected client at once."],
  ["Device Settings", "help-device.jpg", "The power source, baud rate and text encoding of the device driven through the USB bridge. An encoding the server does not know is stored as none."],
  ["Environment", "help-environment.jpg", "Environment profiles are named sets of variables that you apply to a terminal session from the desktop application. Groups keep profiles in order. The MCP token profile is kept by the MCP settings and cannot be edited here."],
  ["Static HTTP", "help-static-http.jpg", "Folders shared from a terminal session over HTTPS. Each folder has its own link with a share token; Stop ends the sharing and the link stops working."],
];

export function helpPage(main: HTMLElement): void {
  main.append(
    h("div", { className: "card help" }, [
      ...TOPICS.flatMap(([title, image, text]) => [
        h("h2", { text: t(title) }),
        h("p", { text: t(text) }),
        h("img", { className: "help-media", attrs: { src: `/${image}`, alt: t(title), loading: "lazy", width: "640", height: "400" } }),
      ]),
      h("h2", { text: t("Open Source Licenses") }),
      h("p", {}, [h("a", { href: "/licenses.json", text: "licenses.json" }), " · ", h("a", { href: "/third-party-notices.txt", text: "third-party-notices.txt" })]),
    ]),
  );
}
