// Claude Code: its window title (OSC 0) tells busy and idle, and its confirmation prompts are read from
// the screen.

var PHRASES = [
  "do you want to", "would you like to", "what would you like to", "how would you like to", "exit plan mode?",
  "ready to code?", "answer questions?", "claude code needs your approval for the plan",
  "claude code wants to enter plan mode", "claude code needs your attention",
  "claude needs your approval for a review artifact", "claude needs your permission to use",
  "claude code needs your permission to use"
];
var KEYWORDS = [
  "sudo", "password", "passphrase", "secret", "token", "api key", "ssh key", "private key", "delete", "destroy",
  "erase", "wipe", "format", "drop database", "remove all", "rm -rf", "git", "terminate", "shutdown", "kill process"
];

function get_program_name() {
  return "claude";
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

function is_shell_prompt_title(title) {
  return /^[^\s@]+@\S*:/.test(title) || title.startsWith("~/") || /^\/(home|Users|tmp|var|etc)\//.test(title) ||
         /[$#%]\s*$/.test(title);
}

function detect_command(os, type, code, data) {
  if (type !== "osc" || code !== "0") return {status: "none"};
  var title = decode_bytes(data).replace(/^\s+/, "");
  if (title.length === 0) return {status: "none"};
  var first = title.codePointAt(0);
  if (first === 0x2733) return {status: "idle"};
  if (first >= 0x2800 && first <= 0x28FF) return {status: "busy"};
  if (title.toLowerCase().indexOf("claude") >= 0) return {status: "none"};
  if (is_shell_prompt_title(title)) return {status: "stop"};
  return {status: "none"};
}

function detect_output(text) {
  var lower = text.trim().toLowerCase();
  var lines = lower.split("\n");
  for (var i = lines.length - 1; i >= 0; i--) {
    var line = lines[i].trim();
    if (line.length === 0) continue;
    if (!PHRASES.some(function (p) { return line.startsWith(p); })) continue;
    if (KEYWORDS.some(function (k) { return lower.indexOf(k) >= 0; }))
      return {status: "confirming_special", message: "claude code is waiting for a special confirmation"};
    return {status: "confirming", message: "claude code is waiting for a normal confirmation"};
  }
  return {status: "idle", message: ""};
}
