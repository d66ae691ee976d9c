// Static HTTP Services: the folders hosted over HTTP(S), each with a Stop button.

import { get, post } from "../api";
import { h, notify } from "../dom";
import { t } from "../i18n/index";

interface HostedService {
  port: number;
  root: string;
  url: string;
}

export async function staticHttpPage(main: HTMLElement): Promise<void> {
  const list = h("div", { className: "card" });
  main.append(list);
  const refresh = async (): Promise<void> => {
    let services: HostedService[];
    try {
      services = await get<HostedService[]>("/api/static-http/services");
    } catch (error) {
      notify((error as Error).message, "error");
      return;
    }
    if (services.length === 0) {
      list.replaceChildren(h("p", { className: "empty", text: t("No folders are hosted.") }));
      return;
    }
    const rows = services.map((service) =>
      h("tr", {}, [
        h("td", { className: "root", text: service.root }),
        h("td", {}, [h("a", { href: service.url, text: service.url, attrs: { target: "_blank", rel: "noreferrer" } })]),
        h("td", {}, [
          h("button", {
            text: t("Stop"),
            on: {
              click: async () => {
                try {
                  const answer = await post<{ stopped: boolean }>("/api/static-http/stop", { root: service.root });
                  notify(answer.stopped ? t("Stopped {root}", { root: service.root }) : t("{root} was not hosted", { root: service.root }));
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
        h("thead", {}, [h("tr", {}, [h("th", { text: t("Folder") }), h("th", { text: t("Address") }), h("th")])]),
        h("tbody", {}, rows),
      ]),
    );
  };
  await refresh();
}
