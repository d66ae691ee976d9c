// Pi Agent: OSC 7501 carries its state and OSC 9 its progress; a spinner line on the screen means it
// works.

var SPINNER = ["\u280B", "\u2819", "\u2839", "\u2838", "\u283C", "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"];

function get_program_name() {
  return "pi";
}

function get_supported_commands() {
  return [{type: "osc", code: "9"}, {type: "osc", code: "7501"}];
}

function text_of(data) {
  var out = "";
  for (var i = 0; i < data.length; i++) out += String.fromCharCode(data[i]);
  return out;
}

function progress_state(payload) {
  if (!payload.startsWith("4;")) return null;
  var rest = payload.substring(2), end = rest.indexOf(";");
  return end < 0 ? rest : rest.substring(0, end);
}

function detect_command(os, type, code, data) {
  if (type !== "osc") return {status: "none"};
  var payload = text_of(data).replace(/^\s+/, "");
  if (code === "7501") {
    var parts = payload.split(":");
    for (var i = 0; i < parts.length; i++) {
      if (!parts[i].startsWith("state=")) continue;
      var state = parts[i].substring(6);
      if (state === "working") return {status: "busy"};
      if (state === "idle" || state === "done" || state === "error" || state === "clear") return {status: "idle"};
      return {status: "none"};
    }
    return {status: "none"};
  }
  if (code === "9") {
    var progress = progress_state(payload);
    if (progress === "0") return {status: "idle"};
    if (progress === "1" || progress === "2" || progress === "3" || progress === "4") return {status: "busy"};
  }
  return {status: "none"};
}

function detect_output(text) {
  if (text.length === 0) return {status: "none"};
  var lines = text.split(/[\r\n]/);
  for (var i = 0; i < lines.length; i++) {
    var line = lines[i].trim().replace(/^\u2500*/, "").replace(/^\s+/, "");
    if (line.length === 0) continue;
    var symbol = String.fromCodePoint(line.codePointAt(0));
    if (SPINNER.indexOf(symbol) < 0) continue;
    var after = line.substring(symbol.length);
    if (after.length === 0 || after[0] === "\u2500" || /^\s/.test(after))
      return {status: "busy", message: "", idle_after_ms: 500};
  }
  return {status: "none"};
}
