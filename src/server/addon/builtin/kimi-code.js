// Kimi Code: OSC 9 reports its progress, its completion and its questions; its confirmation prompts are
// also read from the screen.

var PHRASES = [
  "approval required", "needs your approval", "needs your answer", "needs your attention", "needs your permission",
  "do you want to", "would you like to", "what would you like to", "how would you like to"
];
var KEYWORDS = [
  "sudo", "password", "passphrase", "secret", "token", "api key", "ssh key", "private key", "delete", "destroy",
  "erase", "wipe", "format", "drop database", "remove all", "rm -rf", "git", "terminate", "shutdown",
  "kill process", "chmod", "chown", "registry", "credential", "keychain", "force"
];

function get_program_name() {
  return "kimi";
}

function get_supported_commands() {
  return [{type: "osc", code: "9"}];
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
function contains_any(text, words) {
  return words.some(function (w) { return text.indexOf(w) >= 0; });
}

function progress_state(payload) {
  if (!payload.startsWith("4;")) return null;
  var rest = payload.substring(2), end = rest.indexOf(";");
  return end < 0 ? rest : rest.substring(0, end);
}

function detect_command(os, type, code, data) {
  if (type !== "osc" || code !== "9") return {status: "none"};
  var payload = decode_bytes(data).replace(/^\s+/, "");
  if (payload.length === 0) return {status: "none"};
  var state = progress_state(payload);
  if (state !== null) return {status: state === "" || state === "0" ? "idle" : "busy"};
  if (payload.indexOf("task complete") >= 0) return {status: "idle"};
  var lower = payload.toLowerCase();
  if (contains_any(lower, PHRASES))
    return {status: contains_any(lower, KEYWORDS) ? "confirming_special" : "confirming", message: payload};
  return {status: "none"};
}

function detect_output(text) {
  if (text.length === 0) return {status: "idle"};
  var lower = text.trim().toLowerCase();
  var lines = lower.split("\n");
  for (var i = lines.length - 1; i >= 0; i--) {
    var line = lines[i].trim();
    if (line.length === 0 || !contains_any(line, PHRASES)) continue;
    if (contains_any(lower, KEYWORDS))
      return {status: "confirming_special", message: "kimi code is waiting for a special confirmation"};
    return {status: "confirming", message: "kimi code is waiting for a confirmation"};
  }
  return {status: "idle", message: ""};
}
