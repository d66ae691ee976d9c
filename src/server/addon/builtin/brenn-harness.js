// Brenn Harness: its OSC 9 progress reports tell busy and idle; its screen says nothing more.

function get_program_name() {
  return "brenn";
}

function get_supported_commands() {
  return [{type: "osc", code: "9"}];
}

function text_of(data) {
  var out = "";
  for (var i = 0; i < data.length; i++) out += String.fromCharCode(data[i]);
  return out;
}

// The state of a progress payload "4;<state>;...", or null for another payload.
function progress_state(payload) {
  if (!payload.startsWith("4;")) return null;
  var rest = payload.substring(2), end = rest.indexOf(";");
  return end < 0 ? rest : rest.substring(0, end);
}

function detect_command(os, type, code, data) {
  if (type !== "osc" || code !== "9") return {status: "none"};
  var state = progress_state(text_of(data).replace(/^\s+/, ""));
  if (state === null || state === "") return {status: "none"};
  return {status: state === "0" ? "idle" : "busy"};
}

function detect_output(text) {
  return {status: "none", message: ""};
}
