// A small typed helper for building DOM nodes.

type Child = Node | string | null | undefined | false;

export interface Props {
  className?: string;
  text?: string;
  title?: string;
  href?: string;
  type?: string;
  value?: string;
  placeholder?: string;
  disabled?: boolean;
  checked?: boolean;
  attrs?: Record<string, string>;
  on?: Partial<Record<keyof HTMLElementEventMap, (event: Event) => void>>;
}

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Props = {},
  children: Child[] = [],
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (props.className) node.className = props.className;
  if (props.text !== undefined) node.textContent = props.text;
  if (props.title !== undefined) node.title = props.title;
  for (const [name, value] of Object.entries(props.attrs ?? {})) node.setAttribute(name, value);
  if (node instanceof HTMLAnchorElement && props.href !== undefined) node.href = props.href;
  if (node instanceof HTMLInputElement || node instanceof HTMLButtonElement) {
    if (props.type !== undefined) node.type = props.type;
    if (props.disabled !== undefined) node.disabled = props.disabled;
  }
  if (props.value !== undefined && (node instanceof HTMLOptionElement || node instanceof HTMLButtonElement)) node.value = props.value;
  if (node instanceof HTMLInputElement || node instanceof HTMLTextAreaElement) {
    if (props.value !== undefined) node.value = props.value;
    if (props.placeholder !== undefined) node.placeholder = props.placeholder;
  }
  if (node instanceof HTMLInputElement && props.checked !== undefined) node.checked = props.checked;
  for (const [name, handler] of Object.entries(props.on ?? {})) node.addEventListener(name, handler as EventListener);
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return node;
}

// A short notification at the bottom of the page.
export function notify(text: string, kind: "ok" | "error" = "ok"): void {
  let host = document.getElementById("notifications");
  if (!host) {
    host = h("div", { attrs: { id: "notifications", role: "status" } });
    document.body.appendChild(host);
  }
  const note = h("div", { className: `notification ${kind}`, text });
  host.appendChild(note);
  setTimeout(() => note.remove(), 6000);
}
