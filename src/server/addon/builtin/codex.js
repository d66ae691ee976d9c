// Codex: its window title (OSC 0 or 2) shows a spinner while it works, and its approval prompts are
// read from the screen.

var PHRASES = [
  "do you want to", "would you like to", "what would you like to", "how would you like to",
  "codex needs your approval", "codex needs your attention", "codex needs your permission", "codex wants to",
  "allow codex to", "allow command", "allow this command", "approve command", "run this command?",
  "apply this patch?", "proceed?", "continue?", "allow once", "yes, allow", "yes, and don", "no, and tell codex"
];
var KEYWORDS = [
  "sudo", "password", "passphrase", "secret", "token", "api key", "ssh key", "private key", "delete", "destroy",
  "erase", "wipe", "format", "drop database", "remove all", "rm -rf", "git", "terminate", "shutdown",
  "kill process", "chmod", "chown", "registry", "credential", "keychain"
];
var SPINNER = ["\u280B", "\u2819", "\u2839", "\u2838", "\u283C", "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"];

function get_program_name() {
  return "codex";
}

function get_supported_commands() {
  return [{type: "osc", code: "0"}, {type: "osc", code: "2"}];
}

// The payload bytes as UTF-8, or one character per byte when they are not UTF-8.
function decode_bytes(data) {
  var out = "";
  for (var i = 0; i < data.length;) {
    var b = data[i], n, cp;
    if (b < 0x80) { n = 0; cp = b; }
    else if (b >= 0xC2 && b <= 0xDF) { n = 1; cp = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) { n = 2; cp = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { n = 3; cp = b & 0x07; }
    else return bytes_as_chars(data);
    for (var k = 1; k <= n; k++) {
      if (i + k >= data.length || (data[i + k] & 0xC0) !== 0x80) return bytes_as_chars(data);
      cp = cp * 64 + (data[i + k] & 0x3F);
    }
    if ((n === 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n === 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return bytes_as_chars(data);
    out += String.fromCodePoint(cp);
    i += n + 1;
  }
  return out;
}

function bytes_as_chars(data) {
  var out = "";
  for (var i = 0; i < data.length; i++) out += String.fromCharCode(data[i]);
  return out;
}
function detect_command(os, type, code, data) {
  if (type !== "osc" || (code !== "0" && code !== "2")) return {status: "none"};
  var title = decode_bytes(data).replace(/^\s+/, "");
  if (title.length === 0) return {status: "stop"};
  if (SPINNER.indexOf(String.fromCodePoint(title.codePointAt(0))) >= 0) return {status: "busy"};
  return {status: "idle"};
}

function asks_for_approval(line) {
  if (PHRASES.some(function (p) { return line.startsWith(p); })) return true;
  return line.indexOf("codex") >= 0 && ["approval", "permission", "confirm", "attention"].some(function (w) {
    return line.indexOf(w) >= 0;
  });
}

function detect_output(text) {
  if (text.length === 0) return {status: "idle"};
  var lower = text.trim().toLowerCase();
  var lines = lower.split("\n");
  for (var i = lines.length - 1; i >= 0; i--) {
    var line = lines[i].trim();
    if (line.length === 0 || !asks_for_approval(line)) continue;
    if (KEYWORDS.some(function (k) { return lower.indexOf(k) >= 0; }))
      return {status: "confirming_special", message: "codex is waiting for a special confirmation"};
    return {status: "confirming", message: "codex is waiting for a normal confirmation"};
  }
  return {status: "idle", message: ""};
}
