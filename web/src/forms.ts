// Form pieces shared by the settings pages: labelled inputs, editable row lists, and the load, edit and
// save cycle of a form read with GET and stored whole with PUT.

import { get, put } from "./api";
import { h, notify } from "./dom";
import { t, type Key } from "./i18n/index";

export function textInput(name: string, value: string): HTMLInputElement {
  return h("input", { type: "text", value, attrs: { name } });
}

export function numberInput(name: string, value: number): HTMLInputElement {
  return h("input", { type: "number", value: String(value), attrs: { name, min: "0" } });
}

export function checkbox(name: string, checked: boolean): HTMLInputElement {
  return h("input", { type: "checkbox", checked, attrs: { name } });
}

// `options` are [value, label] pairs; a value not among them is added so that nothing is lost on save.
export function selectInput(name: string, options: [string, string][], value: string): HTMLSelectElement {
  const all = options.some(([v]) => v === value) ? options : [...options, [value, value] as [string, string]];
  const select = h("select", { attrs: { name } }, all.map(([v, label]) => h("option", { value: v, text: label })));
  select.value = value;
  return select;
}

export function field(label: Key, input: HTMLElement, extra?: HTMLElement | null): HTMLLabelElement {
  const kind = input instanceof HTMLInputElement && input.type === "checkbox" ? "check" : "text";
  return h("label", { className: `field ${kind}` }, [h("span", { text: t(label) }), input, extra ?? null]);
}

// A number that the input holds, or NaN when it is not a whole number (the server refuses it then).
export function wholeNumber(input: HTMLInputElement): number {
  return /^\s*\d+\s*$/.test(input.value) ? Number(input.value) : Number.NaN;
}

// An editable list of rows with an "Add" button; `row` builds one row and returns its reader.
export class RowList<T> {
  readonly node: HTMLElement;
  private readonly body: HTMLElement;
  private readers: { row: HTMLElement; read: () => T }[] = [];

  constructor(
    private readonly className: string,
    headings: Key[],
    items: T[],
    private readonly row: (item: T) => { cells: HTMLElement[]; read: () => T },
    private readonly blank: () => T,
    addLabel: Key,
  ) {
    this.body = h("tbody");
    const add = h("button", { type: "button", className: "add", text: t(addLabel), on: { click: () => this.add(this.blank()) } });
    this.node = h("div", { className: `rows ${className}` }, [
      h("table", {}, [h("thead", {}, [h("tr", {}, [...headings.map((text) => h("th", { text: t(text) })), h("th")])]), this.body]),
      h("div", { className: "row-actions" }, [add]),
    ]);
    for (const item of items) this.add(item);
  }

  add(item: T): void {
    const built = this.row(item);
    const tr = h("tr", { className: "row" }, built.cells.map((cell) => h("td", {}, [cell])));
    const entry = { row: tr, read: built.read };
    const remove = h("button", {
      type: "button",
      className: "remove",
      text: t("Remove"),
      on: {
        click: () => {
          this.readers = this.readers.filter((r) => r !== entry);
          tr.remove();
        },
      },
    });
    tr.append(h("td", {}, [remove]));
    this.readers.push(entry);
    this.body.append(tr);
  }

  read(): T[] {
    return this.readers.map((r) => r.read());
  }
}

export interface FormView<T> {
  nodes: HTMLElement[];
  read: () => T;
}

// Loads `path`, shows the form that `build` makes of it and stores it whole with PUT on Save; the stored
// form that the server answers is shown again, so what it normalised is what the user sees.
export async function formPage<T>(main: HTMLElement, path: string, build: (form: T) => FormView<T>,
                                  className: string): Promise<void> {
  let form: T;
  try {
    form = await get<T>(path);
  } catch (error) {
    notify((error as Error).message, "error");
    return;
  }
  const host = h("form", { className: `card ${className}` });
  let view: FormView<T>;
  const show = (value: T): void => {
    view = build(value);
    host.replaceChildren(
      ...view.nodes,
      h("div", { className: "actions" }, [h("button", { type: "submit", className: "primary", text: t("Save") })]),
    );
  };
  host.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      show(await put<T>(path, view.read()));
      notify(t("Saved"));
    } catch (error) {
      notify((error as Error).message, "error");
    }
  });
  show(form);
  main.append(host);
}
