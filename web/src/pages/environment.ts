// Environment Variables: the tree of environment profiles. Groups hold profiles and further groups;
// a profile (leaf) holds variables. Every change goes to its route and the tree is read again.

import { get, post, put, request } from "../api";
import { RowList, selectInput, textInput } from "../forms";
import { h, notify } from "../dom";
import { t, type Key } from "../i18n/index";

interface Variable {
  key: string;
  value: string;
}

type EnvNode =
  | { kind: "group"; id: string; name: string; children: EnvNode[] }
  | { kind: "leaf"; id: string; name: string; variables: Variable[]; readonly: boolean };

interface EnvironmentForm {
  root: { id: string; name: string; children: EnvNode[] };
}

const nodePath = (id: string): string => `/api/environment/nodes/${encodeURIComponent(id)}`;

function groups(nodes: EnvNode[], depth = 0): [string, string][] {
  return nodes.flatMap((node) =>
    node.kind === "group" ? [[node.id, `${"\u2003".repeat(depth)}${node.name}`] as [string, string], ...groups(node.children, depth + 1)] : []);
}

export async function environmentPage(main: HTMLElement): Promise<void> {
  const tree = h("div", { className: "env-tree" });
  const name = textInput("newNodeName", "");
  name.placeholder = t("Name");
  const kind = selectInput("newNodeKind", [["leaf", t("Profile")], ["group", t("Group")]], "leaf");
  const parent = h("select", { attrs: { name: "newNodeParent" } });
  const create = h("form", { className: "card env-create" }, [
    name, kind, parent, h("button", { type: "submit", className: "primary", text: t("Create") }),
  ]);
  main.append(create, tree);

  let all: [string, string][] = [];
  // Runs a change, then shows the tree as stored; false when the change was refused. `done` is said once
  // the stored tree shows, so that nothing the user clicks after it is replaced under the pointer.
  const change = async (call: () => Promise<unknown>, done?: string): Promise<boolean> => {
    try {
      await call();
      const shown = await reload();
      if (done) notify(done);
      return shown;
    } catch (error) {
      notify((error as Error).message, "error");
      return false;
    }
  };

  const nodeView = (node: EnvNode, siblings: EnvNode[], index: number): HTMLElement => {
    const readonly = node.kind === "leaf" && node.readonly;
    const title = textInput("nodeName", node.name);
    title.disabled = readonly;
    const button = (text: Key, className: string, action: () => void, disabled = false): HTMLButtonElement =>
      h("button", { type: "button", className, text: t(text), disabled, on: { click: action } });
    const moveTo = selectInput("moveTarget", [["", t("Move to…")], ["/", t("Top level")], ...all.filter(([id]) => id !== node.id)], "");
    moveTo.addEventListener("change", () => {
      const target = moveTo.value === "/" ? null : moveTo.value;
      void change(() => post(`${nodePath(node.id)}/move`, { targetParentId: target }));
    });
    const controls = readonly
      ? [h("span", { className: "hint", text: t("Managed by the MCP settings") })]
      : [
          button("Rename", "rename", () => void change(() => put(nodePath(node.id), { name: title.value }))),
          button("Duplicate", "duplicate", () => void change(() => post(`${nodePath(node.id)}/duplicate`))),
          button("Up", "up", () => void change(() => post(`${nodePath(node.id)}/move`, { targetParentId: null, index: index - 1, ...parentOf(node.id) })), index === 0),
          button("Down", "down", () => void change(() => post(`${nodePath(node.id)}/move`, { targetParentId: null, index: index + 1, ...parentOf(node.id) })), index === siblings.length - 1),
          moveTo,
          button("Delete", "delete", () => {
            if (confirm(t("Delete {name}?", { name: node.name }))) void change(() => request("DELETE", nodePath(node.id)));
          }),
        ];
    const head = h("div", { className: "env-head" }, [h("span", { className: "env-kind", text: node.kind === "group" ? "▸" : "•" }), title, ...controls]);
    const box = h("div", { className: `env-node ${node.kind}`, attrs: { "data-id": node.id } }, [head]);
    if (node.kind === "group") {
      box.append(h("div", { className: "env-children" }, node.children.map((child, i) => nodeView(child, node.children, i))));
      return box;
    }
    const variables = new RowList<Variable>(
      "env-variables",
      ["Variable", "Value"],
      node.variables,
      (v) => {
        const key = textInput("variableKey", v.key);
        const value = textInput("variableValue", v.value);
        key.disabled = value.disabled = readonly;
        return { cells: [key, value], read: () => ({ key: key.value, value: value.value }) };
      },
      () => ({ key: "", value: "" }),
      "Add variable",
    );
    box.append(variables.node);
    if (!readonly)
      box.append(h("div", { className: "actions" }, [
        button("Save variables", "save-variables primary", () =>
          void change(() => put(`${nodePath(node.id)}/variables`, { variables: variables.read() }), t("Saved"))),
      ]));
    else variables.node.querySelectorAll("button").forEach((b) => b.remove());
    return box;
  };

  // The parent of a node for the Up and Down moves (a node outside every group moves at the top level).
  let parents = new Map<string, string>();
  const parentOf = (id: string): { targetParentId?: string } => {
    const p = parents.get(id);
    return p ? { targetParentId: p } : {};
  };

  const reload = async (): Promise<boolean> => {
    let form: EnvironmentForm;
    try {
      form = await get<EnvironmentForm>("/api/environment");
    } catch (error) {
      notify((error as Error).message, "error");
      return false;
    }
    parents = new Map();
    const walk = (nodes: EnvNode[], parentId?: string): void => {
      for (const node of nodes) {
        if (parentId) parents.set(node.id, parentId);
        if (node.kind === "group") walk(node.children, node.id);
      }
    };
    walk(form.root.children);
    all = groups(form.root.children);
    const chosen = parent.value;
    parent.replaceChildren(h("option", { value: "", text: t("Top level") }), ...all.map(([id, label]) => h("option", { value: id, text: label })));
    parent.value = all.some(([id]) => id === chosen) ? chosen : "";
    tree.replaceChildren(
      ...(form.root.children.length
        ? form.root.children.map((node, i) => nodeView(node, form.root.children, i))
        : [h("p", { className: "empty card", text: t("No environment profiles yet.") })]),
    );
    return true;
  };

  create.addEventListener("submit", async (event) => {
    event.preventDefault();
    const body: Record<string, string> = { kind: kind.value, name: name.value };
    if (parent.value) body.parentId = parent.value;
    if (await change(() => post("/api/environment/nodes", body))) name.value = "";
  });
  await reload();
}
