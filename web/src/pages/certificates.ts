// Certificates & TLS: the private CA's root and the server certificate, the root CA download, a reissue,
// and the extra names the certificate carries besides the automatic ones.

import { get, getText, post, put } from "../api";
import { h, notify } from "../dom";
import { t, type Key } from "../i18n/index";

interface CertificateInfo {
  subject: string;
  fingerprintSha256: string;
  notBefore: string;
  notAfter: string;
  sans: string[];
  isCa: boolean;
}

interface CertificateStatus {
  rootCa: CertificateInfo | null;
  leafCertificate: CertificateInfo | null;
  automaticSans: string[];
  extraSans: string[];
  sanPreview: string[];
  managedIdentityActive: boolean;
  lastError: string | null;
}

const ROOT_CA_FILE = "ostrel-terminal-root-ca.pem";

function certificateCard(title: Key, info: CertificateInfo | null, className: string): HTMLElement {
  const rows: [Key, string][] = info
    ? [
        ["Subject", info.subject],
        ["SHA-256 fingerprint", info.fingerprintSha256],
        ["Valid from", info.notBefore],
        ["Valid until", info.notAfter],
        ["Names", info.sans.join(", ")],
      ]
    : [];
  return h("div", { className: `card certificate ${className}` }, [
    h("h2", { text: t(title) }),
    info
      ? h("dl", {}, rows.flatMap(([label, value]) => [h("dt", { text: t(label) }), h("dd", { text: value })]))
      : h("p", { className: "empty", text: t("Not issued yet.") }),
  ]);
}

async function downloadRootCa(): Promise<void> {
  const pem = await getText("/api/certificates/root-ca");
  if (pem === undefined) {
    notify(t("The root CA could not be read."), "error");
    return;
  }
  const link = h("a", { href: URL.createObjectURL(new Blob([pem], { type: "application/x-pem-file" })) });
  link.download = ROOT_CA_FILE;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10_000);
}

export async function certificatesPage(main: HTMLElement): Promise<void> {
  const host = h("div", { className: "certificates" });
  main.append(host);
  const show = (status: CertificateStatus): void => {
    const extra = h("textarea", { value: status.extraSans.join("\n"), attrs: { name: "extraSans", rows: "4" } });
    const sans = h("form", { className: "card sans" }, [
      h("h2", { text: t("Additional names") }),
      h("p", { className: "hint", text: t("One host name or IP address per line, besides the automatic ones.") }),
      extra,
      h("p", {}, [h("span", { text: t("Automatic names: ") }), h("code", { className: "automatic-sans", text: status.automaticSans.join(", ") })]),
      h("p", {}, [h("span", { text: t("The next certificate carries: ") }), h("code", { className: "san-preview", text: status.sanPreview.join(", ") })]),
      h("div", { className: "actions" }, [h("button", { type: "submit", className: "primary", text: t("Save and reissue") })]),
    ]);
    sans.addEventListener("submit", async (event) => {
      event.preventDefault();
      const names = extra.value.split("\n").map((s) => s.trim()).filter((s) => s !== "");
      await act(() => put<CertificateStatus>("/api/certificates/sans", { extraSans: names }), t("Certificate reissued"));
    });
    const actions = h("div", { className: "card actions" }, [
      h("button", { type: "button", className: "download-root-ca", text: t("Download Root CA"), on: { click: () => void downloadRootCa() } }),
      " ",
      h("button", {
        type: "button",
        className: "reissue",
        text: t("Reissue Certificate"),
        on: { click: () => void act(() => post<CertificateStatus>("/api/certificates/reissue"), t("Certificate reissued")) },
      }),
      h("p", {
        className: "hint",
        text: status.managedIdentityActive
          ? t("The server presents the certificate issued by its own root CA.")
          : t("The server presents a certificate from the configured files."),
      }),
      status.lastError ? h("p", { className: "last-error", text: t("Last error: {error}", { error: status.lastError }) }) : null,
    ]);
    host.replaceChildren(
      certificateCard("Root CA", status.rootCa, "root-ca"),
      certificateCard("Server certificate", status.leafCertificate, "leaf"),
      actions,
      sans,
    );
  };
  const act = async (call: () => Promise<CertificateStatus>, done: string): Promise<void> => {
    try {
      show(await call());
      notify(done);
    } catch (error) {
      notify((error as Error).message, "error");
    }
  };
  try {
    show(await get<CertificateStatus>("/api/certificates"));
  } catch (error) {
    notify((error as Error).message, "error");
  }
}
