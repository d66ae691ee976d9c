// MCP tools for the EasyEDA Pro circuit-design application, reached through its bridge extension (the
// daemon of this addon). Twelve fixed tools, and a catalogue of further operations that agents find
// with easyeda_search_tools and run with easyeda_run.

var MAX_BATCH = 50;
var PAGE_DEFAULT = 50;
var PAGE_MAX = 200;

// name, description, API path, parameter names in call order, and the bridge action: "invoke" (the
// default) calls the path and returns its value, "get_handle" keeps the returned object on the daemon's
// side and returns a handle to it, "save_invoke" calls the path and saves the document afterwards.
function entry(name, description, path, params, action) {
  return { name: name, description: description, path: path, params: params || [], action: action || "invoke" };
}

var CATALOG = {
  schematic: [
    entry("sch_list_components", "List the components of the current schematic page.", "sch.component.list"),
    entry("sch_get_component", "Read one schematic component by its primitive id.", "sch.component.get", ["id"]),
    entry("sch_place_component", "Place a library device on the schematic at x, y.", "sch.component.place", ["device", "x", "y"]),
    entry("sch_move_component", "Move a schematic component to x, y.", "sch.component.move", ["id", "x", "y"]),
    entry("sch_rotate_component", "Rotate a schematic component by an angle in degrees.", "sch.component.rotate", ["id", "angle"]),
    entry("sch_delete_component", "Delete schematic components by primitive id.", "sch.component.delete", ["ids"]),
    entry("sch_set_component_property", "Set one property (designator, value, ...) of a schematic component.", "sch.component.setProperty", ["id", "key", "value"]),
    entry("sch_list_wires", "List the wires of the current schematic page.", "sch.wire.list"),
    entry("sch_create_wire", "Draw a wire through a list of [x, y] points.", "sch.wire.create", ["points", "net"]),
    entry("sch_delete_wire", "Delete wires by primitive id.", "sch.wire.delete", ["ids"]),
    entry("sch_list_nets", "List the net names of the schematic.", "sch.net.list"),
    entry("sch_rename_net", "Rename a net.", "sch.net.rename", ["from", "to"]),
    entry("sch_create_net_label", "Attach a net label at x, y.", "sch.netLabel.create", ["net", "x", "y"]),
    entry("sch_list_net_flags", "List power and ground flags.", "sch.netFlag.list"),
    entry("sch_create_net_flag", "Place a power or ground flag at x, y.", "sch.netFlag.create", ["kind", "net", "x", "y"]),
    entry("sch_list_pins", "List the pins of a schematic component.", "sch.pin.list", ["id"]),
    entry("sch_get_pin_connections", "Which nets and pins one pin is connected to.", "sch.pin.connections", ["id", "pin"]),
    entry("sch_list_text", "List the free texts of the current page.", "sch.text.list"),
    entry("sch_create_text", "Place a free text at x, y.", "sch.text.create", ["text", "x", "y"]),
    entry("sch_run_erc", "Run the electrical rule check and return its findings.", "sch.drc.check"),
    entry("sch_get_selection", "A handle to the primitives selected on the schematic.", "sch.select.getSelected", [], "get_handle"),
    entry("sch_select_primitives", "Select primitives by id.", "sch.select.byIds", ["ids"]),
    entry("sch_zoom_to_fit", "Zoom the schematic view to show everything.", "sch.view.zoomToFit"),
    entry("sch_export_netlist", "Export the netlist in a given format.", "sch.netlist.export", ["format"])
  ],
  pcb: [
    entry("pcb_list_components", "List the footprints placed on the board.", "pcb.component.list"),
    entry("pcb_get_component", "Read one placed footprint by primitive id.", "pcb.component.get", ["id"]),
    entry("pcb_move_component", "Move a footprint to x, y.", "pcb.component.move", ["id", "x", "y"]),
    entry("pcb_rotate_component", "Rotate a footprint by an angle in degrees.", "pcb.component.rotate", ["id", "angle"]),
    entry("pcb_flip_component", "Move a footprint to the other side of the board.", "pcb.component.flip", ["id"]),
    entry("pcb_list_tracks", "List tracks, optionally of one net or layer.", "pcb.track.list", ["net", "layer"]),
    entry("pcb_create_track", "Route a track through [x, y] points on a layer.", "pcb.track.create", ["points", "layer", "width", "net"]),
    entry("pcb_delete_track", "Delete tracks by primitive id.", "pcb.track.delete", ["ids"]),
    entry("pcb_list_vias", "List the vias of the board.", "pcb.via.list"),
    entry("pcb_create_via", "Place a via at x, y.", "pcb.via.create", ["x", "y", "diameter", "drill", "net"]),
    entry("pcb_list_pads", "List the pads of a footprint.", "pcb.pad.list", ["id"]),
    entry("pcb_list_nets", "List the nets of the board.", "pcb.net.list"),
    entry("pcb_get_net_length", "The routed length of a net.", "pcb.net.length", ["net"]),
    entry("pcb_list_layers", "List the board's layers with their visibility.", "pcb.layer.list"),
    entry("pcb_set_layer_visibility", "Show or hide a layer.", "pcb.layer.setVisible", ["layer", "visible"]),
    entry("pcb_list_pours", "List copper pours.", "pcb.pour.list"),
    entry("pcb_create_pour", "Create a copper pour over a polygon of [x, y] points.", "pcb.pour.create", ["points", "layer", "net"]),
    entry("pcb_rebuild_pours", "Rebuild every copper pour.", "pcb.pour.rebuildAll"),
    entry("pcb_get_board_outline", "The board outline as a polygon.", "pcb.outline.get"),
    entry("pcb_set_board_outline", "Replace the board outline by a polygon of [x, y] points.", "pcb.outline.set", ["points"]),
    entry("pcb_run_drc", "Run the design rule check and return its findings.", "pcb.drc.check"),
    entry("pcb_get_design_rules", "The board's design rules.", "pcb.rules.get"),
    entry("pcb_get_selection", "A handle to the primitives selected on the board.", "pcb.select.getSelected", [], "get_handle"),
    entry("pcb_zoom_to_fit", "Zoom the board view to show everything.", "pcb.view.zoomToFit"),
    entry("pcb_export_gerber", "Export Gerber files, with options.", "pcb.export.gerber", ["options"])
  ],
  library: [
    entry("lib_search_devices", "Search devices by keyword.", "lib.device.search", ["query", "page", "size"]),
    entry("lib_get_device", "Read a device by its uuid.", "lib.device.get", ["uuid"]),
    entry("lib_search_symbols", "Search schematic symbols by keyword.", "lib.symbol.search", ["query"]),
    entry("lib_get_symbol", "Read a symbol by its uuid.", "lib.symbol.get", ["uuid"]),
    entry("lib_search_footprints", "Search footprints by keyword.", "lib.footprint.search", ["query"]),
    entry("lib_get_footprint", "Read a footprint by its uuid.", "lib.footprint.get", ["uuid"]),
    entry("lib_search_3d_models", "Search 3D models by keyword.", "lib.model3d.search", ["query"]),
    entry("lib_get_3d_model", "Read a 3D model by its uuid.", "lib.model3d.get", ["uuid"]),
    entry("lib_list_libraries", "List the libraries available to the user.", "lib.library.list"),
    entry("lib_list_categories", "List the device categories of a library.", "lib.category.list", ["library"]),
    entry("lib_list_devices_in_category", "List the devices of a category.", "lib.category.devices", ["category", "page", "size"]),
    entry("lib_get_device_by_lcsc", "Find a device by its supplier part number.", "lib.device.byPartNumber", ["part"]),
    entry("lib_create_device", "Create a device in a personal library.", "lib.device.create", ["library", "device"]),
    entry("lib_update_device", "Change fields of a device in a personal library.", "lib.device.update", ["uuid", "fields"]),
    entry("lib_delete_device", "Delete a device from a personal library.", "lib.device.delete", ["uuid"]),
    entry("lib_get_supplier_info", "Stock and price of a supplier part.", "lib.supplier.info", ["part"]),
    entry("lib_place_device", "Start placing a device on the open document.", "lib.device.place", ["uuid"])
  ],
  document: [
    entry("doc_get_current", "A handle to the open document.", "doc.current", [], "get_handle"),
    entry("doc_list_open", "List the open documents.", "doc.list"),
    entry("doc_open", "Open a document by uuid.", "doc.open", ["uuid"]),
    entry("doc_close", "Close a document by uuid.", "doc.close", ["uuid"]),
    entry("doc_save", "Save the open document.", "doc.save", [], "save_invoke"),
    entry("doc_create_schematic_page", "Add a schematic page to the project.", "doc.schematicPage.create", ["name"]),
    entry("doc_get_project_info", "Name, uuid and documents of the open project.", "doc.project.info")
  ],
  system: [
    entry("sys_get_version", "The version of the application and of the bridge extension.", "sys.version"),
    entry("sys_get_user", "The signed-in user.", "sys.user"),
    entry("sys_show_message", "Show a message in the application.", "sys.message.show", ["text"]),
    entry("sys_get_environment", "Language, theme and platform of the application.", "sys.environment")
  ]
};

function all_entries() {
  var list = [];
  Object.keys(CATALOG).forEach(function (category) {
    CATALOG[category].forEach(function (e) {
      list.push({ category: category, entry: e });
    });
  });
  return list;
}

function find_entry(name) {
  var found = all_entries().filter(function (item) {
    return item.entry.name === name;
  });
  return found.length ? found[0] : null;
}

function describe(item) {
  return {
    name: item.entry.name,
    category: item.category,
    description: item.entry.description,
    params: item.entry.params
  };
}

function page(list, args) {
  var offset = Math.max(0, Math.floor(Number(args.offset) || 0));
  var limit = args.limit === undefined ? PAGE_DEFAULT : Math.floor(Number(args.limit) || 0);
  limit = Math.min(PAGE_MAX, Math.max(1, limit));
  return { total: list.length, offset: offset, limit: limit, items: list.slice(offset, offset + limit) };
}

// One frame to the daemon: its result, or an Error with the bridge's text.
function bridge(frame) {
  var text = addon.bridge_request(JSON.stringify(frame));
  var answer;
  try {
    answer = JSON.parse(text);
  } catch (e) {
    throw new Error("bridge returned invalid JSON: " + text);
  }
  if (!answer || answer.ok !== true) {
    throw new Error(answer && typeof answer.error === "string" && answer.error ? answer.error : "bridge request failed");
  }
  return answer.result === undefined ? null : answer.result;
}

function text_result(value) {
  return { content: [{ type: "text", text: typeof value === "string" ? value : JSON.stringify(value) }] };
}

function error_result(message) {
  return { content: [{ type: "text", text: message }], isError: true };
}

function image_result(shot) {
  if (!shot || typeof shot.data !== "string") throw new Error("bridge returned no image data");
  return { content: [{ type: "image", data: shot.data, mimeType: shot.mimeType || "image/png" }] };
}

function require_text(args, key) {
  if (typeof args[key] !== "string" || args[key] === "") throw new Error("missing argument: " + key);
  return args[key];
}

function require_number(args, key) {
  if (typeof args[key] !== "number" || !isFinite(args[key])) throw new Error("missing number: " + key);
  return args[key];
}

function call_args(args) {
  if (args.args === undefined || args.args === null) return [];
  if (!Array.isArray(args.args)) throw new Error("args must be an array");
  return args.args;
}

var TOOLS = {
  easyeda_health: function () {
    try {
      return text_result({ connected: true, pong: bridge({ action: "ping" }) });
    } catch (e) {
      if (String(e.message).indexOf("no daemon connected") >= 0) {
        return text_result({
          connected: false,
          hint: "The EasyEDA Pro bridge extension is not connected. Open EasyEDA Pro, enable the bridge " +
            "extension and point it at this server's MCP port; then call easyeda_health again."
        });
      }
      throw e;
    }
  },
  easyeda_invoke: function (args) {
    return text_result(bridge({ action: "invoke", path: require_text(args, "path"), args: call_args(args) }));
  },
  easyeda_call_handle: function (args) {
    return text_result(bridge({
      action: "call_handle",
      handle: require_text(args, "handle"),
      method: require_text(args, "method"),
      args: call_args(args)
    }));
  },
  easyeda_release: function (args) {
    return text_result(bridge({ action: "release", handle: require_text(args, "handle") }));
  },
  easyeda_screenshot: function () {
    return image_result(bridge({ action: "screenshot" }));
  },
  easyeda_screenshot_region: function (args) {
    return image_result(bridge({
      action: "screenshot",
      region: {
        x: require_number(args, "x"),
        y: require_number(args, "y"),
        width: require_number(args, "width"),
        height: require_number(args, "height")
      }
    }));
  },
  easyeda_batch: function (args) {
    if (!Array.isArray(args.calls) || args.calls.length === 0) throw new Error("calls must be a non-empty array");
    if (args.calls.length > MAX_BATCH) throw new Error("at most " + MAX_BATCH + " calls per batch");
    var calls = args.calls.map(function (c) {
      c = c || {};
      return { path: require_text(c, "path"), args: call_args(c) };
    });
    return text_result(bridge({ action: "batch", calls: calls, stop_on_error: args.stop_on_error === true }));
  },
  easyeda_eval: function (args) {
    return text_result(bridge({ action: "eval", code: require_text(args, "code") }));
  },
  easyeda_list_categories: function () {
    return text_result(Object.keys(CATALOG).map(function (category) {
      return { category: category, tools: CATALOG[category].length };
    }));
  },
  easyeda_search_tools: function (args) {
    var query = typeof args.query === "string" ? args.query.toLowerCase() : "";
    var category = typeof args.category === "string" ? args.category : "";
    var matches = all_entries().filter(function (item) {
      if (category && item.category !== category) return false;
      if (!query) return true;
      return (item.entry.name + " " + item.entry.description).toLowerCase().indexOf(query) >= 0;
    });
    return text_result(page(matches.map(describe), args));
  },
  easyeda_describe_tool: function (args) {
    var item = find_entry(require_text(args, "name"));
    if (!item) throw new Error("unknown catalog tool: " + args.name);
    var described = describe(item);
    described.path = item.entry.path;
    described.action = item.entry.action;
    return text_result(described);
  },
  easyeda_run: function (args) {
    var item = find_entry(require_text(args, "name"));
    if (!item) throw new Error("unknown catalog tool: " + args.name);
    var input = args.args && typeof args.args === "object" && !Array.isArray(args.args) ? args.args : {};
    var values = item.entry.params.map(function (p) {
      return input[p] === undefined ? null : input[p];
    });
    while (values.length && values[values.length - 1] === null) values.pop();
    return text_result(bridge({ action: item.entry.action, path: item.entry.path, args: values }));
  }
};

function schema(properties, required) {
  return { type: "object", properties: properties || {}, required: required || [] };
}

var ARGS_SCHEMA = { type: "array", description: "Arguments in call order.", items: {} };
var TOOL_LIST = [
  { name: "easyeda_health", description: "Whether the EasyEDA Pro bridge is connected, with a hint when it is not.",
    inputSchema: schema(), annotations: { readOnlyHint: true } },
  { name: "easyeda_invoke", description: "Call an API function by its dotted path and return its value.",
    inputSchema: schema({ path: { type: "string" }, args: ARGS_SCHEMA }, ["path"]) },
  { name: "easyeda_call_handle", description: "Call a method of an object held by a handle.",
    inputSchema: schema({ handle: { type: "string" }, method: { type: "string" }, args: ARGS_SCHEMA }, ["handle", "method"]) },
  { name: "easyeda_release", description: "Release a handle that is no longer needed.",
    inputSchema: schema({ handle: { type: "string" } }, ["handle"]) },
  { name: "easyeda_screenshot", description: "A PNG of the application's canvas.",
    inputSchema: schema(), annotations: { readOnlyHint: true } },
  { name: "easyeda_screenshot_region", description: "A PNG of a region of the canvas, in screen pixels.",
    inputSchema: schema({ x: { type: "number" }, y: { type: "number" }, width: { type: "number" }, height: { type: "number" } },
      ["x", "y", "width", "height"]), annotations: { readOnlyHint: true } },
  { name: "easyeda_batch", description: "Run up to " + MAX_BATCH + " API calls in one round trip.",
    inputSchema: schema({
      calls: { type: "array", maxItems: MAX_BATCH,
        items: schema({ path: { type: "string" }, args: ARGS_SCHEMA }, ["path"]) },
      stop_on_error: { type: "boolean" }
    }, ["calls"]) },
  { name: "easyeda_eval", description: "Evaluate JavaScript inside the application's extension context.",
    inputSchema: schema({ code: { type: "string" } }, ["code"]) },
  { name: "easyeda_list_categories", description: "The catalogue's categories with their tool counts.",
    inputSchema: schema(), annotations: { readOnlyHint: true } },
  { name: "easyeda_search_tools", description: "Search the catalogue by keyword and category; paged.",
    inputSchema: schema({
      query: { type: "string" }, category: { type: "string", enum: Object.keys(CATALOG) },
      offset: { type: "integer", minimum: 0 }, limit: { type: "integer", minimum: 1, maximum: PAGE_MAX }
    }), annotations: { readOnlyHint: true } },
  { name: "easyeda_describe_tool", description: "A catalogue tool's parameters and API path.",
    inputSchema: schema({ name: { type: "string" } }, ["name"]), annotations: { readOnlyHint: true } },
  { name: "easyeda_run", description: "Run a catalogue tool with named arguments.",
    inputSchema: schema({ name: { type: "string" }, args: { type: "object" } }, ["name"]) }
];

function list_tools() {
  return JSON.stringify(TOOL_LIST);
}

function call_tool(name, argsJson) {
  var args;
  try {
    args = argsJson === undefined || argsJson === null || argsJson === "" ? {} : JSON.parse(argsJson);
  } catch (e) {
    return JSON.stringify(error_result("invalid tool arguments JSON: " + e.message));
  }
  if (args === null || typeof args !== "object" || Array.isArray(args)) args = {};
  var tool = TOOLS[name];
  if (!Object.prototype.hasOwnProperty.call(TOOLS, name)) {
    return JSON.stringify(error_result("unknown tool: " + name));
  }
  try {
    return JSON.stringify(tool(args));
  } catch (e) {
    return JSON.stringify(error_result(e && e.message ? e.message : String(e)));
  }
}

function get_instructions() {
  return [
    "EasyEDA Pro tools. The application must be running with its bridge extension connected to this server.",
    "",
    "1. Call easyeda_health first; when it reports connected: false, follow its hint.",
    "2. Find operations with easyeda_list_categories and easyeda_search_tools (paged: offset, limit),",
    "   read their parameters with easyeda_describe_tool and run them with easyeda_run.",
    "3. easyeda_invoke calls any API path directly; objects that cannot be copied come back as handles:",
    "   use them with easyeda_call_handle and free them with easyeda_release.",
    "4. easyeda_batch runs up to " + MAX_BATCH + " calls in one round trip; prefer it for repeated edits.",
    "5. easyeda_screenshot and easyeda_screenshot_region show the canvas; check your edits with them.",
    "6. Large results are written to a file and only a preview is returned: read the file with file tools."
  ].join("\n");
}
