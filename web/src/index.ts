// The Web UI's entry: the shell with the sidebar and the section chosen by the address.

interface Section {
  id: string;
  label: string;
  title: string;
}

const sections: Section[] = [
  { id: "server", label: "Server", title: "Server Settings" },
  { id: "help", label: "Help", title: "Help Documentation" },
];

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: { className?: string; text?: string; href?: string } = {},
  children: Node[] = [],
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (props.className) node.className = props.className;
  if (props.text !== undefined) node.textContent = props.text;
  if (props.href !== undefined && node instanceof HTMLAnchorElement) node.href = props.href;
  for (const child of children) node.appendChild(child);
  return node;
}

function render(root: HTMLElement): void {
  const params = new URLSearchParams(location.search);
  const current = sections.find((s) => s.id === params.get("section")) ?? sections[0];
  const nav = element(
    "nav",
    {},
    sections.map((s) => {
      const link = element("a", { text: s.label, href: `?section=${s.id}` });
      if (s === current) link.classList.add("active");
      return link;
    }),
  );
  const sidebar = element("aside", { className: "sidebar" }, [
    element("header", {}, [
      element("div", { className: "title", text: "quarn" }),
      element("div", { className: "subtitle", text: "Configuration" }),
    ]),
    nav,
  ]);
  const main = element("main", {}, [element("h1", { text: current.title })]);
  root.replaceChildren(sidebar, main);
  document.title = `${current.title} · quarn`;
}

const root = document.getElementById("app");
if (root && !root.querySelector(".unsupported")) render(root);
