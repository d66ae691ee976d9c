// Help Documentation: a short document per section and the open-source licences.

import { h } from "../dom";
import { t } from "../i18n/index";

const TOPICS: [string, string][] = [
  ["Server", "The server's name, its ports and the secret key that clients log in with. The key is 12 to 16 characters; Generate Key draws a new one."],
  ["Static HTTP", "Folders shared from a terminal session over HTTPS. Each folder has its own link with a share token; Stop ends the sharing and the link stops working."],
];

export function helpPage(main: HTMLElement): void {
  main.append(
    h("div", { className: "card help" }, [
      ...TOPICS.flatMap(([title, text]) => [h("h2", { text: t(title) }), h("p", { text: t(text) })]),
      h("h2", { text: t("Open Source Licenses") }),
      h("p", {}, [h("a", { href: "/licenses.json", text: "licenses.json" }), " · ", h("a", { href: "/third-party-notices.txt", text: "third-party-notices.txt" })]),
    ]),
  );
}
