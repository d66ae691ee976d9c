"""The LLM settings and usage-statistics routes through the real quarn-server, driven with urllib and the
Web UI cookie: the settings over server.json, and the statistics of a generated usage database checked
against the `sqlite3` command running the same statements.
Run: test_llm_routes.py --server PATH [unittest options]."""

import copy
import io
import json
import math
import os
import subprocess
import threading
import time
import unittest
import zipfile

from llm_stats_fixture import answer_rows, make_database, run_sqlite3, statements
from web_fixture import DEADLINE, FirstStartServer, api_call, run_tests, settings_session

PURPOSES = ["terminal", "git", "gitConflict", "chat", "voicePolish", "codeAnalysis", "translation"]
STORED = {"terminal": "terminal", "git": "git", "gitConflict": "git_conflict", "chat": "chat",
          "voicePolish": "voice_polish", "codeAnalysis": "code_analysis", "translation": "translation"}
DAY_MS = 86400000


def selection(**values):
    entry = {"enabled": False, "config": {}, "maxFailures": 3, "retryCooldownSecs": 300}
    entry.update(values)
    return entry


def llm_package(addon_id):
    manifest = {"id": addon_id, "name": addon_id, "description": "", "author": "", "email": "", "date": "",
                "type": "llm", "config_fields": [{"key": "api_key", "label": "Key", "field_type": "password"}]}
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(f"{addon_id}.json", json.dumps(manifest))
        z.writestr(f"{addon_id}.js", "function chat_completion(m, p) { return {}; }\n")
    return buffer.getvalue()


class LlmRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.web = FirstStartServer(lang="en_US.UTF-8")
        cls.port = cls.web.config_port
        cls.cookie = settings_session(cls.web, "correct-horse-42")
        folder = os.path.join(cls.web.server.home, ".ostrelterminal")
        cls.config_file = os.path.join(folder, "server.json")
        cls.stats_file = os.path.join(folder, "llm_stats.sqlite")

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def call(self, method, path, body=None, raw=None):
        return api_call(self.port, self.cookie, method, path, body, raw)

    def ok(self, method, path, body=None):
        status, headers, data = self.call(method, path, body)
        self.assertEqual(status, 200, data)
        self.assertEqual(headers["cache-control"], "no-store")
        return json.loads(data)

    def stored_llm(self):
        with open(self.config_file) as f:
            return json.load(f)["llm"]

    def test_limits_blank_provider_and_defaults(self):
        form = self.ok("GET", "/api/llm")
        self.assertEqual(list(form), PURPOSES)
        self.assertEqual(list(form["git"]), ["enabled", "config", "maxFailures", "retryCooldownSecs", "outputLanguage"])
        form["terminal"].update(enabled=True, provider="   ", maxFailures=0, retryCooldownSecs=1)
        for name in ["gitConflict", "voicePolish", "codeAnalysis", "translation"]:
            form[name].update(enabled=True, provider="someone", config={"k": "v"}, maxFailures=9)
        form["codeAnalysis"]["outputLanguage"] = "de"
        answer = self.ok("PUT", "/api/llm", form)
        self.assertNotIn("provider", answer["terminal"])
        self.assertEqual((answer["terminal"]["maxFailures"], answer["terminal"]["retryCooldownSecs"]), (3, 10))
        stored = self.stored_llm()
        self.assertNotIn("provider", stored["terminal"])
        self.assertEqual((stored["terminal"]["max_failures"], stored["terminal"]["retry_cooldown_secs"]), (3, 10))
        self.assertEqual(stored["code_analysis"]["output_language"], "de")
        # Without the four optional purposes they return to their defaults.
        answer = self.ok("PUT", "/api/llm", {k: form[k] for k in ["terminal", "git", "chat"]})
        for name, language in [("gitConflict", "auto"), ("voicePolish", None), ("codeAnalysis", "en"),
                               ("translation", "en")]:
            expected = selection() if language is None else selection(outputLanguage=language)
            self.assertEqual(answer[name], expected, name)
        # Without outputLanguage: "auto" for the git kind, "en" for the translation kind.
        bare = {k: {"enabled": False} for k in PURPOSES}
        answer = self.ok("PUT", "/api/llm", bare)
        self.assertEqual([answer[k].get("outputLanguage") for k in PURPOSES],
                         ["auto", "auto", "auto", None, None, "en", "en"])

    def test_refusals(self):
        form = self.ok("GET", "/api/llm")
        cases = [
            ("no body", b"", "Bad request: request body cannot be empty"),
            ("not JSON", b"{", "Bad request: invalid JSON body: "),
            ("no terminal", json.dumps({k: form[k] for k in ["git", "chat"]}).encode(), "Bad request: invalid JSON body: "),
            ("no enabled", json.dumps(dict(form, chat={"config": {}})).encode(), "Bad request: invalid JSON body: "),
            ("limit too large", json.dumps(dict(form, chat=selection(maxFailures=70000))).encode(),
             "Bad request: invalid JSON body: "),
            ("shown without terminal", json.dumps(dict(form, shown={k: form[k] for k in ["git", "chat"]})).encode(),
             "Bad request: invalid JSON body: "),
        ]
        before = self.stored_llm()
        for name, raw, text in cases:
            with self.subTest(name):
                status, _, data = self.call("PUT", "/api/llm", raw=raw)
                self.assertEqual(status, 400, data)
                self.assertTrue(json.loads(data)["error"].startswith(text), data)
        self.assertEqual(self.stored_llm(), before)

    def test_settings_of_installed_and_missing_providers(self):
        form = self.ok("GET", "/api/llm")
        form["translation"] = selection(enabled=True, provider="openai-llm", config={"api_key": "sk-one", "model": ""},
                                        outputLanguage="fr")
        form["chat"] = selection(enabled=True, provider="later-llm", config={"api_key": "sk-two"})
        answer = self.ok("PUT", "/api/llm", form)
        self.assertEqual(answer["translation"]["config"], {"api_key": "sk-one", "model": ""})
        self.assertEqual(answer["chat"]["config"], {"api_key": "sk-two"})
        stored = self.stored_llm()
        self.assertTrue(stored["translation"]["user_config"]["api_key"].startswith("enc-v2:"))
        self.assertEqual(stored["translation"]["user_config"]["model"], "")
        # Not installed: kept as sent in the live configuration, still written protected.
        self.assertTrue(stored["chat"]["user_config"]["api_key"].startswith("enc-v2:"))
        with open(self.config_file) as f:
            text = f.read()
        self.assertNotIn("sk-one", text)
        self.assertNotIn("sk-two", text)
        self.assertEqual(self.ok("GET", "/api/llm")["chat"]["config"], {"api_key": "sk-two"})
        # Once the provider is installed, the next save protects its settings and GET shows them plain.
        status, _, data = self.call("POST", "/api/addons/upload", raw=llm_package("later-llm"))
        self.assertEqual(status, 200, data)
        answer = self.ok("PUT", "/api/llm", answer)
        self.assertEqual(answer["chat"]["config"], {"api_key": "sk-two"})
        self.assertEqual(answer["translation"]["config"], {"api_key": "sk-one", "model": ""})
        # A protected value that does not decrypt is shown as stored.
        answer["chat"]["config"]["api_key"] = "enc-v2:not-a-ciphertext"
        self.assertEqual(self.ok("PUT", "/api/llm", answer)["chat"]["config"]["api_key"], "enc-v2:not-a-ciphertext")

    def test_two_saves_of_different_purposes_both_persist(self):
        # What the page sends: the whole form with its edits, and as "shown" the form it was shown.
        def page_save(shown, **edits):
            form = copy.deepcopy(shown)
            for name, values in edits.items():
                form[name].update(values)
            return dict(form, shown=shown)

        def purposes(form):
            return [(form["git"].get("provider"), form["git"]["outputLanguage"]),
                    (form["voicePolish"].get("provider"), form["voicePolish"]["maxFailures"])]

        # The second save is built from the same read as the first, and sent once the first is stored.
        base = self.ok("GET", "/api/llm")
        self.ok("PUT", "/api/llm", page_save(base, git=dict(enabled=True, provider="openai-llm", outputLanguage="ja")))
        self.ok("PUT", "/api/llm", page_save(base, voicePolish=dict(enabled=True, provider="openai-llm", maxFailures=7)))
        self.assertEqual(purposes(self.ok("GET", "/api/llm")), [("openai-llm", "ja"), ("openai-llm", 7)])

        # Both at once.
        base = self.ok("GET", "/api/llm")
        first = page_save(base, git=dict(outputLanguage="de"))
        second = page_save(base, voicePolish=dict(maxFailures=9))
        start = threading.Barrier(2)
        answers = []

        def save(form):
            start.wait()
            answers.append(self.call("PUT", "/api/llm", form)[0])

        threads = [threading.Thread(target=save, args=(form,)) for form in (first, second)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(DEADLINE)
        self.assertEqual(answers, [200, 200])
        self.assertEqual(purposes(self.ok("GET", "/api/llm")), [("openai-llm", "de"), ("openai-llm", 9)])

    def assert_same_as_sqlite3(self, query, **filters):
        answer = self.ok("GET", "/api/llm/stats" + query)
        got = answer_rows(answer)
        want = [run_sqlite3(self.stats_file, statement) for statement in statements(**filters)]
        for index, (rows, oracle) in enumerate(zip(got, want)):
            self.assertEqual(len(rows), len(oracle), (query, index))
            for row, expected in zip(rows, oracle):
                for value, other in zip(row, expected):
                    if isinstance(other, float) or isinstance(value, float):
                        self.assertTrue(math.isclose(value, other, rel_tol=1e-12), (query, index, row, expected))
                    else:
                        self.assertEqual(value, other, (query, index))
        return answer

    def test_statistics(self):
        empty = self.ok("GET", "/api/llm/stats")
        self.assertEqual(empty["summary"], {"totalRequests": 0, "successCount": 0, "errorCount": 0,
                                            "totalInputTokens": 0, "totalOutputTokens": 0, "totalTokens": 0,
                                            "avgDurationMs": 0.0, "estimatedCount": 0})
        self.assertEqual([empty[k] for k in ["byAddon", "byCategory", "byModel", "timeSeries"]], [[]] * 4)
        make_database(self.stats_file, 200000)
        start = 1767225600000 + 10 * DAY_MS + 12345
        table = [
            ("", {}),
            (f"?fromMs={start}&toMs={start + 30 * DAY_MS}", dict(from_ms=start, to_ms=start + 30 * DAY_MS)),
            (f"?fromMs={start}&toMs={start + 3 * DAY_MS}", dict(from_ms=start, to_ms=start + 3 * DAY_MS)),
            (f"?fromMs={start}&toMs={start + 3 * DAY_MS + 1}", dict(from_ms=start, to_ms=start + 3 * DAY_MS + 1)),
            ("?category=it's", dict(category="it's")),
            ("?addon=it%27s-addon&category=chat", dict(addon="it's-addon", category="chat")),
            (f"?fromMs={start}", dict(from_ms=start)),
            (f"?fromMs={start}&toMs=abc", dict(from_ms=start)),
            (f"?fromMs=%2B{start}&toMs={start + 100 * DAY_MS}", dict(from_ms=start, to_ms=start + 100 * DAY_MS)),
            # "+" in a query is a space, and a number with a space in front is no number.
            (f"?fromMs=+{start}&toMs={start + 100 * DAY_MS}", dict(to_ms=start + 100 * DAY_MS)),
        ]
        for query, filters in table:
            with self.subTest(query):
                answer = self.assert_same_as_sqlite3(query, **filters)
                self.assertGreater(answer["summary"]["totalRequests"], 0)
        buckets = lambda q: [row["bucket"] for row in self.ok("GET", "/api/llm/stats" + q)["timeSeries"]]  # noqa: E731
        self.assertRegex(buckets(f"?fromMs={start}&toMs={start + 3 * DAY_MS}")[0], r"^\d{4}-\d\d-\d\d \d\d:00$")
        self.assertRegex(buckets(f"?fromMs={start}&toMs={start + 3 * DAY_MS + 1}")[0], r"^\d{4}-\d\d-\d\d$")
        self.assertRegex(buckets(f"?fromMs={start}")[0], r"^\d{4}-\d\d$")
        self.assertEqual(self.ok("GET", "/api/llm/stats?category=x'%20OR%20'1'%3D'1")["summary"]["totalRequests"], 0)

        # Another sqlite3 holding an exclusive lock: the route waits out its busy time-out, then fails.
        holder = subprocess.Popen(["sqlite3", self.stats_file], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        try:
            holder.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n")
            holder.stdin.flush()
            self.assertEqual(holder.stdout.readline().strip(), "locked")
            began = time.monotonic()
            status, _, data = self.call("GET", "/api/llm/stats")
            waited = time.monotonic() - began
            self.assertEqual(status, 500, data)
            self.assertEqual(json.loads(data), {"error": "database is locked"})
            self.assertGreaterEqual(waited, 1.9)
        finally:
            holder.stdin.write("ROLLBACK;\n.quit\n")
            holder.stdin.close()
            holder.wait(DEADLINE)
            holder.stdout.close()
        self.assertEqual(self.ok("GET", "/api/llm/stats")["summary"]["totalRequests"], 200000)


if __name__ == "__main__":
    run_tests()
