"""Dynamic DNS through the real quarn-server: a provider addon in its addons folder speaks the dyndns2
update protocol to a python3 stand-in (../server/ddns_fixtures/dyndns_stub.py); the addresses it is
handed are checked against what `ip -j` reports. Then the /api/ddns routes' rules over server.json.
Run: test_ddns.py --server PATH [unittest options]."""

import ipaddress
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

from web_fixture import DEADLINE, FirstStartServer, Server, get, parse, run_tests, settings_session

STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server", "ddns_fixtures", "dyndns_stub.py")
SECRET = "correct-horse-42"
ADDON = "a-dyndns"  # sorts before the built-in provider, so it is the first one listed

SCRIPT = r"""
var B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
function base64(text) {
  var out = "";
  for (var i = 0; i < text.length; i += 3) {
    var a = text.charCodeAt(i), b = text.charCodeAt(i + 1), c = text.charCodeAt(i + 2);
    var n = (a << 16) | ((b || 0) << 8) | (c || 0);
    out += B64[(n >> 18) & 63] + B64[(n >> 12) & 63] + (isNaN(b) ? "=" : B64[(n >> 6) & 63]) +
           (isNaN(c) ? "=" : B64[n & 63]);
  }
  return out;
}
function run() {
  var c = addon.get_config();
  var ips = [addon.get_ipv4(), addon.get_ipv6()].filter(function (a) { return a; });
  if (ips.length === 0) return {success: false, error: "no address to publish"};
  var myip = ips.join(",");
  var url = "http://" + c.server + "/nic/update?hostname=" + encodeURIComponent(c.hostname) +
            "&myip=" + encodeURIComponent(myip);
  var answer = JSON.parse(addon.http_request("GET", url,
      {"Authorization": "Basic " + base64(c.username + ":" + c.password)}));
  addon.log("dyndns answered " + answer.status + " " + answer.body);
  var word = answer.body.trim().split(" ")[0];
  if (answer.status === 200 && (word === "good" || word === "nochg")) return {success: true, ip: myip};
  return {success: false, error: answer.status === 200 ? word : "HTTP " + answer.status};
}
"""


def manifest(stub_port):
    field = lambda key, label, **rest: dict({"key": key, "label": label}, **rest)  # noqa: E731
    return {"id": ADDON, "name": "Test dyndns", "description": "", "author": "", "email": "", "date": "",
            "type": "ddns", "config_fields": [
                field("server", "Server", required=True, default_value=f"127.0.0.1:{stub_port}"),
                field("username", "User name"),
                field("password", "Password", field_type="password", required=True),
                field("hostname", "Host name", required=True),
                field("domain", "Domain"),
                field("subdomain", "Subdomain"),
            ]}


def install_addon(stub_port):
    def prepare(home):
        folder = os.path.join(home, ".ostrelterminal", "addons")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        with open(os.path.join(folder, ADDON + ".json"), "w") as f:
            json.dump(manifest(stub_port), f)
        with open(os.path.join(folder, ADDON + ".js"), "w") as f:
            f.write(SCRIPT)
    return prepare


def expected_addresses():
    """The addresses the server should find: the first usable one of each family in `ip -j addr`'s
    order, else the source address of the route `ip -j route get` reports."""
    def usable(address):
        ip = ipaddress.ip_address(address)
        if ip.version == 4:
            return not (ip.is_loopback or ip.is_unspecified)
        return not (ip.is_loopback or ip.is_unspecified or ip.is_link_local or ip.is_multicast or
                    ip in ipaddress.ip_network("fc00::/7"))

    found = {4: None, 6: None}
    for link in json.loads(subprocess.check_output(["ip", "-j", "addr"])):
        for info in link.get("addr_info", []):
            version = 4 if info.get("family") == "inet" else 6
            if found[version] is None and usable(info["local"]):
                found[version] = info["local"]
    for version, target in ((4, "8.8.8.8"), (6, "2001:4860:4860::8888")):
        if found[version] is None:
            probe = subprocess.run(["ip", "-j", f"-{version}", "route", "get", target], capture_output=True, text=True)
            if probe.returncode == 0 and probe.stdout.strip():
                source = json.loads(probe.stdout)[0].get("prefsrc")
                if source:
                    found[version] = str(ipaddress.ip_address(source))
    return found[4], found[6] and str(ipaddress.ip_address(found[6]))


class Stub:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-u", STUB, "--user", "dyn", "--password", "p4ss",
                                         "--host", "home.example.org"], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        self.port = int(line.rsplit(" ", 1)[1])

    def requests(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/requests", timeout=DEADLINE) as answer:
            return json.loads(answer.read())

    def wait_for_requests(self, count):
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            seen = self.requests()
            if len(seen) >= count:
                return seen
            time.sleep(0.1)
        return self.requests()

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def provider_form(enabled=True, family="ipv4", **config):
    values = {"username": "dyn", "password": "p4ss", "hostname": "home.example.org"}
    values.update(config)
    return {"enabled": enabled, "provider": ADDON, "config": values, "pollingIntervalMinutes": 5,
            "ipFamily": family, "networkInterface": None,
            "syncStatus": {"lastSync": None, "lastIp": None, "nextSync": None, "syncing": False}, "ddnsDomain": ""}


class DdnsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stub = Stub()
        cls.web = FirstStartServer(lang="en_US.UTF-8", prepare=install_addon(cls.stub.port),
                                   extra_env={"TERMINAL_SERVER_DDNS_POLL_INTERVAL_SECS": "2"})
        cls.port = cls.web.config_port
        cls.cookie = settings_session(cls.web, SECRET)
        cls.config_file = os.path.join(cls.web.server.home, ".ostrelterminal", "server.json")
        cls.ipv4, cls.ipv6 = expected_addresses()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.stub.stop()

    def call(self, method, target, body=None):
        data = b"" if body is None else json.dumps(body).encode()
        headers = {"Cookie": self.cookie, "Content-Type": "application/json"}
        status, _, _, _, payload = parse(get(self.port, target, headers, method, data))
        return status, json.loads(payload) if payload else None

    def stored(self):
        with open(self.config_file) as f:
            return json.load(f)["ddns"]

    def put(self, form, status=200):
        code, answer = self.call("PUT", "/api/ddns", form)
        self.assertEqual(code, status, answer)
        return answer

    def disable(self):
        self.put(provider_form(enabled=False))

    def test_families_reach_the_provider(self):
        cases = [("ipv4", self.ipv4), ("ipv6", self.ipv6),
                 ("dual", ",".join(a for a in (self.ipv4, self.ipv6) if a))]
        for family, published in cases:
            with self.subTest(family=family):
                self.disable()
                before = len(self.stub.requests())
                self.put(provider_form(family=family))
                if not published:
                    # Nothing to hand over: the addon reports it, and the sync says so.
                    code, answer = self.call("POST", "/api/ddns/sync")
                    self.assertEqual((code, answer["success"]), (200, False))
                    self.assertEqual(answer["error"], "DDNS addon execution failed: no address to publish")
                    continue
                # Enabling runs a cycle at once; it does not wait for the poll interval.
                seen = self.stub.wait_for_requests(before + 1)
                self.assertGreater(len(seen), before)
                self.assertEqual(seen[before], {"hostname": "home.example.org", "myip": published})
                code, answer = self.call("POST", "/api/ddns/sync")
                self.assertEqual(answer, {"success": True, "lastIp": published, "error": None})
        self.disable()

    def test_poll_interval_repeats_the_cycle(self):
        self.disable()
        before = len(self.stub.requests())
        self.put(provider_form())
        self.assertGreaterEqual(len(self.stub.wait_for_requests(before + 3)), before + 3)
        self.assertTrue(self.web.server.wait_for("DDNS manager started with poll interval of 2 seconds"))
        self.disable()

    def test_provider_answers_reach_the_sync(self):
        self.disable()
        self.put(provider_form(enabled=True, password="wrong"))
        code, answer = self.call("POST", "/api/ddns/sync")
        self.assertEqual(code, 200)
        self.assertEqual(answer, {"success": False, "lastIp": None, "error": "DDNS addon execution failed: badauth"})
        self.put(provider_form(enabled=True, hostname="other.example.org"))
        self.assertEqual(self.call("POST", "/api/ddns/sync")[1]["error"], "DDNS addon execution failed: nohost")
        self.disable()

    def test_form_rules(self):
        self.disable()
        # A family in the wrong case keeps the stored one; the provider is stored trimmed.
        form = provider_form(enabled=False, family="dual")
        self.put(form)
        form.update(ipFamily="IPv4", provider=f"  {ADDON} ")
        answer = self.put(form)
        self.assertEqual((answer["ipFamily"], answer["provider"]), ("dual", ADDON))
        self.assertEqual(self.stored()["provider"], ADDON)

        # Required settings: by key and label, only while enabled; a default fills a missing one, an empty
        # string sent stays empty.
        form = provider_form(enabled=True, hostname=" ")
        code, answer = self.call("PUT", "/api/ddns", form)
        self.assertEqual((code, answer["error"]),
                         (400, "Configuration validation failed: required field 'hostname' (Host name) is empty"))
        form["enabled"] = False
        self.put(form)
        form = provider_form(enabled=False, domain="")
        form["config"].pop("username")
        answer = self.put(form)
        stored = self.stored()["user_config"]
        self.assertTrue(stored["server"].startswith("enc-v2:"), stored)
        self.assertTrue(stored["password"].startswith("enc-v2:"), stored)
        self.assertEqual((stored["domain"], stored["username"]), ("", ""))
        with open(self.config_file) as f:
            self.assertNotIn("p4ss", f.read())
        code, shown = self.call("GET", "/api/ddns")
        self.assertEqual(shown["config"], {"server": f"127.0.0.1:{self.stub.port}", "username": "",
                                           "password": "p4ss", "hostname": "home.example.org", "domain": "",
                                           "subdomain": ""})
        self.assertEqual(shown["syncStatus"], {"lastSync": None, "lastIp": None, "nextSync": None, "syncing": False})

        # Unknown providers are refused; no provider leaves the stored settings alone.
        code, answer = self.call("PUT", "/api/ddns", dict(provider_form(enabled=False), provider="nope"))
        self.assertEqual((code, answer["error"]), (400, "Bad request: addon not found: nope"))
        self.put(dict(provider_form(enabled=False), provider="", config={"password": "other"}))
        self.assertEqual(self.stored()["user_config"], stored)
        self.assertIsNone(self.stored()["provider"])
        self.assertEqual(self.call("GET", "/api/ddns")[1]["config"], {})

        # The public name.
        for enabled, subdomain, domain in ((True, "home", "home.d"), (True, "", "d"), (False, "home", "")):
            with self.subTest(enabled=enabled, subdomain=subdomain):
                answer = self.put(provider_form(enabled=enabled, domain="d", subdomain=subdomain))
                self.assertEqual(answer["ddnsDomain"], domain)
        self.disable()

        # Bodies that do not read.
        self.assertEqual(self.call("PUT", "/api/ddns")[1]["error"], "Bad request: request body cannot be empty")
        broken = provider_form()
        del broken["syncStatus"]["syncing"]
        code, answer = self.call("PUT", "/api/ddns", broken)
        self.assertEqual(code, 400)
        self.assertTrue(answer["error"].startswith("Bad request: invalid JSON body: "), answer)

    def test_concurrent_saves_keep_each_other(self):
        self.disable()
        errors = []

        def save(target, body):
            code, answer = self.call("PUT", target, body)
            if code != 200:
                errors.append((target, code, answer))

        _, terminal = self.call("GET", "/api/terminal")
        for round_number in range(5):
            terminal["analysisDelaySeconds"] = 10 + round_number
            form = provider_form(enabled=False, hostname=f"h{round_number}.example.org")
            threads = [threading.Thread(target=save, args=("/api/ddns", form)),
                       threading.Thread(target=save, args=("/api/terminal", terminal))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(errors, [])
            _, ddns = self.call("GET", "/api/ddns")
            self.assertEqual(ddns["config"]["hostname"], f"h{round_number}.example.org")
            self.assertEqual(self.call("GET", "/api/terminal")[1]["analysisDelaySeconds"], 10 + round_number)

    def test_interfaces_list_the_machine(self):
        code, interfaces = self.call("GET", "/api/ddns/interfaces")
        self.assertEqual(code, 200)
        if self.ipv4:
            self.assertTrue(any(self.ipv4 in entry["ipv4Addresses"] for entry in interfaces), interfaces)


class DdnsStartTest(unittest.TestCase):
    """Servers started with a prepared server.json."""

    def test_missing_provider_is_replaced_and_stored(self):
        stub = Stub()
        config = {"ddns": {"enabled": True, "provider": "gone",
                           "user_config": {"username": "dyn", "password": "p4ss", "hostname": "home.example.org"}}}
        server = Server(config=config, prepare=install_addon(stub.port))
        try:
            self.assertTrue(server.wait_for(f"DDNS provider 'gone' not found in registry, auto-selected '{ADDON}'"))
            self.assertTrue(server.wait_for("DDNS refresh completed (enabled=true"), server.log_text())
            with open(os.path.join(server.home, ".ostrelterminal", "server.json")) as f:
                self.assertEqual(json.load(f)["ddns"]["provider"], ADDON)
            self.assertGreaterEqual(len(stub.requests()), 1)
        finally:
            server.stop()
            stub.stop()

    def test_unusable_poll_intervals_mean_five_minutes(self):
        for value in ("0", "-5", "abc"):
            with self.subTest(value=value):
                server = Server(extra_env={"TERMINAL_SERVER_DDNS_POLL_INTERVAL_SECS": value})
                try:
                    self.assertTrue(server.wait_for("DDNS manager started with poll interval of 300 seconds"))
                    self.assertTrue(server.wait_for("DDNS manager idle because it is disabled"))
                finally:
                    server.stop()


if __name__ == "__main__":
    run_tests()
