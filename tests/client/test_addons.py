"""End-to-end test of translation through the built-in "OpenAI Compatible LLM" addon: the real
quarn-server in a temporary home, a fake model server, the independent Python client sending
TranslateMessage, and the usage row checked with the sqlite3 command.
Run: test_addons.py --server PATH [unittest options]."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server", "addon_fixtures"))

from fake_model import FakeModel  # noqa: E402
from quarn_client import Client, message_body, message_name  # noqa: E402
from server_fixture import Server, run_tests  # noqa: E402
from vrq_client import RequestConnection  # noqa: E402


class TranslationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeModel()
        translation = {"enabled": True, "provider": "openai-llm", "output_language": "German",
                       "user_config": {"api_key": "sk-e2e-secret", "base_url": f"http://127.0.0.1:{cls.fake.port}/v1",
                                       "model": "fake-model", "extra_body": '{"top_p": 0.25, "seed": 7}'}}
        cls.server = Server(config={"llm": {"translation": translation}},
                            extra_env={"SPDLOG_LEVEL": "debug"})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.fake.stop()

    def translate(self, text, source_file):
        client = Client.connect("127.0.0.1", self.server.port, self.server.secret)
        self.addCleanup(client.close)
        client.send({"CreateSession": {"shell": "/bin/sh", "size": {"rows": 24, "cols": 80}, "env": {},
                                       "title": "t"}})
        session = client.recv_until("SessionCreated")["session_id"]
        # Translation is a request: it goes over the request connection.
        requests = RequestConnection.connect("127.0.0.1", self.server.port, self.server.secret,
                                             client.hello_ack["auth_token"])
        self.addCleanup(requests.close)
        response = requests.call({"TranslateMessage": {"window_id": 1, "component_id": 2, "session_id": session,
                                                       "message_id": "m-1", "text": text,
                                                       "source_file": source_file}})
        self.assertEqual(response.ended, "end", response.text)
        message = response.messages[0][0]
        self.assertEqual(message_name(message), "TranslateMessageResult")
        return message_body(message)

    def test_1_translation_goes_through_the_addon_and_leaves_a_row(self):
        self.fake.respond(json.dumps({"choices": [{"message": {"content": "\n  Hallo Welt  \n"}}],
                                      "usage": {"prompt_tokens": 12, "completion_tokens": 3}}))
        result = self.translate("<!-- Hello world -->", "web/page.html")
        self.assertEqual(result.get("translation"), "Hallo Welt", result)
        self.assertIsNone(result.get("error"))
        self.assertEqual(result["message_id"], "m-1")

        requests = [r for r in self.fake.recorded() if r["path"] == "/v1/chat/completions"]
        self.assertEqual(len(requests), 1)
        request = requests[0]
        self.assertEqual(request["headers"].get("Authorization"), "Bearer sk-e2e-secret")
        body = json.loads(request["body"])
        self.assertEqual(body["top_p"], 0.25)
        self.assertEqual(body["seed"], 7)
        self.assertEqual(body["model"], "fake-model")
        system = body["messages"][0]
        self.assertEqual(system["role"], "system")
        self.assertIn("Translate the following text to German.", system["content"])
        self.assertIn("\nExample input:\n  <!-- Classify expected disconnect conditions from the WebSocket layer."
                      " -->\n", system["content"])
        self.assertEqual(body["messages"][1], {"content": "<!-- Hello world -->", "role": "user"})

        # The key was stored protected, and never logged.
        with open(os.path.join(self.server.home, ".ostrelterminal", "server.json")) as f:
            stored = json.load(f)["llm"]["translation"]["user_config"]["api_key"]
        self.assertTrue(stored.startswith("enc-v2:"), stored)
        self.assertNotIn("sk-e2e-secret", self.server.log_text())

        database = os.path.join(self.server.home, ".ostrelterminal", "llm_stats.sqlite")
        rows = subprocess.run(["sqlite3", database, "SELECT addon_name, model_name, category, input_tokens, "
                               "output_tokens, total_tokens, tokens_estimated, success FROM llm_requests"],
                              capture_output=True, text=True, check=True).stdout
        self.assertEqual(rows, "openai-llm|fake-model|translation|12|3|15|0|1\n")

    def test_2_a_failing_model_reaches_the_client_as_an_error(self):
        self.fake.respond("overloaded", status=503)
        result = self.translate("Hello", None)
        self.assertIsNone(result.get("translation"))
        self.assertTrue(result["error"].startswith("JS execution error: Error: LLM API error: HTTP 503 - overloaded"),
                        result)


if __name__ == "__main__":
    run_tests()
