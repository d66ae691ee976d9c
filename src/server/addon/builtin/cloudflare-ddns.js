// Keeps the A and AAAA records of one name at Cloudflare on this machine's addresses (v4 zone API).
// Authenticates with the account's email and global API key.

var API = "https://api.cloudflare.com/client/v4";
var BODY_CUT = 240;

function cut(text) {
  var chars = Array.from(text);
  return chars.length > BODY_CUT ? chars.slice(0, BODY_CUT).join("") + "..." : text;
}

function Failure(message) {
  this.message = message;
}

// One API call: the parsed answer, or a Failure naming the action.
function call(auth, action, method, path, body) {
  var answer = JSON.parse(addon.http_request(method, API + path, auth, body === undefined ? null : JSON.stringify(body)));
  var status = answer.status;
  var text = answer.body || "";
  if (status < 200 || status > 299) {
    throw new Failure(action + " failed: HTTP " + status + (text !== "" ? ": " + cut(text) : ""));
  }
  var parsed;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    throw new Failure(action + " returned invalid JSON: " + e.message + (text !== "" ? " (" + cut(text) + ")" : ""));
  }
  if (!parsed || parsed.success === false) {
    var errors = (parsed && Array.isArray(parsed.errors) ? parsed.errors : []).map(function (e) {
      return e && typeof e.message === "string" ? e.message : JSON.stringify(e);
    });
    throw new Failure(action + " failed" + (errors.length ? ": " + errors.join("; ") : ""));
  }
  return parsed;
}

function first(list) {
  return Array.isArray(list) && list.length > 0 ? list[0] : null;
}

// Makes the record of `type` hold `address`, or removes it when there is no address; true when it changed.
function sync(auth, zone, fqdn, type, address) {
  var records = "/zones/" + encodeURIComponent(zone) + "/dns_records";
  var lookup = records + "?type=" + type + "&name=" + encodeURIComponent(fqdn);
  if (!address) {
    var stale = first(call(auth, type + " record lookup for deletion", "GET", lookup).result);
    if (!stale) return false;
    call(auth, type + " record delete", "DELETE", records + "/" + encodeURIComponent(stale.id));
    return true;
  }
  var record = first(call(auth, type + " record lookup", "GET", lookup).result);
  if (record && record.content === address) return false;
  var body = { type: type, name: fqdn, content: address, ttl: 60, proxied: false };
  if (record) {
    call(auth, type + " record update", "PUT", records + "/" + encodeURIComponent(record.id), body);
  } else {
    call(auth, type + " record create", "POST", records, body);
  }
  return true;
}

function run() {
  var config = addon.get_config() || {};
  var email = config.email || "";
  var key = config.api_key || "";
  var domain = config.domain || "";
  var subdomain = config.subdomain || "";
  if (!email || !key || !domain) {
    return { success: false, error: "Missing required config: email, api_key, and domain" };
  }
  var auth = { "X-Auth-Email": email, "X-Auth-Key": key, "Content-Type": "application/json" };
  var fqdn = subdomain ? subdomain + "." + domain : domain;
  var ipv4 = addon.get_ipv4();
  var ipv6 = addon.get_ipv6();
  try {
    var zone = first(call(auth, "Zone lookup", "GET", "/zones?name=" + encodeURIComponent(domain)).result);
    if (!zone) return { success: false, error: "Zone not found: " + domain };
    var updated = sync(auth, zone.id, fqdn, "A", ipv4);
    updated = sync(auth, zone.id, fqdn, "AAAA", ipv6) || updated;
    return { success: true, ip: ipv6 || ipv4 || null, updated: updated };
  } catch (e) {
    if (e instanceof Failure) return { success: false, error: e.message };
    throw e;
  }
}
