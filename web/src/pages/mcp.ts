// MCP Server: the host's switch, port, bind address, access token and stream throttle (GET and PUT
// /api/mcp) with what the host does (GET /api/mcp/status: listening, or why it could not bind); the
// endpoints an agent can use, with a dot telling whether an addon's daemon is connected (GET
// /api/mcp/endpoints); and the agents' set-up templates with their previews, editable, resettable to the
// built-in text, and new ones of the user's own (the /api/mcp/templates routes). The templates show only
// while the host listens: a set-up for a port that another program holds would hand that program the
// token.

import { get, put, request } from "../api";
import { h, notify } from "../dom";
import { checkbox, field, numberInput, textInput, wholeNumber } from "../forms";
import { t, type Key } from "../i18n/index";

interface McpForm {
  enabled: boolean;
  port: number;
  bindAddress: string;
  accessToken: string;
  streamThrottleMs: number;
}

interface McpStatus {
  state: "off" | "starting" | "listening" | "failed";
  port: number;
  detail: string;
}

interface McpEndpoint {
  id: string;
  name: string;
  kind: "builtin" | "addon";
  daemonConnected?: boolean;
}

interface McpTemplate {
  id: string;
  displayName: string;
  executable: string;
  template: string;
  description: string;
  builtin: boolean;
  modified: boolean;
  preview: string;
}

interface TemplateUpdate {
  displayName: string;
  executable: string;
  template: string;
  description: string;
}

// Ids of new templates go into the route's path as they are: keep them to characters a path carries.
const TEMPLATE_ID = /^[A-Za-z0-9._-]+$/;

const templatePath = (id: string): string => `/api/mcp/templates/${id}`;

async function copy(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    notify(t("Copied to clipboard"));
  } catch {
    notify(t("Failed to copy"), "error");
  }
}

function button(text: Key, className: string, action: () => void): HTMLButtonElement {
  return h("button", { type: "button", className, text: t(text), on: { click: action } });
}

function settingsForm(form: McpForm, saved: (form: McpForm) => void): HTMLFormElement {
  const enabled = checkbox("enabled", form.enabled);
  const port = numberInput("port", form.port);
  const bindAddress = textInput("bindAddress", form.bindAddress);
  const token = h("input", { type: "password", value: form.accessToken, attrs: { name: "accessToken", autocomplete: "off" } });
  const reveal = button("Show", "reveal", () => {
    const hidden = token.type === "password";
    token.type = hidden ? "text" : "password";
    reveal.textContent = t(hidden ? "Hide" : "Show");
  });
  const tokenControls = h("span", { className: "secret" }, [token, reveal, button("Copy", "copy-token", () => void copy(token.value))]);
  const throttle = numberInput("streamThrottleMs", form.streamThrottleMs);
  const host = h("form", { className: "card mcp-settings" }, [
    field("Serve MCP to AI agents", enabled),
    field("Port", port),
    field("Bind address", bindAddress),
    field("Access token", tokenControls),
    field("Stream throttle (ms)", throttle),
    h("div", { className: "actions" }, [h("button", { type: "submit", className: "primary", text: t("Save") })]),
  ]);
  host.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      const stored = await put<McpForm>("/api/mcp", {
        enabled: enabled.checked,
        port: wholeNumber(port),
        bindAddress: bindAddress.value,
        accessToken: token.value,
        streamThrottleMs: wholeNumber(throttle),
      });
      notify(t("Saved"));
      saved(stored);
    } catch (error) {
      notify((error as Error).message, "error");
    }
  });
  return host;
}

function endpointsCard(endpoints: McpEndpoint[], port: number): HTMLElement {
  const rows = endpoints.map((endpoint) => {
    const daemon =
      endpoint.kind === "addon"
        ? h("span", {
            className: `daemon-dot ${endpoint.daemonConnected ? "connected" : "disconnected"}`,
            title: t(endpoint.daemonConnected ? "Daemon connected" : "No daemon connected"),
            attrs: { "aria-label": t(endpoint.daemonConnected ? "Daemon connected" : "No daemon connected") },
          })
        : null;
    return h("tr", { className: "endpoint", attrs: { "data-id": endpoint.id } }, [
      h("td", { text: endpoint.id }),
      h("td", { text: endpoint.name }),
      h("td", { text: t(endpoint.kind === "addon" ? "Addon" : "Built-in") }),
      h("td", { className: "url", text: `http://localhost:${port}/${endpoint.id}/mcp` }),
      h("td", {}, [daemon]),
    ]);
  });
  const headings: Key[] = ["ID", "Name", "Kind", "URL", "Daemon"];
  return h("div", { className: "card mcp-endpoints" }, [
    h("h2", { text: t("Endpoints") }),
    h("table", {}, [h("thead", {}, [h("tr", {}, headings.map((text) => h("th", { text: t(text) })))]), h("tbody", {}, rows)]),
  ]);
}

function statusLine(status: McpStatus): HTMLElement {
  const text =
    status.state === "listening" ? t("Listening on {address}", { address: status.detail })
    : status.state === "failed" ? t("Not listening: {reason}", { reason: status.detail })
    : status.state === "off" ? t("Off")
    : t("Starting…");
  return h("p", { className: `mcp-status ${status.state}`, text, attrs: { role: "status" } });
}

// The host's state once a saved change has had its effect: it restarts on its own after a change of
// the switch, port, bind address or token.
async function settledStatus(form: McpForm): Promise<McpStatus> {
  let status = await get<McpStatus>("/api/mcp/status");
  for (let tries = 0; tries < 50; tries++) {
    const settled = status.state === "off" ? !form.enabled : form.enabled && status.state !== "starting" && status.port === form.port;
    if (settled) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
    status = await get<McpStatus>("/api/mcp/status");
  }
  return status;
}

// The editor of a template's texts; `id` is an input for a new template.
function templateEditor(item: McpTemplate | null, save: (id: string, update: TemplateUpdate) => void,
                        cancel: () => void): HTMLFormElement {
  const id = item ? null : textInput("id", "");
  const displayName = textInput("displayName", item?.displayName ?? "");
  const executable = textInput("executable", item?.executable ?? "");
  const template = h("textarea", { value: item?.template ?? "", attrs: { name: "template", rows: "3" } });
  const description = h("textarea", { value: item?.description ?? "", attrs: { name: "description", rows: "2" } });
  const editor = h("form", { className: "template-editor" }, [
    id ? field("Template ID", id) : null,
    field("Display name", displayName),
    field("Executable", executable),
    field("Template", template),
    field("Description", description),
    h("div", { className: "actions" }, [
      h("button", { type: "submit", className: "primary", text: t("Save") }),
      button("Cancel", "cancel", cancel),
    ]),
  ]);
  editor.addEventListener("submit", (event) => {
    event.preventDefault();
    const chosen = item ? item.id : (id as HTMLInputElement).value.trim();
    if (!TEMPLATE_ID.test(chosen)) {
      notify(t("Template IDs use letters, digits, '.', '_' and '-'."), "error");
      return;
    }
    save(chosen, { displayName: displayName.value, executable: executable.value, template: template.value,
                   description: description.value });
  });
  return editor;
}

function templateCard(item: McpTemplate, change: (call: () => Promise<unknown>) => Promise<void>): HTMLElement {
  const badges = [
    item.builtin ? h("span", { className: "badge", text: t("Built-in") }) : h("span", { className: "badge own", text: t("Your own") }),
    item.builtin && item.modified ? h("span", { className: "badge modified", text: t("Modified") }) : null,
  ];
  const body = h("div", { className: "template-body" });
  const showPreview = (): void => {
    const description = item.description ? [h("p", { className: "hint description", text: item.description })] : [];
    body.replaceChildren(
      ...description,
      h("div", { className: "preview-box" }, [
        h("pre", { className: "preview", text: item.preview }),
        button("Copy", "copy-preview", () => void copy(item.preview)),
      ]),
    );
  };
  const edit = (): void => {
    body.replaceChildren(templateEditor(item, (id, update) => void change(() => put(templatePath(id), update)), showPreview));
  };
  const actions = [
    button("Edit", "edit", edit),
    item.builtin && item.modified
      ? button("Reset", "reset", () => {
          if (confirm(t("Reset {name} to its built-in text?", { name: item.displayName })))
            void change(() => request("DELETE", templatePath(item.id)));
        })
      : null,
    !item.builtin
      ? button("Delete", "delete", () => {
          if (confirm(t("Delete {name}?", { name: item.displayName }))) void change(() => request("DELETE", templatePath(item.id)));
        })
      : null,
  ];
  showPreview();
  return h("div", { className: "card template", attrs: { "data-id": item.id } }, [
    h("div", { className: "template-head" }, [h("h3", { text: item.displayName }), ...badges, h("span", { className: "spacer" }), ...actions]),
    body,
  ]);
}

export async function mcpPage(main: HTMLElement): Promise<void> {
  let form: McpForm;
  let status: McpStatus;
  let endpoints: McpEndpoint[];
  let templates: McpTemplate[];
  try {
    [form, status, endpoints, templates] = await Promise.all([
      get<McpForm>("/api/mcp"),
      get<McpStatus>("/api/mcp/status"),
      get<McpEndpoint[]>("/api/mcp/endpoints"),
      get<McpTemplate[]>("/api/mcp/templates"),
    ]);
  } catch (error) {
    notify((error as Error).message, "error");
    return;
  }
  const statusHost = h("div");
  const settingsHost = h("div");
  const endpointsHost = h("div");
  const templatesHost = h("div", { className: "templates" });
  const creating = h("div", { className: "new-template" });

  // Runs a change of the templates, then shows them as stored and only then says "Saved", so that nothing
  // the user clicks after it is replaced under the pointer.
  const change = async (call: () => Promise<unknown>): Promise<void> => {
    try {
      await call();
    } catch (error) {
      notify((error as Error).message, "error");
      return;
    }
    try {
      templates = await get<McpTemplate[]>("/api/mcp/templates");
      showTemplates();
    } catch (error) {
      notify((error as Error).message, "error");
    }
    notify(t("Saved"));
  };
  const showTemplates = (): void => {
    statusHost.replaceChildren(statusLine(status));
    if (status.state !== "listening") {
      templatesHost.replaceChildren(h("p", { className: "hint no-templates", text: t("The set-up templates show while the MCP host listens.") }));
      creating.replaceChildren();
      return;
    }
    templatesHost.replaceChildren(...templates.map((item) => templateCard(item, change)));
    creating.replaceChildren(button("New template", "new-template-button", () => {
      creating.replaceChildren(
        h("div", { className: "card template new" }, [
          templateEditor(null, (id, update) => void change(() => put(templatePath(id), update)), showTemplates),
        ]),
      );
    }));
  };
  const showSettings = (): void => {
    settingsHost.replaceChildren(settingsForm(form, async (stored) => {
      form = stored;
      showSettings();
      // The port and the token show in the endpoints' addresses and in the previews.
      [status, endpoints, templates] = await Promise.all([
        settledStatus(stored).catch(() => status),
        get<McpEndpoint[]>("/api/mcp/endpoints").catch(() => endpoints),
        get<McpTemplate[]>("/api/mcp/templates").catch(() => templates),
      ]);
      endpointsHost.replaceChildren(endpointsCard(endpoints, form.port));
      showTemplates();
    }));
  };
  showSettings();
  endpointsHost.replaceChildren(endpointsCard(endpoints, form.port));
  showTemplates();
  main.append(statusHost, settingsHost, endpointsHost, h("h2", { text: t("Agent set-up templates") }), templatesHost, creating);
}
