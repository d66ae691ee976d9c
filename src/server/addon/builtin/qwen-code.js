// Qwen Code: OSC 9 progress reports tell busy and idle; a spinner at the start of a screen line means
// it works.

var SPINNER = ["\u280B", "\u2819", "\u2839", "\u2838", "\u283C", "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"];

function get_program_name() {
  return "qwen";
}

function get_supported_commands() {
  return [{type: "osc", code: "9"}];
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
  if (type !== "osc" || code !== "9") return {status: "none"};
  var state = progress_state(text_of(data).replace(/^\s+/, ""));
  if (state === "0") return {status: "idle"};
  if (state === "1" || state === "2" || state === "3" || state === "4") return {status: "busy"};
  return {status: "none"};
}

function detect_output(text) {
  if (text.length === 0) return {status: "none"};
  var lines = text.split(/[\r\n]/);
  for (var i = 0; i < lines.length; i++) {
    var line = lines[i].trim();
    if (line.length > 0 && SPINNER.indexOf(String.fromCodePoint(line.codePointAt(0))) >= 0)
      return {status: "busy", message: "", idle_after_ms: 500};
  }
  return {status: "none"};
}
