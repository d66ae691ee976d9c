"""The addon routes through the real quarn-server with its real addon host and a private addons folder,
driven with urllib and the Web UI cookie: export checked by unzip and zipinfo, uploads of archives made
by Python's zipfile, settings stored protected, source overrides, deletion and the path rules.
Run: test_addon_routes.py --server PATH [unittest options]."""

import io
import json
import os
import subprocess
import tempfile
import unittest
import zipfile

from web_fixture import FirstStartServer, api_call, run_tests, settings_session

SOURCE = "function chat_completion(messages, params) { return {choices: []}; }\n"


def manifest(addon_id="demo", kind="llm", **extra):
    record = {"id": addon_id, "name": "Demo", "description": "A demo addon", "author": "Ann", "email": "a@b.c",
              "date": "2026-01-01", "type": kind, "config_fields": [
                  {"key": "api_key", "label": "API key", "field_type": "password", "required": True},
                  {"key": "model", "label": "Model", "default_value": "m-1", "description": "which model"}]}
    record.update(extra)
    return record


def archive(entries, compression=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as z:
        for name, data in entries.items():
            z.writestr(name, data if isinstance(data, (bytes, str)) else json.dumps(data))
    return buffer.getvalue()


def package(addon_id="demo", stem=None, **extra):
    stem = stem or addon_id
    return archive({f"{stem}.json": manifest(addon_id, **extra), f"{stem}.js": SOURCE})


class AddonRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.web = FirstStartServer(lang="en_US.UTF-8")
        cls.port = cls.web.config_port
        cls.cookie = settings_session(cls.web, "correct-horse-42")
        cls.dir = os.path.join(cls.web.server.home, ".ostrelterminal", "addons")
        cls.config_file = os.path.join(cls.web.server.home, ".ostrelterminal", "server.json")

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def call(self, method, path, body=None, raw=None):
        return api_call(self.port, self.cookie, method, path, body, raw)

    def json_call(self, method, path, body=None, raw=None, status=200):
        code, _, data = self.call(method, path, body, raw)
        self.assertEqual(code, status, data)
        return json.loads(data) if data else None

    def refused(self, method, path, body=None, raw=None):
        return self.json_call(method, path, body, raw, status=400)["error"]

    def stored(self):
        with open(self.config_file) as f:
            return json.load(f)

    def test_export_is_a_deflated_1980_archive_that_uploads_again(self):
        info = self.json_call("POST", "/api/addons/upload", raw=package("demo"))
        self.assertEqual((info["id"], info["builtin"], info["modified"], info["enabled"]), ("demo", False, False, False))
        status, headers, body = self.call("GET", "/api/addons/demo/export")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/zip")
        self.assertEqual(headers["content-disposition"], 'attachment; filename="demo.zip"')
        with tempfile.NamedTemporaryFile(suffix=".zip") as f:
            f.write(body)
            f.flush()
            test = subprocess.run(["unzip", "-t", f.name], capture_output=True, text=True)
            self.assertEqual(test.returncode, 0, test.stdout + test.stderr)
            verbose = subprocess.run(["zipinfo", "-v", f.name], capture_output=True, text=True, check=True).stdout
            short = subprocess.run(["zipinfo", f.name], capture_output=True, text=True, check=True).stdout
        entries = verbose.split("Central directory entry #")[1:]
        self.assertEqual(len(entries), 2, verbose)
        for entry in entries:
            self.assertIn("compression method:                             deflated", entry)
            self.assertIn("file last modified on (DOS date/time):          1980 Jan 1 00:00:00", entry)
            self.assertIn("Unix file attributes (100644 octal):            -rw-r--r--", entry)
        self.assertEqual([line.split()[0] for line in short.splitlines() if line.endswith((".json", ".js"))],
                         ["-rw-r--r--"] * 2)
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            self.assertEqual(z.namelist(), ["demo.json", "demo.js"])
            # The manifest as the host writes it: every key, in the record's order.
            written = json.loads(z.read("demo.json"))
            self.assertEqual(list(written), ["id", "name", "description", "author", "email", "date", "type",
                                             "config_fields"])
            fields = [{"key": f["key"], "label": f["label"], "field_type": f.get("field_type", "text"),
                       "required": f.get("required", False), "default_value": f.get("default_value"),
                       "description": f.get("description")} for f in manifest("demo")["config_fields"]]
            self.assertEqual(written, dict(manifest("demo"), config_fields=fields))
            self.assertEqual([list(f) for f in written["config_fields"]], [list(f) for f in fields])
            self.assertEqual(z.read("demo.js").decode(), SOURCE)
        self.json_call("DELETE", "/api/addons/demo", status=204)
        again = self.json_call("POST", "/api/addons/upload", raw=body)
        self.assertEqual(again, info)
        self.assertEqual(self.json_call("GET", "/api/addons/demo/source")["source"], SOURCE)
        status, _, second = self.call("GET", "/api/addons/demo/export")
        self.assertEqual(second, body)

    def test_upload_refusals(self):
        big = archive({"big.json": manifest("big"), "big.js": "x" * (16 * 1024 * 1024 + 1)})
        cases = [
            ("nested entries only", archive({"d/x.json": manifest("x"), "d/x.js": SOURCE}),
             "zip must contain a .json manifest"),
            ("different stems", archive({"a.json": manifest("a"), "b.js": SOURCE}),
             "zip manifest ('a.json') and source ('b.js') must share the same basename"),
            ("bad manifest JSON", archive({"c.json": "{not json", "c.js": SOURCE}), "manifest is not valid JSON: "),
            ("dotted id", package("my.addon", stem="dotted"),
             "addon id 'my.addon' must contain only a-z, 0-9, '-' or '_'"),
            ("65 characters", package("a" * 65, stem="long"), "addon id cannot exceed 64 characters"),
            ("type tool", package("tooly", kind="tool"),
             "unsupported addon type 'tool'; expected one of: app, llm, asr, stt, voice, ddns, dns, mcp"),
            # Under a built-in's id a package would run with that built-in's stored API key.
            ("built-in id", package("openai-llm", kind="llm"),
             "addon id 'openai-llm' belongs to a built-in addon; a package must use another id"),
            ("built-in app id", package("pi", kind="app"),
             "addon id 'pi' belongs to a built-in addon; a package must use another id"),
            ("empty body", b"", "upload body is empty"),
            ("not a zip", b"PK\x03\x04 nothing more", "invalid zip archive: "),
            ("source past 16 MiB", big, "failed to read source bytes: entry too large"),
        ]
        for name, body, text in cases:
            with self.subTest(name):
                before = sorted(os.listdir(self.dir)) if os.path.isdir(self.dir) else []
                code, _, data = self.call("POST", "/api/addons/upload", raw=body)
                self.assertEqual(code, 400, data)
                self.assertTrue(json.loads(data)["error"].startswith("Bad request: " + text), data)
                after = sorted(os.listdir(self.dir)) if os.path.isdir(self.dir) else []
                self.assertEqual(after, before)

    def test_upper_case_id_installs(self):
        info = self.json_call("POST", "/api/addons/upload", raw=package("My_Addon-1"))
        self.assertEqual(info["id"], "My_Addon-1")
        self.assertTrue(os.path.isfile(os.path.join(self.dir, "My_Addon-1.json")))
        self.json_call("DELETE", "/api/addons/My_Addon-1", status=204)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "My_Addon-1.json")))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "My_Addon-1.js")))

    def test_settings_are_stored_protected_and_shown_plain(self):
        self.json_call("POST", "/api/addons/upload", raw=package("keyed"))
        detail = self.json_call("PUT", "/api/addons/keyed/config",
                                {"enabled": True, "userConfig": {"api_key": "sk-live-123", "model": ""}})
        self.assertEqual(detail["userConfig"], {"api_key": "sk-live-123", "model": ""})
        self.assertEqual(detail["source"], SOURCE)
        stored = self.stored()["addons"]["entries"]["keyed"]
        self.assertTrue(stored["user_config"]["api_key"].startswith("enc-v2:"), stored)
        self.assertEqual(stored["user_config"]["model"], "")
        self.assertTrue(stored["enabled"])
        self.assertNotIn("sk-live-123", open(self.config_file).read())
        got = self.json_call("GET", "/api/addons/keyed")
        self.assertEqual((got["userConfig"]["api_key"], got["enabled"]), ("sk-live-123", True))
        # A value already protected is stored as sent; the entry is replaced whole.
        protected = stored["user_config"]["api_key"]
        self.json_call("PUT", "/api/addons/keyed/config", [False, {"api_key": protected}])
        self.assertEqual(self.stored()["addons"]["entries"]["keyed"], {"enabled": False, "user_config": {"api_key": protected}})
        refusals = [
            (b'{"enabled": true}', "Bad request: invalid JSON body: ", "userConfig"),
            (b'{"userConfig": {}}', "Bad request: invalid JSON body: ", "enabled"),
            (b'{"enabled": true, "enabled": false, "userConfig": {}}', "Bad request: invalid JSON body: ", "enabled"),
            (b"", "Bad request: request body cannot be empty", ""),
        ]
        for raw, text, named in refusals:
            with self.subTest(raw=raw):
                error = self.refused("PUT", "/api/addons/keyed/config", raw=raw)
                self.assertTrue(error.startswith(text), error)
                self.assertIn(named, error)
        self.assertEqual(self.refused("PUT", "/api/addons/nope/config", {"enabled": True, "userConfig": {}}),
                         "Bad request: addon not found: nope")

    def test_enabled_defaults_by_type(self):
        self.json_call("POST", "/api/addons/upload", raw=package("plain-llm"))
        listed = {a["id"]: a for a in self.json_call("GET", "/api/addons")}
        self.assertTrue(listed["openai-llm"]["enabled"])      # built-in llm
        self.assertTrue(listed["ostrel-voice"]["enabled"])    # built-in asr
        self.assertTrue(listed["codex"]["enabled"])           # built-in app
        self.assertFalse(listed["cloudflare-ddns"]["enabled"])
        self.assertFalse(listed["easyeda"]["enabled"])        # built-in mcp
        self.assertFalse(listed["plain-llm"]["enabled"])      # uploaded
        field = listed["openai-llm"]["configFields"][0]
        self.assertEqual(list(field), ["key", "label", "fieldType", "required", "defaultValue", "description"])
        self.assertEqual(list(listed["openai-llm"])[:7], ["id", "name", "description", "author", "email", "date", "addonType"])

    def test_source_override_and_reset(self):
        shipped = self.json_call("GET", "/api/addons/cloudflare-ddns/source")["source"]
        detail = self.json_call("PUT", "/api/addons/cloudflare-ddns/source", {"source": "// mine\n"})
        self.assertEqual((detail["modified"], detail["builtin"], detail["source"]), (True, True, "// mine\n"))
        with open(os.path.join(self.dir, "cloudflare-ddns.js")) as f:
            self.assertEqual(f.read(), "// mine\n")
        self.assertTrue(self.json_call("GET", "/api/addons/cloudflare-ddns")["modified"])
        reset = self.json_call("DELETE", "/api/addons/cloudflare-ddns/source")
        self.assertEqual((reset["modified"], reset["source"]), (False, shipped))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "cloudflare-ddns.js")))
        self.json_call("POST", "/api/addons/upload", raw=package("mine"))
        uploaded = self.json_call("PUT", "/api/addons/mine/source", ["// v2\n"])
        self.assertEqual((uploaded["modified"], uploaded["source"]), (False, "// v2\n"))
        self.assertEqual(self.refused("DELETE", "/api/addons/mine/source"),
                         "Bad request: cannot reset non-builtin addon: mine")
        self.assertEqual(self.refused("DELETE", "/api/addons/codex"), "Bad request: cannot delete builtin addon: codex")
        self.assertIn("codex", [a["id"] for a in self.json_call("GET", "/api/addons")])

    def test_path_rules(self):
        code, _, data = self.call("GET", "/api/addons/a/b")
        self.assertEqual((code, data), (404, b"Route not found"))
        self.json_call("POST", "/api/addons/upload", raw=package("twice"))
        self.assertEqual(self.json_call("GET", "/api/addons/twice/source/source")["source"], SOURCE)
        self.assertEqual(self.json_call("PUT", "/api/addons/twice/config/config",
                                        {"enabled": True, "userConfig": {}})["enabled"], True)
        self.assertEqual(self.refused("GET", "/api/addons/a%2Fb"), "Bad request: addon not found: a%2Fb")
        self.assertEqual(self.refused("DELETE", "/api/addons/x%2F..%2Fserver"),
                         "Bad request: addon not found: x%2F..%2Fserver")
        self.assertEqual(self.refused("DELETE", "/api/addons/a/b"), "Bad request: addon not found: a/b")
        self.assertEqual(self.refused("GET", "/api/addons/"), "Bad request: addon not found: ")
        self.assertEqual(self.refused("GET", "/api/addons/none/export"), "Bad request: addon not found: none")


if __name__ == "__main__":
    run_tests()
