// OpenCode: no terminal sequences; its spinners on the screen tell that it works.

var SPINNER = ["\u280B", "\u2819", "\u2839", "\u2838", "\u283C", "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"];
var MINI_SPINNER = ["\u25AA", "\u25AB", "\u25A1", "\u25A0", "\u2598", "\u259D", "\u2597", "\u2596", "\u25A7",
                    "\u25A9", "\u25A8", "\u2591", "\u2592", "\u2593", "\u2588", "*", "-", "\\", "|", "/"];

function get_program_name() {
  return "opencode";
}

function get_supported_commands() {
  return [];
}

function detect_command(os, type, code, data) {
  return {status: "none"};
}

function is_mini_spinner(symbol) {
  var cp = symbol.codePointAt(0);
  return MINI_SPINNER.indexOf(symbol) >= 0 || (cp >= 0x1CD00 && cp <= 0x1CEAF) || (cp >= 0x1FB00 && cp <= 0x1FBFF);
}

function detect_output(text) {
  if (text.length === 0) return {status: "none"};
  var lines = text.split(/[\r\n]/);
  for (var i = 0; i < lines.length; i++) {
    var line = lines[i].trim();
    if (line.length === 0) continue;
    var symbol = String.fromCodePoint(line.codePointAt(0));
    var rest = line.substring(symbol.length);
    if (SPINNER.indexOf(symbol) >= 0 && (rest.length === 0 || /^\s/.test(rest)))
      return {status: "busy", idle_after_ms: 1000, refresh_only: false};
    if (!is_mini_spinner(symbol)) continue;
    var status = rest.trim();
    if (status.length === 0) return {status: "busy", idle_after_ms: 1000, refresh_only: true};
    if (/^(Running|reconnecting|sending prompt)(\s|$)/.test(status) || /^\S+\s+stop(\s|$)/.test(status))
      return {status: "busy", idle_after_ms: 1000, refresh_only: false};
  }
  return {status: "none"};
}
